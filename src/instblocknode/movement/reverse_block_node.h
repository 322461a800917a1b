// The block of a reverse layer. No layer type of the graph stands for one yet, so the driver never
// makes it; it generates nothing.
#pragma once

#include "instblocknode/framework/op_block_node.h"

namespace tarlen {

class ReverseBlockNode final : public OpBlockNode {
 public:
  using OpBlockNode::OpBlockNode;
};

}  // namespace tarlen
