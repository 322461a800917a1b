// The last step of nearly every forward.
#pragma once

#include "global/status.h"

namespace tarlen {

class OpNode;

// Applies the activation merged into the node to its first output, in place.
Status SingleInstActivate(OpNode& node);

}  // namespace tarlen
