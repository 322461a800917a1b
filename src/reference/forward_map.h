// The one table from op type to forward.
#pragma once

#include "opgraph/op_type.h"
#include "reference/forward.h"

namespace tarlen {

// Null for a type that the reference run cannot compute.
ForwardFunction FindForward(OpType type);

}  // namespace tarlen
