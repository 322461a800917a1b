// The order of the layers in a network with several inputs.
#pragma once

#include "opgraph/op_node.h"

namespace tarlen {

// Keeps the layers of each input's branch together, with the joined part of the network last. A
// network with an Upsample is put into depth-first order instead.
void ReorderNetForMultiInput(const NodeList& inputs, NodeList& nodes);

}  // namespace tarlen
