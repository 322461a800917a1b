// The Exp layer, y = base ^ (shift + scale * x). The vector unit only has powers of e, so a
// multiply-add first turns x into ln(base) * (shift + scale * x).
#pragma once

#include "instblocknode/framework/vector_block_node.h"

namespace tarlen {

class ExpBlockNode final : public VectorBlockNode {
 public:
  using VectorBlockNode::VectorBlockNode;

 private:
  Status GenInstForBlock() override;
  Status RunCheck() const;
  void GenCoefficients();
};

}  // namespace tarlen
