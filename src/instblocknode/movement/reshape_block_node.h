// The Reshape layer, and the Flatten layers that become one. The data are copied once, unchanged,
// from the input's rows into those of the new shape; a vector consumer receives one vector.
#pragma once

#include "instblocknode/framework/vector_block_node.h"

namespace tarlen {

class ReshapeBlockNode final : public VectorBlockNode {
 public:
  using VectorBlockNode::VectorBlockNode;

 private:
  // The new shape without its batch dimension.
  struct Geometry {
    uint32_t channel = 0;
    uint32_t height = 0;
    uint32_t width = 0;
    BondType bond = BondType::kBond1;  // that the consumers must read
  };

  Status GenInstForBlock() override;
  Status RunCheck(Geometry& geometry) const;
};

}  // namespace tarlen
