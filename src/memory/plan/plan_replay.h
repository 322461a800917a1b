// Walks a finished plan again and traces its addresses, its overlaps and what it gives back too
// early. It is for people who read the log, and changes no address.
#pragma once

#include "opgraph/op_node.h"

namespace tarlen {

void CheckAndValidateMemory(const NodeList& nodes);

}  // namespace tarlen
