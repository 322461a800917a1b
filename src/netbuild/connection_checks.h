// Refuses the sequences of layers that the accelerator cannot run.
#pragma once

#include "global/status.h"
#include "opgraph/op_node.h"

namespace tarlen {

// Which kinds of layer may follow which. The shapes must be known.
Status CheckConnections(const NodeList& nodes);

// The tops of a Split share their memory, so none may be overwritten. The blobs must be linked.
Status CheckSpiltInplace(const NodeList& nodes);

}  // namespace tarlen
