// Numbers the segments: the runs of layers that the accelerator executes between host layers.
#pragma once

#include "opgraph/op_node.h"

namespace tarlen {

// Gives every node its net id. Each CPU node has one of its own; the ids may have gaps.
void NumberSegments(const NodeList& nodes);

}  // namespace tarlen
