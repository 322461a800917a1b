// The Log layer, y = log_base(shift + scale * x). The vector unit only has the natural logarithm,
// so a multiply-add applies scale and shift, V_LOG follows, and a last multiply-add on the way out
// divides by ln(base).
#pragma once

#include "instblocknode/framework/vector_block_node.h"

namespace tarlen {

class LogBlockNode final : public VectorBlockNode {
 public:
  using VectorBlockNode::VectorBlockNode;

 private:
  Status GenInstForBlock() override;
  Status RunCheck() const;
  void GenLogPasses(uint32_t rows, float factor);
};

}  // namespace tarlen
