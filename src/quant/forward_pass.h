// One run of the network in double precision, which raises every node's deltas on the way.
#pragma once

#include "global/status.h"
#include "opgraph/op_node.h"
#include "reference/forward.h"

namespace tarlen {

// The input nodes must hold their values. An array is released as soon as all its consumers have
// run, so only the network's results are left. `dump` writes each output to a debug file.
Status Forward(ForwardContext& context, const NodeList& nodes, bool dump);

}  // namespace tarlen
