// The start of a task: the code that copies what the runtime put into the picture-link area to the
// GPR RAM. That area holds, each padded to 16 bytes: the row pitches of the inputs and reports, the
// ROI addresses, the report addresses, the picture entries of each input, and the detection info.
#pragma once

#include "instblocknode/framework/inst_block_node.h"
#include "opgraph/op_node.h"

namespace tarlen {

inline constexpr Status kRecurrentDetection{0xB3205};

Status GenLoadInfo(InstBlockNode& block, const NodeList& segment);

}  // namespace tarlen
