// The Eltwise layer: the product, sum or maximum of two maps of one shape, with a merged ReLU. Each
// block holds up to two slices of either input, input 0 in slices 0 and 1 and input 1 in slices 2
// and 3, so that one pair instruction combines a slice of each. A weighted sum first scales both
// inputs in a pass of their own.
#pragma once

#include <array>

#include "instblocknode/framework/vector_block_node.h"

namespace tarlen {

class EltwiseBlockNode final : public VectorBlockNode {
 public:
  EltwiseBlockNode(OpNode& op_node, GPRManager& gprs);

 private:
  Status GenInstForBlock() override;
  Status RunCheck();
  // Loads the next `rows` rows of both inputs; only the second load reports.
  void GenInputLoads(uint32_t rows);
  void GenCoefficientPass(uint32_t rows);
  // Refuses a consumer that expects the other layout.
  bool StoresVector(const VectorOp& op) override;

  VectorOp m_op;
  bool m_plain = false;  // no coefficients to apply
  std::array<GprId, 2> m_input_addr_regs{};
};

}  // namespace tarlen
