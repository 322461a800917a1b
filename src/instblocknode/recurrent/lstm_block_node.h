// An LSTM layer: c = f * c' + i * g and h = o * tanh(c) at every step, with the gates i, f, o
// (sigmoid) and g (tanh) of the sums of the input, recurrent and static products.
//
// Extra-buffer slots: 0 to 3 the static products, 4 to 7 the input products and 8 to 11 the
// recurrent products of gates i, f, o and g; 12 and 13 the h and c of the step before.
#pragma once

#include <span>

#include "instblocknode/recurrent/recurrent_block_node.h"

namespace tarlen {

// One row of a gate schedule. A load names a product, or 12 for the cell state of the step before.
struct GateStep {
  enum Kind { kLoad, kTanhTable, kOp } kind;
  GateOp op;
  uint32_t source;  // of a load; otherwise the depth read
  uint32_t src0, src1;
  VecPos des;
};

class LstmBlockNode : public RecurrentBlockNode {
 public:
  LstmBlockNode(OpNode& op_node, GPRManager& gprs);

  // The schedule of a step: the first, or one of the loop kernel.
  static std::vector<GateStep> Schedule(bool first, bool expose_hidden, bool static_input);

 private:
  void AddIbdRows(const RecurrentIbdRows& rows) override;
  Status GenStaticProducts() override;
  Status GenSteps() override;

  Status GenInstForFcBatch(RecurentMode mode, bool use_initial_state);
  Status GenStep(bool first);
  void GenInstForLoadVector(uint32_t source, VecPos pos);
  void TraceGateOp(const GateStep& step, uint32_t dim) const;
  void GenFinalStates(bool first, std::vector<InstructionBase*>& skips);
  void GenOutputStore();
  void GenOutputStoreInst(bool report);

  InstructionBase* m_kernel_label = nullptr;
  InstructionBase* m_last_step_exit = nullptr;
  InstructionBase* m_kernel_exit = nullptr;
};

}  // namespace tarlen
