/*
 * Emits the step code of a plain RNN layer: h = tanh of the summed input, recurrent and static
 * products, followed by the output product. The matrix products run for all streams at once and
 * leave their results in slots of the extra buffer; a loop over the streams then sums them,
 * applies tanh and stores h in its own slot, where the output product and the next step's
 * recurrent product read it. The first step is generated separately from the repeated kernel
 * because it may have no previous h.
 */
#include "instblocknode/recurrent/rnn_block_node.h"

#include <array>

namespace tarlen {
namespace {

// One state input and two state outputs mean that no cell state is planned. No trace name is set,
// so the layer writes no trace records.
constexpr RecurrentRules kRnnRules{
    .sub_code = static_cast<uint32_t>(OpType::kRNN),
    .max_dim = 16384,
    .output_too_wide =
        "ERROR: output is out of max vector dimension in Rnn block node. Dim: %d, max: %d.\n",
    .hidden_too_wide =
        "ERROR: hidden is out of max vector dimension in Rnn block node. Dim: %d, max: %d.\n",
    .hidden_not_output =
        "ERROR: hidden dim( %d ) must be same as output dim( %d ) in RNN block node.\n",
    .missing_addr = "ERROR: input addr size(%d) or output addr size(%d) error\n",
    .missing_static_addr = "ERROR: input addr size(%d) or output addr size(%d) error\n",
    .state_inputs = 1,
    .state_outputs = 2,
};

using Reg = RecurrentBlockNode::Reg;
// No kSpare appears, so the base class's spare registers stay empty and must not be used by the
// RNN code.
constexpr Reg kTakeOrder[] = {Reg::kStepsLeft,  Reg::kSteps,  Reg::kInputAddr,
                              Reg::kOutputAddr, Reg::kStream, Reg::kWork};

// The output slot of the input, static and recurrent products. The static product has a slot of
// its own, so that it outlives the first store of h.
constexpr std::array<uint32_t, 3> kSlotOf = {2, 0, 3};
// GenHiddenStores writes this slot once for each stream, and the recurrent and output products
// read it for all streams together.
constexpr uint32_t kHiddenSlot = 1;

// Load sources: the products of modes 12 to 14.
constexpr uint32_t kInputProduct = 0;
constexpr uint32_t kStaticProduct = 1;
constexpr uint32_t kHiddenProduct = 2;

constexpr Mask2 kFirstSlice{0};

}  // namespace

RnnBlockNode::RnnBlockNode(OpNode& op_node, GPRManager& gprs)
    : RecurrentBlockNode(op_node, gprs, kRnnRules, kTakeOrder) {}

// The output row goes ahead of the hidden one here. hidden_step has to stay last, because the step
// code loads row 3.
void RnnBlockNode::AddIbdRows(const RecurrentIbdRows& rows) {
  for (const IBDParaTableItem& row : {rows.input, rows.output, rows.hidden, rows.hidden_step})
    AddIbdRow(row);
}

// The static product does not depend on the step, so it is computed once and its slot must remain
// untouched until the last step.
Status RnnBlockNode::GenStaticProducts() {
  if (m_plan.static_input) RETURN_IF_FAILED(GenInstForFcBatch(RNN_W_XH_STATIC, false));
  return kOk;
}

// A layer of one step leaves through the kernel's last jump, which then falls through.
Status RnnBlockNode::GenSteps() {
  // With S = 3 the first step takes L to 2, and the kernel runs at L = 2 and L = 1, falling
  // through once L is 0.
  InstructionBase* one_step = nullptr;
  for (const bool first : {true, false}) {
    // This move gives the kernel's closing jump an instruction to return to, ahead of the products
    // that every step repeats.
    if (!first) m_kernel_label = GenGprMoveInstImm(G(0), 0);
    RETURN_IF_FAILED(GenInstForFcBatch(RNN_W_XH, false));
    // A first step without an exposed hidden state has no h to multiply, so the product is left
    // out here and GenStreamSum leaves out its addition under the same condition. The two must
    // change together.
    if (!first || m_plan.expose_hidden) RETURN_IF_FAILED(GenInstForFcBatch(RNN_W_HH, first));

    LoadStepTables();
    LoadLookupTable(AddrKind::kTanhTable);
    GenStreamLoopHead();
    GenHiddenStores(GenStreamSum(first));
    GenStreamLoopTail();

    // The output product covers all streams, so it has to wait until the stream loop has stored
    // every row of h.
    RETURN_IF_FAILED(GenInstForFcBatch(RNN_W_HO, first));
    if (first) {
      one_step = GenStepEnd();
      continue;
    }
    GenSSSubInstImm(StepsLeft(), G(0), StepsLeft(), 1);
    GenSSEqInstImmToFlag(FLAG_REG_CPL_00, StepsLeft(), 0);
    // The jump from a one-step layer lands behind the decrement, so L is still 0 at the closing
    // jump and not decremented twice.
    Land(one_step);
    GenGotoConInst(StepsLeft(), m_kernel_label);
  }
  return kOk;
}

// Each result goes into the half that the operation does not read.
bool RnnBlockNode::GenStreamSum(bool first) {
  const uint32_t dim = m_plan.hidden_dim;
  // The operations below pass whole vectors back to the input buffer, so the rest setting left by
  // the previous stream's store is cleared first.
  GenConfig(CONFIG_DOUT_REST_BYTE, G(0), 0);
  GenLoadVector(kSlotOf[kInputProduct], {0, 0, false});
  bool pong = false;
  if (!first || m_plan.expose_hidden) {
    GenLoadVector(kSlotOf[kHiddenProduct], {0, 1, false});
    GenGateOp(GateOp::kAdd, dim, 0, 0, 1, {0, 0, true});
    pong = true;
  }
  if (m_plan.static_input) {
    // The static product must join the half that holds the sum so far, in a slice of its own, as
    // one operation reads both operands from one half. With all three products the sum moves from
    // half 0 to 1 and back to 0, and tanh leaves h in half 1.
    GenLoadVector(kSlotOf[kStaticProduct], {0, 2, pong});
    pong = !pong;
    GenGateOp(GateOp::kAdd, dim, 0, 0, 2, {0, 0, pong});
  }
  pong = !pong;
  GenGateOp(GateOp::kTanh, dim, 0, 0, 0, {0, 0, pong});
  return pong;
}

// h into its slot, and h_T where the stream ends at this step.
void RnnBlockNode::GenHiddenStores(bool pong) {
  GenConfig(CONFIG_DOUT_REST_BYTE, G(0), m_plan.hidden_rest_units);
  GenStreamRowOffset(G(0), G(4), m_plan.hidden_row_bytes);
  GenSlotStart(G(1), G(4), kHiddenSlot);
  GenSSAddInst(G(0), G(4), G(0), G(1));
  GenRowStore({.units = m_plan.HiddenStoreUnits()});
  // `pong` serves as the source address: at depth 0 the address of a vector is just its half, 0 or
  // 1.
  GenStoreVector(G(0), G(1), pong, kFirstSlice);
  if (!m_plan.expose_hidden) return;

  const auto skips = GenFinalStateTest();
  // h_T is stored in the output's precision, so rest units and quantization change, while the rows
  // remain hidden_row_bytes apart.
  GenConfig(CONFIG_DOUT_REST_BYTE, G(0), m_plan.output_rest_units);
  GenStreamRowOffset(G(0), G(4), m_plan.hidden_row_bytes);
  GenSSAddInstImmU(G(0), G(4), G(0), m_plan.hidden_output_addr);
  GenRowStore({.units = m_plan.OutputStoreUnits(),
               .quant_mode = m_plan.output_quant_mode,
               .quant_delta = m_plan.output_delta,
               .upload = m_plan.report});
  GenStoreVector(G(0), G(1), pong, kFirstSlice);
  // Streams that do not end here rejoin behind the second store. The rest setting then differs
  // between the paths, which is harmless because GenStreamSum sets it again.
  for (InstructionBase* skip : skips) Land(skip);
}

Status RnnBlockNode::GenInstForFcBatch(RecurentMode mode, bool use_h0) {
  if (mode < RNN_W_XH || mode > RNN_W_HO) {
    return LOG_FAILURE(RecurrentStatus(m_rules, kRecurrentBadMode),
                       "ERROR : RNN does not support RECURENT MODE of %d\n",
                       static_cast<int>(mode));
  }
  const uint32_t offset = mode - RNN_W_XH;
  // The list of sub-nodes has no entry for the static product when the layer has no static input,
  // so later modes move down by one: RNN_W_HH has offset 2 but index 1. Asking for the static mode
  // in such a layer would pick the recurrent sub-node.
  const uint32_t k = m_plan.static_input || mode <= RNN_W_XH_STATIC ? offset : offset - 1;
  if (k >= m_op_node.m_recurrent_sub_nodes.size()) {
    return LOG_FAILURE(RecurrentStatus(m_rules, kRecurrentBadMode),
                       "ERROR : RNN does not support RECURENT MODE of %d\n",
                       static_cast<int>(mode));
  }
  OpNode& sub_node = *m_op_node.m_recurrent_sub_nodes[k];

  if (mode == RNN_W_HO) {
    sub_node.m_af_type = ActivationType::kTanH;
    // g1 receives the step's output rows and g0 the slot of h; both calls use g2 as scratch, so
    // neither disturbs the other's result.
    GenStepRows(G(1), G(2), m_plan.output_row_bytes, m_plan.output_addr);
    GenSlotStart(G(0), G(2), kHiddenSlot);
  } else {
    // Only offsets 0 to 2 get here, matching the three entries of kSlotOf, since RNN_W_HO is
    // handled above.
    GenSlotStart(G(1), G(2), kSlotOf[offset]);
    if (mode == RNN_W_XH) {
      GenStepRows(G(0), G(2), m_plan.input_row_bytes, m_plan.input_addr);
    } else if (mode == RNN_W_XH_STATIC) {
      GenGprMoveInstImmU(G(0), m_plan.static_input_addr);
    } else if (use_h0) {
      // The initial state is read from the layer's input on the first step only; later steps read
      // the h that the step before left in its slot.
      GenGprMoveInstImmU(G(0), m_plan.hidden_input_addr);
    } else {
      GenSlotStart(G(0), G(2), kHiddenSlot);
    }
  }
  RETURN_IF_FAILED(GenFcBatch(sub_node));
  return kOk;
}

}  // namespace tarlen
