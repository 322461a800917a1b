#include "instblocknode/movement/reduction_block_node.h"

#include "instblocknode/framework/control.h"
#include "instblocknode/framework/vector_templates.h"
#include "opgraph/axes.h"
#include "reference/quant_kernels.h"

namespace tarlen {
namespace {

constexpr Status kNot32Bit{0xB2401};
constexpr Status kBadOutputShape{0xB2402};
constexpr Status kBadAxis{0xB2403};
constexpr Status kHandedOver{0xB2404};
constexpr Status kBadAddressCount{0xB2405};
constexpr Status kBadOperation{0xB2406};

constexpr uint32_t kGprRamBytes = 1024;
constexpr uint32_t kResultBytes = 4;  // of a packed result, on axis 2
constexpr uint32_t kIbdLines = 1024;
constexpr uint32_t kMaxRowPoints = 16384;
constexpr int32_t kMinusOne = -kFixedOne;
constexpr uint32_t kMostNegative = 0x80000000;
constexpr uint32_t kMostPositive = 0x7FFFFFFF;

uint32_t Up(uint32_t x, uint32_t y) { return static_cast<uint32_t>(CeilDiv(x, y)); }

}  // namespace

Status ReductionBlockNode::GenInstForBlock() {
  GprVariable load_src(*this), store_des(*this), gpr_ram(*this);
  const Pointers pointers{load_src, store_des, gpr_ram};
  RETURN_IF_FAILED(CheckInput());
  RETURN_IF_FAILED(InitParameters());
  Pulse(FLAG_REG_LAYRE_BEGIN);
  m_scratch = TakeGpr();
  Control::SetSharedGpr(*this, m_scratch);

  IBDParaTableItem ibd_row = VpuIbdRow(m_plan.width * kPointBytes, m_plan.align);
  if (IsRowAxis()) {
    ibd_row.m_din_w_ram_offset = 1;
    ibd_row.m_din_h_ram_offset = m_plan.ibd_lines;
  }
  LoadTable(AddrKind::kIbdRow, AddIbdRow(ibd_row));
  LoadVpuDoutRow(/*rest_units=*/0);
  gpr_ram = 0;

  if (!HasOneInputAndOutput())
    return LOG_FAILURE(kBadAddressCount, "the input/output number should be one.\n");
  AssignInputAddr(load_src, m_scratch);
  AssignOutputAddr(store_des, m_scratch);
  if (IsRowAxis()) {
    GenPieceLoop(pointers);
    GprStoreLast(pointers);
  } else {
    Reduction2D(pointers);
  }

  Pulse(FLAG_REG_LAYER_END);
  SetDebugInfo();
  m_scratch.Free();
  return kOk;
}

bool ReductionBlockNode::IsRowAxis() const { return m_op_node.m_reduction.axis == kWidthAxis; }

Status ReductionBlockNode::CheckInput() const {
  const OpNode& node = m_op_node;
  if (node.m_output_blobs.empty())
    return LOG_FAILURE(kBadOutputShape, "ERROR:output shape error\n");
  if (node.m_data_bit_mode != DataBitMode::k32Bit)
    return LOG_FAILURE(
        kNot32Bit, "ERROR: BIT mode of inputput data must be BIT_32 mode in Reduction layer.\n");
  const int32_t axis = node.m_reduction.axis;
  const int32_t rank = node.m_output_blobs.front().Rank();
  if (axis == kWidthAxis && (rank != 3 || node.m_output_width != 1))
    return LOG_FAILURE(kBadOutputShape,
                       "ERROR: Width of output data must be 1 if ReductionAxis is 3.\n");
  if (axis != kWidthAxis && axis != kHeightAxis)
    return LOG_FAILURE(kBadAxis, "ERROR: ReductionAxis must be 2 or 3.\n");
  if (axis == kHeightAxis && (rank != 2 || node.m_output_width != 1 || node.m_output_height != 1))
    return LOG_FAILURE(kBadOutputShape,
                       "ERROR: Width and Height of output data must be 1 if ReductionAxis is 2.\n");
  if (node.m_m2m_flag)
    return LOG_FAILURE(kHandedOver, "ERROR: Reduction don't support m2m input.\n");
  return kOk;
}

Status ReductionBlockNode::InitParameters() {
  const OpNode& node = m_op_node;
  ReductionPlan& p = m_plan;
  p.channel = node.m_input_channel;
  p.width = node.m_input_width;
  p.height = node.m_input_height;
  p.align = node.m_align_bytes;
  p.aligned_row_bytes = CeilAlign(kPointBytes * p.width, p.align);
  if (p.width == 0) return LOG_FAILURE(kFailure, "Input width[%d] should not be 0.\n", 0);
  // A piece must hold a row, and results must fill the GPR RAM exactly.
  if (p.width > kMaxRowPoints)
    return LOG_FAILURE(kFailure, "Input width[%d] should not be greater than %d.\n", p.width,
                       kMaxRowPoints);
  if (IsRowAxis() && kGprRamBytes % p.align != 0)
    return LOG_FAILURE(kFailure, "Row alignment[%d] should divide %d.\n", p.align, kGprRamBytes);
  if (IsRowAxis()) {
    p.total_rows = p.height * p.channel;
    p.ibd_lines = Up(p.width, kPointsPerRamLine);
    p.rows_per_piece = kIbdLines / p.ibd_lines;
  } else {
    p.total_rows = p.height;
    p.rows_per_piece = kMaxRowPoints / p.width;
  }
  p.coeff_fixed = SaturateToWord(node.m_reduction.coeff * kFixedOne);
  return kOk;
}

void ReductionBlockNode::SetDebugInfo() {
  DebugInfo& info = AddDebugInfo();
  info.m_data_width = kPointBytes;
  info.m_result_w = m_op_node.m_output_width;
  info.m_result_h = m_op_node.m_output_height;
  info.m_result_c = m_op_node.m_output_channel;
  info.m_row_ddr_size = IsRowAxis() ? m_plan.align : kResultBytes;
  info.m_bond_flag = m_op_node.m_bond_type == BondType::kBond4;
}

void ReductionBlockNode::Reduction2D(const Pointers& pointers) {
  GprVariable count(*this), more(*this);
  Control loop(*this);
  count = 0;
  loop.InitWhile();
  more.Rebind(m_plan.channel > count);
  loop.BeginWhile(more);
  GenPieceLoop(pointers);
  count = count + 1;
  loop.EndWhile();
  GprStoreLast(pointers);
}

// Piece k is reduced from one half while piece k + 1 loads into the other. With ASUM each piece
// first goes through the vector unit into the pong half, as absolute values.
void ReductionBlockNode::GenPieceLoop(const Pointers& pointers) {
  const bool asum = Operation() == ReductionOperation::kAsum;
  auto [ptr_h, load_half, vpu_half, load_rows, vpu_rows, more] = Variables<6>();
  GprVariable sum(*this);
  ptr_h = 0;
  load_half = 0;
  vpu_half = 1;
  if (!IsRowAxis()) sum = 0;
  const auto gen_piece_step = [&] {
    if (IsRowAxis())
      DataStoreConvMode(vpu_rows, pointers, vpu_half);
    else
      DataVpuOpVectMode(vpu_rows, vpu_half, sum);
  };
  const auto gen_absolute_values = [&] {
    if (!asum) return;
    M2MVpuOp(vpu_rows);
    SwitchPingPong(load_half, vpu_half);
  };
  const auto gen_switch = [&] {
    SwitchPingPong(load_half, vpu_half);
    vpu_rows = load_rows;
  };

  UpdatePieceRows(load_rows, ptr_h);
  LoadDdr2Ibd(load_rows, pointers.load_src, load_half);
  Wait(FLAG_REG_DATA_LOAD_PING_DONE);
  gen_switch();
  if (m_plan.total_rows > m_plan.rows_per_piece) {
    Control loop(*this);
    loop.InitWhile();
    more.Rebind(m_plan.total_rows > ptr_h);
    loop.BeginWhile(more);
    gen_absolute_values();
    UpdatePieceRows(load_rows, ptr_h);
    LoadDdr2Ibd(load_rows, pointers.load_src, load_half);
    gen_piece_step();
    WaitPingPongLoad(*this, load_half);
    gen_switch();
    loop.EndWhile();
  }
  gen_absolute_values();
  gen_piece_step();
  if (IsRowAxis()) return;
  GenFinish(sum, m_plan.width * m_plan.height);
  GprStoreFull(pointers, sum, kResultBytes);
}

void ReductionBlockNode::UpdatePieceRows(GprVariable& piece_rows, GprVariable& ptr_h) {
  GprVariable origin(*this), more(*this);
  Control branch(*this);
  origin = ptr_h;
  ptr_h = ptr_h + m_plan.rows_per_piece;
  more.Rebind(m_plan.total_rows > ptr_h);
  branch.If(more);
  piece_rows = m_plan.rows_per_piece;
  branch.Else();
  piece_rows = m_plan.total_rows - origin;
  ptr_h = m_plan.total_rows;
  branch.Endif();
}

void ReductionBlockNode::LoadDdr2Ibd(const GprVariable& rows, GprVariable& ddr_addr,
                                     const GprVariable& half) {
  auto [ram, len, high, offset] = Variables<4>();
  ram = half;
  len = rows * m_plan.aligned_row_bytes;
  high = 0;
  offset = 0;
  GenDataLoadInst({ram, len, ddr_addr, high, offset},
                  {.mask = kPointBytes,
                   .data_mode = IsRowAxis() ? CONV_MODE : VECTOR_512_MODE,
                   .report_flag = true});
  ddr_addr = ddr_addr + len;
}

void ReductionBlockNode::SwitchPingPong(GprVariable& load_half, GprVariable& vpu_half) {
  vpu_half = load_half;
  load_half = 1 - load_half;
}

void ReductionBlockNode::VpuOp(const GprVariable& result, const GprVariable& len,
                               const GprVariable& src) {
  const VectorReduction reduction{.src = src, .count = len, .result = result};
  switch (Operation()) {
    case ReductionOperation::kSum:
    case ReductionOperation::kAsum:
    case ReductionOperation::kMean:
      return VSum(reduction, 0);
    case ReductionOperation::kSumSq:
      return VVMul(reduction, 0);
  }
  Fail(LOG_FAILURE(kBadOperation, "Reduction operation not supported.\n"));
}

void ReductionBlockNode::M2MVpuOp(const GprVariable& rows) {
  auto [src, des, vec_len, load_len, store_len, height, offset] = Variables<7>();
  src = 0;
  des = 1;
  if (IsRowAxis()) {
    vec_len = rows * CeilAlign(m_plan.width, kPointsPerRamLine);
  } else {
    vec_len = (rows * m_plan.width + kPointsPerRamLine - 1) / kPointsPerRamLine * kPointsPerRamLine;
  }
  load_len = vec_len * kPointBytes;
  {
    const GprVariable bytes = vec_len * kPointBytes;
    store_len = bytes / kUnitBytes;
  }
  height = 1;
  offset = 0;
  GenDataStoreInst({m_scratch, store_len, height, vec_len},
                   {.output_mode = OUT_M2M_DIRECT_MODE, .data_mode = VECTOR_512_MODE});
  GenDataLoadInst({des, load_len, m_scratch, m_scratch, offset}, {.in_mode = IN_M2M_DIRECT_MODE,
                                                                  .mask = kPointBytes,
                                                                  .data_mode = VECTOR_512_MODE,
                                                                  .report_flag = true});
  GenVReluInstImm(vec_len, src, 0, kMinusOne);
  Wait(FLAG_REG_DOUT_DONE, FLAG_REG_DATA_LOAD_PONG_DONE);
}

void ReductionBlockNode::DataStoreConvMode(const GprVariable& rows, const Pointers& pointers,
                                           const GprVariable& vpu_half) {
  auto [result, vec_len, count, src, more] = Variables<5>();
  vec_len = m_plan.width;
  count = 0;
  Control loop(*this);
  loop.InitWhile();
  more.Rebind(rows > count);
  loop.BeginWhile(more);
  src = vpu_half + count * m_plan.ibd_lines * kVectorLineStep;
  VpuOp(result, vec_len, src);
  GenFinish(result, m_plan.width);
  GprStoreFull(pointers, result, m_plan.align);
  count = count + 1;
  loop.EndWhile();
}

void ReductionBlockNode::DataVpuOpVectMode(const GprVariable& rows, const GprVariable& vpu_half,
                                           GprVariable& sum) {
  auto [result, vec_len, negative] = Variables<3>();
  vec_len = rows * m_plan.width;
  VpuOp(result, vec_len, vpu_half);
  sum = sum + result;
  if (Operation() != ReductionOperation::kSumSq && Operation() != ReductionOperation::kAsum) return;
  // A sum of magnitudes that overflows stays at the largest value.
  Control branch(*this);
  negative.Rebind(0 > sum);
  branch.If(negative);
  sum = kMostPositive;
  branch.Endif();
}

// The mean rounds (x + D / 2) / D on the magnitude, and the coefficient multiplies in fixed point.
void ReductionBlockNode::GenFinish(GprVariable& result, uint32_t divisor) {
  if (Operation() == ReductionOperation::kMean) {
    GprVariable negative(*this);
    Control branch(*this);
    result = result + (divisor >> 1);
    negative.Rebind(0 > result);
    const auto gen_negate = [&] {
      branch.If(negative);
      GenSNotInst(result, result);
      result = result + 1;
      branch.Endif();
    };
    gen_negate();
    result = result / divisor;
    gen_negate();
  }
  if (m_plan.coeff_fixed == kFixedOne) return;
  GprVariable overflows(*this);
  Control branch(*this);
  overflows.Rebind(result == kMostNegative);
  branch.If(overflows);
  result = kMostNegative + 1;
  branch.Endif();
  GenSSMulInstImm(result, m_scratch, result, m_plan.coeff_fixed, M20_N12);
}

void ReductionBlockNode::GprStoreFull(const Pointers& pointers, const GprVariable& value,
                                      uint32_t step) {
  GprVariable word(*this), full(*this);
  word = pointers.gpr_ram / kResultBytes;
  GenGprMoveInst(word, value, GPR_TO_GPR_RAM);
  pointers.gpr_ram = pointers.gpr_ram + step;
  Control branch(*this);
  full.Rebind(pointers.gpr_ram == kGprRamBytes);
  branch.If(full);
  word = 0;
  GenGprStoreInst(pointers.store_des, pointers.gpr_ram, word, false);
  pointers.store_des = pointers.store_des + pointers.gpr_ram;
  pointers.gpr_ram = 0;
  Wait(FLAG_REG_GPR_STORE_DONE);
  branch.Endif();
}

void ReductionBlockNode::GprStoreLast(const Pointers& pointers) {
  GprVariable word(*this), any(*this);
  Control branch(*this);
  any.Rebind(pointers.gpr_ram > 0);
  branch.If(any);
  word = 0;
  GenGprStoreInst(pointers.store_des, pointers.gpr_ram, word, false);
  Wait(FLAG_REG_GPR_STORE_DONE);
  branch.Endif();
}

}  // namespace tarlen
