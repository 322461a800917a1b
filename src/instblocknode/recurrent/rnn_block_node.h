// A plain recurrent layer: h = tanh(W_xh x + b_h + W_s x_s + W_hh h') and y = tanh(W_ho h + b_o).
//
// Extra-buffer slots: 0 the static product, 1 the h of every stream, 2 the input product and 3 the
// recurrent product of the current step.
#pragma once

#include "instblocknode/recurrent/recurrent_block_node.h"

namespace tarlen {

class RnnBlockNode : public RecurrentBlockNode {
 public:
  RnnBlockNode(OpNode& op_node, GPRManager& gprs);

 private:
  void AddIbdRows(const RecurrentIbdRows& rows) override;
  Status GenStaticProducts() override;
  Status GenSteps() override;

  Status GenInstForFcBatch(RecurentMode mode, bool use_h0);
  // The sum and the tanh of one stream's products; returns the half that holds h.
  bool GenStreamSum(bool first);
  void GenHiddenStores(bool pong);

  InstructionBase* m_kernel_label = nullptr;
};

}  // namespace tarlen
