#include "instblocknode/recurrent/lstm_block_node.h"

#include <array>

namespace tarlen {
namespace {

constexpr RecurrentRules kLstmRules{
    .sub_code = static_cast<uint32_t>(OpType::kLSTM),
    .max_dim = 5461,
    .output_too_wide =
        "ERROR: output is out of max vector dimension in LSTM block node. Dim: %d, max: %d.\n",
    .hidden_too_wide =
        "ERROR: hidden is out of max vector dimension in LSTM block node. Dim: %d, max: %d.\n",
    .hidden_not_output =
        "ERROR: hidden dim( %d ) must be same as output dim( %d ) in LSTM block node.\n",
    .missing_addr = "ERROR: input or output addr error, %d, %d\n",
    .missing_static_addr = "ERROR: inputaddr error, %d\n",
    .state_inputs = 2,
    .state_outputs = 3,
    .trace_name = "LstmBlockNode",
};

using Reg = RecurrentBlockNode::Reg;
constexpr Reg kTakeOrder[] = {Reg::kStepsLeft, Reg::kInputAddr, Reg::kOutputAddr, Reg::kSpare,
                              Reg::kWork,      Reg::kSpare,     Reg::kStream,     Reg::kSteps};

// The extra-buffer slot of each product, and of the two states.
constexpr std::array<uint32_t, 14> kSlotOf = {4, 5, 6, 7, 8, 9, 10, 11, 0, 1, 2, 3, 12, 13};
constexpr uint32_t kHiddenSlot = 12;
constexpr uint32_t kCellSlot = 13;
constexpr uint32_t kCellInput = 12;  // a load source: the layer's initial cell state

// Where every schedule leaves c and h for the state stores, as the vector unit reads them.
constexpr uint32_t kStateReadAddr = 1;
constexpr Mask2 kCellSlice{0};
constexpr Mask2 kHiddenSlice{1};

constexpr GateStep Load(uint32_t source, uint32_t d, uint32_t w, bool p) {
  return {GateStep::kLoad, GateOp::kCopy, source, 0, 0, {d, w, p}};
}
constexpr GateStep Pair(GateOp op, uint32_t depth, uint32_t w0, uint32_t w1, uint32_t d, uint32_t w,
                        bool p) {
  return {GateStep::kOp, op, depth, w0, w1, {d, w, p}};
}
constexpr GateStep Add(uint32_t depth, uint32_t w0, uint32_t w1, uint32_t d, uint32_t w, bool p) {
  return Pair(GateOp::kAdd, depth, w0, w1, d, w, p);
}
constexpr GateStep Mul(uint32_t depth, uint32_t w0, uint32_t w1, uint32_t d, uint32_t w, bool p) {
  return Pair(GateOp::kMul, depth, w0, w1, d, w, p);
}
constexpr GateStep Sig(uint32_t depth, uint32_t w0, uint32_t d, uint32_t w, bool p) {
  return Pair(GateOp::kSigmoid, depth, w0, 0, d, w, p);
}
constexpr GateStep Tanh(uint32_t depth, uint32_t w0, uint32_t d, uint32_t w, bool p) {
  return Pair(GateOp::kTanh, depth, w0, 0, d, w, p);
}
constexpr GateStep Copy(uint32_t depth, uint32_t w0, uint32_t d, uint32_t w, bool p) {
  return Pair(GateOp::kCopy, depth, w0, 0, d, w, p);
}
constexpr GateStep kTanhTable{GateStep::kTanhTable, GateOp::kCopy, 0, 0, 0, {0, 0, false}};

// The first step without given states: c = i * g, from the input products (and static ones).
constexpr GateStep kFirstWithStatic[] = {
    Load(0, 0, 2, false),     Load(2, 1, 0, false),     Load(3, 0, 0, false),
    Load(11, 0, 1, false),    Load(8, 0, 3, false),     Load(10, 1, 1, false),
    Add(0, 0, 1, 0, 0, true), Add(0, 2, 3, 0, 1, true), Add(1, 0, 1, 0, 2, true),
    Sig(0, 1, 0, 0, false),   Sig(0, 2, 0, 2, false),   kTanhTable,
    Tanh(0, 0, 0, 1, false),  Mul(0, 0, 1, 0, 0, true), Tanh(0, 0, 0, 0, false),
    Mul(0, 0, 2, 0, 1, true),
};
constexpr GateStep kFirstPlain[] = {
    Load(0, 0, 1, true),      Load(2, 0, 2, true),      Load(3, 0, 0, true),
    Sig(0, 1, 0, 0, false),   Sig(0, 2, 0, 2, false),   kTanhTable,
    Tanh(0, 0, 0, 1, false),  Mul(0, 0, 1, 0, 0, true), Tanh(0, 0, 0, 0, false),
    Mul(0, 0, 2, 0, 1, true),
};

// The eight products into half 1, then the sums x + h of the four gates: g at (0, 0, 0), i at
// (1, 0, 0), f at (0, 2, 0) and o at (1, 2, 0).
constexpr GateStep kProducts[] = {
    Load(4, 1, 1, true), Load(5, 1, 3, true), Load(6, 2, 1, true), Load(7, 0, 3, true),
    Load(0, 1, 0, true), Load(1, 1, 2, true), Load(2, 2, 0, true), Load(3, 0, 2, true),
};
constexpr GateStep kProductSums[] = {
    Add(0, 2, 3, 0, 0, false),
    Add(1, 0, 1, 1, 0, false),
    Add(1, 2, 3, 0, 2, false),
    Add(2, 0, 1, 1, 2, false),
};
// After the sums, with the static products.
constexpr GateStep kWithStatic[] = {
    Load(11, 0, 1, false),    Load(8, 1, 1, false),      Load(9, 0, 3, false),
    Load(10, 1, 3, false),    Add(0, 0, 1, 0, 2, true),  Add(1, 0, 1, 0, 3, true),
    Add(0, 2, 3, 0, 1, true), Add(1, 2, 3, 1, 0, true),  Sig(0, 3, 0, 3, false),
    Sig(0, 1, 0, 1, false),   Sig(1, 0, 1, 0, false),    kTanhTable,
    Tanh(0, 2, 0, 2, false),  Mul(0, 2, 3, 0, 0, true),  Load(kCellInput, 0, 0, false),
    Mul(0, 0, 1, 0, 1, true), Add(0, 0, 1, 0, 0, false), Tanh(0, 0, 0, 0, true),
    Copy(0, 0, 1, 1, false),  Mul(1, 0, 1, 0, 1, true),  Copy(0, 0, 0, 0, true),
};
// The gate activations, from the pre-activations that the rows before leave.
constexpr GateStep kActivationsTail[] = {
    kTanhTable,
    Tanh(0, 0, 0, 2, true),
    Mul(0, 2, 3, 0, 0, false),
    Load(kCellInput, 0, 0, true),
    Mul(0, 0, 1, 0, 1, false),
    Add(0, 0, 1, 0, 0, true),
    Copy(1, 0, 0, 1, false),
    Tanh(0, 0, 0, 0, false),
    Mul(0, 0, 1, 0, 1, true),
};
// Given states without a static input: the sums of the first step put i, f and o elsewhere.
constexpr GateStep kFirstStateSums[] = {
    Add(0, 2, 3, 0, 0, false), Add(1, 0, 1, 0, 1, false), Add(1, 2, 3, 0, 2, false),
    Add(2, 0, 1, 0, 3, false), Sig(0, 1, 0, 3, true),     Sig(0, 2, 0, 1, true),
    Sig(0, 3, 1, 0, true),
};
constexpr GateStep kKernelActivations[] = {
    Sig(1, 0, 0, 3, true),
    Sig(0, 2, 0, 1, true),
    Sig(1, 2, 1, 0, true),
};

void Append(std::vector<GateStep>& to, std::span<const GateStep> from) {
  to.insert(to.end(), from.begin(), from.end());
}

}  // namespace

LstmBlockNode::LstmBlockNode(OpNode& op_node, GPRManager& gprs)
    : RecurrentBlockNode(op_node, gprs, kLstmRules, kTakeOrder) {}

std::vector<GateStep> LstmBlockNode::Schedule(bool first, bool expose_hidden, bool static_input) {
  std::vector<GateStep> steps;
  if (first && !expose_hidden) {
    Append(steps, static_input ? std::span<const GateStep>(kFirstWithStatic) : kFirstPlain);
    return steps;
  }
  Append(steps, kProducts);
  if (first && !static_input) {
    Append(steps, kFirstStateSums);
  } else {
    Append(steps, kProductSums);
    if (static_input) {
      Append(steps, kWithStatic);
    } else {
      Append(steps, kKernelActivations);
    }
  }
  if (!static_input) Append(steps, kActivationsTail);
  // The loop kernel takes the cell state that the step before stored.
  if (!first) {
    for (GateStep& step : steps) {
      if (step.kind == GateStep::kLoad && step.source == kCellInput) step.source = kCellSlot;
    }
  }
  return steps;
}

void LstmBlockNode::AddIbdRows(const RecurrentIbdRows& rows) {
  for (const IBDParaTableItem& row : {rows.input, rows.hidden, rows.output, rows.hidden_step}) {
    LOG_TRACE(m_rules.Traces(),
              "LstmBlockNode::genIBDParaTableItem function starts with input_width(%d), "
              "align_bytes(%d), w_step(%d).\n",
              static_cast<int>(row.m_din_width), static_cast<int>(row.m_align_bytes),
              static_cast<int>(row.m_width_step));
    AddIbdRow(row);
  }
}

void LstmBlockNode::TraceGateOp(const GateStep& step, uint32_t dim) const {
  const auto d = [](uint32_t value) { return static_cast<int>(value); };
  const VecPos& des = step.des;
  switch (step.op) {
    case GateOp::kSigmoid:
    case GateOp::kTanh:
      LOG_INFO(
          "LstmBlockNode::genInstForSigmoidTanh function starts with data_dim(%d), "
          "src_depth_idx(%d), src_width_idx(%d), des_depth_idx(%d), des_width_idx(%d), "
          "result_ping_pong_flag(%d), is_tanh_flag(%d).\n",
          d(dim), d(step.source), d(step.src0), d(des.depth), d(des.width), int{des.pong},
          int{step.op == GateOp::kTanh});
      return;
    case GateOp::kMul:
    case GateOp::kAdd:
      LOG_INFO(
          "LstmBlockNode::genInstFor%s function starts with data_dim(%d), src_depth_idx(%d), "
          "src0_width_idx(%d), src1_width_idx(%d), des_depth_idx(%d), des_width_idx(%d), "
          "result_ping_pong_flag(%d).\n",
          step.op == GateOp::kMul ? "Emul" : "Eadd", d(dim), d(step.source), d(step.src0),
          d(step.src1), d(des.depth), d(des.width), int{des.pong});
      return;
    case GateOp::kCopy:
      return;
  }
}

Status LstmBlockNode::GenStaticProducts() {
  if (!m_plan.static_input) return kOk;
  for (const RecurentMode mode :
       {LSTM_W_XC_STATIC_I, LSTM_W_XC_STATIC_F, LSTM_W_XC_STATIC_O, LSTM_W_XC_STATIC_G})
    RETURN_IF_FAILED(GenInstForFcBatch(mode, false));
  return kOk;
}

// Runs the first step, and then the loop kernel as long as steps remain.
Status LstmBlockNode::GenSteps() {
  RETURN_IF_FAILED(GenStep(/*first=*/true));
  RETURN_IF_FAILED(GenStep(/*first=*/false));
  GenGotoConInst(StepsLeft(), m_kernel_label);
  Land(m_last_step_exit);
  Land(m_kernel_exit);
  Wait(FLAG_REG_DOUT_DOUT_DONE);
  return kOk;
}

// The products' inputs: rows of x for the step, the static input, h0 or the h of the step before.
Status LstmBlockNode::GenInstForFcBatch(RecurentMode mode, bool use_initial_state) {
  if (mode > LSTM_W_XC_STATIC_G || mode >= m_op_node.m_recurrent_sub_nodes.size()) {
    return LOG_FAILURE(RecurrentStatus(m_rules, kRecurrentBadMode),
                       "ERROR: LSTM does not suport RECURENT MODE of %d.\n",
                       static_cast<int>(mode));
  }
  GenSlotStart(G(1), G(2), kSlotOf[mode]);
  if (mode >= LSTM_W_XC_STATIC_I) {
    GenGprMoveInstImmU(G(0), m_plan.static_input_addr);
  } else if (mode >= LSTM_W_HC_I && use_initial_state) {
    GenGprMoveInstImmU(G(0), m_plan.hidden_input_addr);
  } else if (mode >= LSTM_W_HC_I) {
    GenSlotStart(G(0), G(2), kHiddenSlot);
  } else {
    GenStepRows(G(0), G(2), m_plan.input_row_bytes, m_plan.input_addr);
  }
  RETURN_IF_FAILED(GenFcBatch(*m_op_node.m_recurrent_sub_nodes[mode]));
  return kOk;
}

void LstmBlockNode::GenInstForLoadVector(uint32_t source, VecPos pos) {
  GenLoadVector(source == kCellInput ? std::nullopt : std::optional<uint32_t>(kSlotOf.at(source)),
                pos);
}

// Without given states the first step needs neither the recurrent products nor the forget gate.
Status LstmBlockNode::GenStep(bool first) {
  if (!first) m_kernel_label = GenGprMoveInstImm(G(0), 0);
  const bool all_products = !first || m_plan.expose_hidden;
  for (const RecurentMode mode : {LSTM_W_XC_I, LSTM_W_XC_F, LSTM_W_XC_O, LSTM_W_XC_G, LSTM_W_HC_I,
                                  LSTM_W_HC_F, LSTM_W_HC_O, LSTM_W_HC_G}) {
    const bool needed =
        all_products || mode == LSTM_W_XC_I || mode == LSTM_W_XC_O || mode == LSTM_W_XC_G;
    if (needed) RETURN_IF_FAILED(GenInstForFcBatch(mode, first));
  }

  LoadStepTables();
  GenStreamLoopHead();
  LoadLookupTable(AddrKind::kSigmoidTable);
  GenConfig(CONFIG_DOUT_REST_BYTE, G(0), 0);

  const uint32_t dim = m_plan.hidden_dim;
  for (const GateStep& step : Schedule(first, m_plan.expose_hidden, m_plan.static_input)) {
    switch (step.kind) {
      case GateStep::kLoad:
        GenInstForLoadVector(step.source, step.des);
        break;
      case GateStep::kTanhTable:
        LoadLookupTable(AddrKind::kTanhTable);
        break;
      case GateStep::kOp:
        if (m_rules.Traces()) TraceGateOp(step, dim);
        GenGateOp(step.op, dim, step.source, step.src0, step.src1, step.des);
        break;
    }
  }

  // h and c of every stream for the next step.
  GenConfig(CONFIG_DOUT_REST_BYTE, G(0), m_plan.hidden_rest_units);
  for (const auto& [slot, slice] :
       {std::pair{kHiddenSlot, kHiddenSlice}, {kCellSlot, kCellSlice}}) {
    GenStreamRowOffset(G(0), G(4), m_plan.hidden_row_bytes);
    GenSlotStart(G(1), G(4), slot);
    GenSSAddInst(G(0), G(4), G(0), G(1));
    GenRowStore({.units = m_plan.HiddenStoreUnits()});
    GenStoreVector(G(4), G(5), kStateReadAddr, slice);
  }

  std::vector<InstructionBase*> skips;
  if (m_plan.expose_hidden) GenFinalStates(first, skips);
  for (InstructionBase* skip : skips) Land(skip);
  GenOutputStore();
  GenStreamLoopTail();
  (first ? m_last_step_exit : m_kernel_exit) = GenStepEnd();
  return kOk;
}

// The kernel sets the rest bytes ahead of the tests, so that they hold also when the tests jump.
void LstmBlockNode::GenFinalStates(bool first, std::vector<InstructionBase*>& skips) {
  if (!first) GenConfig(CONFIG_DOUT_REST_BYTE, G(0), m_plan.output_rest_units);
  const auto jumps = GenFinalStateTest();
  skips.assign(jumps.begin(), jumps.end());
  if (first) GenConfig(CONFIG_DOUT_REST_BYTE, G(0), m_plan.output_rest_units);

  for (const auto& [addr, slice] : {std::pair{m_plan.hidden_output_addr, kHiddenSlice},
                                    {m_plan.cell_output_addr, kCellSlice}}) {
    GenStreamRowOffset(G(0), G(4), m_plan.hidden_row_bytes);
    GenSSAddInstImmU(G(0), G(4), G(0), addr);
    GenRowStore({.units = m_plan.OutputStoreUnits(),
                 .quant_mode = m_plan.output_quant_mode,
                 .quant_delta = m_plan.output_delta,
                 .upload = m_plan.report});
    GenStoreVector(G(0), G(1), kStateReadAddr, slice);
  }
}

// Rows of h in step-major order. Only the last row of the layer raises the report flag.
void LstmBlockNode::GenOutputStore() {
  GenConfig(CONFIG_DOUT_REST_BYTE, G(0), m_plan.output_rest_units);
  GenGprMoveInst(G(0), OutputAddrReg());
  GenGprMoveInstImmU(G(1), m_plan.OutputStoreUnits());
  GenGprMoveInstImm(G(2), 1);
  GenGprMoveInstImmU(G(3), m_plan.hidden_dim);

  GenSSEqInstImm(G(4), StepsLeft(), 1);
  GenSSEqInstImm(G(5), Stream(), 0);
  GenSSAndInst(G(4), G(4), G(5));
  InstructionBase* last_row = GenGotoConInst(G(4));
  GenOutputStoreInst(/*report=*/false);
  InstructionBase* stored = GenGotoInst();
  Land(last_row);
  GenOutputStoreInst(/*report=*/true);
  Land(stored);

  GenGprMoveInstImmU(G(4), m_plan.hidden_dim);
  GenGprMoveInstImmU(G(5), kStateReadAddr);
  GenVNopInst(G(4), G(5), kHiddenSlice);
  GenSSAddInstImmU(OutputAddrReg(), G(0), OutputAddrReg(), m_plan.output_row_bytes);
  Wait(FLAG_REG_DOUT_DONE);
}

void LstmBlockNode::GenOutputStoreInst(bool report) {
  GenDataStoreInst({G(0), G(1), G(2), G(3)}, {.quant_mode = m_plan.output_quant_mode,
                                              .quant_delta = m_plan.output_delta,
                                              .data_mode = VECTOR_512_MODE,
                                              .report_flag = report,
                                              .upload_flag = m_plan.report});
}

}  // namespace tarlen
