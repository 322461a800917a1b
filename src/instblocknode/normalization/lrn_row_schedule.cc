// Local size 3. A row slice of every channel passes through RAM 0 in turn, and each step finishes
// one channel while it loads the next and stores the one before.
#include "instblocknode/framework/control.h"
#include "instblocknode/framework/input_buffer.h"
#include "instblocknode/normalization/lrn_block_node.h"

namespace tarlen {
namespace {

// RAM positions as loads write them; vector instructions read row r of them at kReadRow * r.
constexpr uint32_t kRam0 = 0;
constexpr uint32_t kRam1 = 1;
constexpr uint32_t kWriteRow = 8192;
constexpr uint32_t kReadRow = 512;
constexpr uint32_t kLoadPointsThree = 2;  // a slice holds at most 8192 elements
constexpr uint32_t kMiddleBodies = 6;     // x lanes repeat every 2 channels, squares every 3
constexpr int32_t kUnitFixed12 = 4096;

using Step = LrnBlockNode;

}  // namespace

Status LrnBlockNode::InitParameter(uint32_t load_points) {
  if (m_plan.width > kLrnSlicePoints)
    return LOG_FAILURE(kLrnBadDimension, "ERROR: Input width error, width>4096(%d).\n",
                       m_plan.width);
  m_scratch_gpr = TakeGpr();
  RETURN_IF_FAILED(GetStatus());
  m_rows = PlanLrnRows(m_plan, load_points);
  return kOk;
}

LrnBlockNode::StepVars LrnBlockNode::MakeStepVars() {
  return {GprVariable(*this), GprVariable(*this), GprVariable(*this), GprVariable(*this),
          GprVariable(*this), GprVariable(*this), GprVariable(*this)};
}

void LrnBlockNode::GenRowSteps(StepVars& vars, std::span<const RowStep> steps) {
  for (const RowStep& step : steps) GenRowStep(vars, step);
}

void LrnBlockNode::GenRowStep(StepVars& vars, const RowStep& step) {
  if (step.src) vars.src = *step.src;
  if (step.des) vars.des = *step.des;
  if (step.a) vars.a = *step.a;
  if (step.b) vars.b = *step.b;
  GprVariable store_units(*this), load_bytes(*this);
  store_units = ((vars.len * kPointBytes) - 1) / kUnitBytes + 1;
  load_bytes = vars.len * kPointBytes;
  GenMemoryStore(store_units, vars.len, step);
  GprVariable offset(*this);
  offset = 0u;
  GenM2MLoad({vars.des, load_bytes, m_scratch_gpr, m_scratch_gpr, offset}, step.lane);

  const Mask2 lane(step.mask);
  const Mask4 pair(step.mask);
  switch (step.kind) {
    case RowStep::kMultiplyAdd: {
      const EmadDataMode mode = step.m20          ? EMAD_M20_N12
                                : step.non_linear ? EMAD_NON_LINEAR
                                                  : EMAD_A_N20_X_N12;
      GenVSEmadInst(vars.len, vars.src, vars.b, vars.a, lane, mode);
      break;
    }
    case RowStep::kMultiply:
      GenVVEMulInst(vars.len, vars.src, /*data_mode=*/1, pair);
      break;
    case RowStep::kAdd:
      GenVVEAddInst(vars.len, vars.src, pair);
      break;
    case RowStep::kSubtract:
      GenVVESubInstDataMode(vars.len, vars.src, pair, ESUB_LINEAR);
      break;
    case RowStep::kCopy:
    case RowStep::kConvert:
      GenVNopInst(vars.len, vars.src, lane);
      break;
  }
  Wait(FLAG_REG_DOUT_DONE);
  Wait(LoadDoneFlag(step.pong));
}

void LrnBlockNode::GenMemoryStore(const GprVariable& units, const GprVariable& width,
                                  const RowStep& step) {
  GprVariable height(*this);
  height = 1u;
  if (step.kind != RowStep::kConvert) return GenM2MStore({m_scratch_gpr, units, height, width});
  GenDataStoreInst({m_scratch_gpr, units, height, width},
                   {.bond = 1,
                    .output_mode = OUT_M2M_DIRECT_MODE,
                    .quant_mode = OUT_LINEAR32_TO_NON32_M4_N7,
                    .quant_delta = step.m20 ? m_plan.scale_delta : m_plan.input_delta,
                    .data_mode = VECTOR_512_MODE});
}

void LrnBlockNode::GenRestUnitsConfig(uint32_t units) {
  GprVariable rest(*this);
  rest = units;
  GenConfigSetInst(rest, CONFIG_DOUT_REST_BYTE);
}

// All temporaries live until the sum is copied, the channel's product first among them.
void LrnBlockNode::AssignChannelRowAddr(GprVariable& des, GprId base, const GprVariable& channel,
                                        const GprVariable& row, uint32_t channel_stride,
                                        uint32_t row_stride) {
  const GprVariable base_var(*this, base);
  const GprVariable channel_offset = channel * channel_stride;
  des = (base_var + row * row_stride) + channel_offset;
}

void LrnBlockNode::LoadTensorData(const GprVariable& channel, const GprVariable& row,
                                  const GprVariable& rows, uint32_t lane) {
  GprVariable low(*this), high(*this), len(*this), offset(*this), ram(*this);
  ram = 0u;
  AssignChannelRowAddr(low, m_input_base_reg, channel, row, m_rows.in_channel_stride,
                       m_rows.in_row_stride);
  high = 0u;
  offset = 0u;
  len = rows * m_rows.in_row_stride;
  GenDataLoadInst({ram, len, low, high, offset}, {.mask_start = SliceLanes(lane),
                                                  .mask = kPointBytes,
                                                  .quant_mode = m_plan.input_quant,
                                                  .quant_delta = m_plan.data_delta,
                                                  .data_mode = VECTOR_512_MODE,
                                                  .report_flag = true});
}

void LrnBlockNode::GenInstForNextHeightSlice(GprVariable& first_row, GprVariable& slice_first_row,
                                             GprVariable& rows) {
  slice_first_row = first_row;
  first_row += m_rows.slice_rows;
  GprVariable more(*this);
  more = m_plan.height > first_row;
  Control branch(*this);
  branch.If(more);
  rows = m_rows.slice_rows;
  branch.Else();
  rows = m_plan.height - slice_first_row;
  branch.Endif();
}

void LrnBlockNode::GenSave(StepVars& vars, const GprVariable& row, const GprVariable& rows,
                           uint32_t ram_row, uint32_t lane, bool is_last) {
  if (m_plan.Outputs32Bit())
    return GenSaveData32Bit(vars.store_channel, row, rows, vars.len, ram_row, lane, is_last);
  GenSaveDataVvEsubNonLinear(vars.store_channel, row, rows, is_last);
}

void LrnBlockNode::GenSaveDataVvEsubNonLinear(const GprVariable& channel, const GprVariable& row,
                                              const GprVariable& rows, bool is_last) {
  GprVariable ddr(*this), height(*this), width(*this), data_len(*this), data_for_cal(*this),
      src_ram(*this);
  AssignChannelRowAddr(ddr, m_output_base_reg, channel, row, m_rows.out_channel_stride,
                       m_rows.out_row_stride);
  data_len = rows * (m_rows.out_row_stride / kUnitBytes);
  height.Rebind(rows);
  width = m_plan.width;
  if (m_rows.out_rest_units != 0) GenRestUnitsConfig(m_rows.out_rest_units);
  const bool from_ram0 = is_last && m_plan.local_size == 3;
  src_ram = from_ram0 ? kRam0 : kRam1;
  GenDataStoreInst({ddr, data_len, height, width}, {.bond = 1,
                                                    .quant_mode = m_plan.output_quant,
                                                    .quant_delta = m_plan.output_shift,
                                                    .data_mode = VECTOR_512_MODE,
                                                    .report_flag = is_last,
                                                    .upload_flag = m_plan.reported});
  data_for_cal.Rebind(rows * m_plan.width);
  GenVVESubInstDataMode(data_for_cal, src_ram, PairMask(from_ram0 ? 2 : 1, from_ram0 ? 3 : 2),
                        ESUB_NON_LINEAR);
  if (is_last) {
    Wait(FLAG_REG_DOUT_DONE, FLAG_REG_DOUT_DOUT_DONE);
  } else {
    Wait(FLAG_REG_DOUT_DONE);
  }
  if (m_rows.out_rest_units != 0) GenRestUnitsConfig(0);
}

void LrnBlockNode::GenSaveData32Bit(const GprVariable& channel, const GprVariable& row,
                                    const GprVariable& rows, const GprVariable& len,
                                    uint32_t ram_row, uint32_t lane, bool is_last) {
  GprVariable ddr(*this), height(*this), width(*this), data_len(*this), nop_src(*this),
      src_ram(*this), des_ram(*this), temp(*this);
  AssignChannelRowAddr(ddr, m_output_base_reg, channel, row, m_rows.out_channel_stride,
                       m_rows.out_row_stride);
  des_ram = ram_row << 8;
  nop_src = des_ram;
  des_ram = des_ram * kLoadLineStep;
  nop_src = nop_src * kVectorLineStep;
  const bool from_ram0 = is_last && m_plan.local_size == 3;
  if (from_ram0) {
    src_ram = kRam0;
    des_ram = des_ram + 1;
    nop_src = nop_src + 1;
  } else {
    src_ram = kRam1;
  }

  // The difference passes as 16-bit non-linear values through the input buffer.
  const uint32_t align = m_plan.align;
  temp = len * 2;
  GenConfigSetInst(temp, CONFIG_IBD_DIN_WIDTH);
  temp = (((len * 2) - 1) / align + 1) * align / kUnitBytes;
  GenConfigSetInst(temp, CONFIG_IBD_ALIGN_BYTES);
  temp = temp - (((len * 2) - 1) / kUnitBytes + 1);
  GenConfigSetInst(temp, CONFIG_DOUT_REST_BYTE);
  height = 1u;
  data_len = (((len * 2) - 1) / align + 1) * align / kUnitBytes;
  GenDataStoreInst({m_scratch_gpr, data_len, height, len},
                   {.output_mode = OUT_M2M_FIFO_MODE,
                    .quant_mode = OUT_NON32_M4_N7_TO_NONLINEAR16,
                    .quant_delta = m_plan.output_shift,
                    .data_mode = VECTOR_512_MODE});
  data_len = (((len * 2) - 1) / align + 1) * align;
  temp = 0u;
  GenDataLoadInst({des_ram, data_len, temp, temp, temp}, {.in_mode = IN_M2M_FIFO_MODE,
                                                          .mask_start = SliceLanes(lane & 3),
                                                          .mask = kPointBytes,
                                                          .quant_mode = IN_NONLINEAR16_TO_LINEAR32,
                                                          .data_mode = VECTOR_512_MODE,
                                                          .report_flag = true});
  GenVVESubInstDataMode(len, src_ram, PairMask(from_ram0 ? 2 : 1, from_ram0 ? 3 : 2),
                        ESUB_NON_LINEAR);
  Wait(FLAG_REG_DOUT_DONE, LoadDoneFlag(from_ram0));

  temp = m_rows.in_row_bytes;
  GenConfigSetInst(temp, CONFIG_IBD_DIN_WIDTH);
  temp = m_rows.in_row_stride / kUnitBytes;
  GenConfigSetInst(temp, CONFIG_IBD_ALIGN_BYTES);
  GenRestUnitsConfig(m_rows.out_rest_units);
  data_len = rows * (m_rows.out_row_stride / kUnitBytes);
  width = m_plan.width;
  GenDataStoreInst({ddr, data_len, rows, width}, {.bond = 0,
                                                  .data_mode = VECTOR_512_MODE,
                                                  .report_flag = is_last,
                                                  .upload_flag = m_plan.reported});
  GenVNopInst(len, nop_src, Mask2(lane & 3));
  if (is_last) {
    Wait(FLAG_REG_DOUT_DONE, FLAG_REG_DOUT_DOUT_DONE);
  } else {
    Wait(FLAG_REG_DOUT_DONE);
  }
  GenRestUnitsConfig(0);
}

// x(j) stands in RAM 0 lane j mod 2, and q(j) in row 2 lane j mod 3. RAM 1 lane 0 carries S, and
// row 2 lane 3 takes what passes through.
Status LrnBlockNode::GenInstForChannelNormalThree() {
  RETURN_IF_FAILED(InitParameter(kLoadPointsThree));
  Control::SetSharedGpr(*this, m_scratch_gpr);
  AddIbdRow(VpuIbdRow(m_rows.in_row_bytes, m_plan.align));
  LoadTable(AddrKind::kIbdRow, 0);
  AddDoutRow(DoutOnlyRow(0));
  LoadTable(AddrKind::kDoutRow, 0);

  auto [first_row, slice_first_row, channel, channel_base, rows, more] = Variables<6>();
  {
    Control row_loop(*this), channel_loop(*this);
    first_row = 0u;
    channel = 0u;
    rows = 0u;
    row_loop.InitWhile();
    more = m_plan.height > first_row;
    row_loop.BeginWhile(more);
    GenInstForNextHeightSlice(first_row, slice_first_row, rows);

    channel = 0u;
    channel_base = 0u;
    FirstCalForSituationThree(slice_first_row, rows);
    channel += 1;
    channel_base += 1;
    SecondCalForSituationThree(slice_first_row, rows);
    channel += 1;
    channel_base += 1;

    const uint32_t channels = m_plan.channels;
    if (channels > 3) {
      channel_loop.Do();
      for (uint32_t k = 1; k <= kMiddleBodies; ++k) {
        more = channel > (channels - 2);
        channel_loop.Break(more);
        MiddleCalForSituationThree(slice_first_row, channel_base, rows, k);
        channel += 1;
      }
      channel_base += kMiddleBodies;
      more = 1u;
      channel_loop.While(more);
    }
    LastCalForSituationThree(slice_first_row, rows);
    row_loop.EndWhile();
  }
  m_scratch_gpr.Free();
  return kOk;
}

// Channel 0, whose window is 0 to 1.
void LrnBlockNode::FirstCalForSituationThree(const GprVariable& row, const GprVariable& rows) {
  StepVars vars = MakeStepVars();
  vars.len = rows * m_plan.width;
  for (uint32_t lane = 0; lane < 2; ++lane) {
    vars.load_channel = lane;
    LoadTensorData(vars.load_channel, row, rows, lane);
    Wait(FLAG_REG_DATA_LOAD_PING_DONE);
  }
  const int32_t alpha = static_cast<int32_t>(m_plan.alpha_fixed);
  const int32_t beta = static_cast<int32_t>(m_plan.beta_code);
  using enum RowStep::Kind;
  const RowStep steps[] = {
      {kMultiplyAdd, kRam0, kRam1, alpha, 0, true, 0, 0},
      {kMultiplyAdd, {}, {}, {}, {}, true, 1, 1},
      {kMultiply, kRam1, 2 * kWriteRow, {}, {}, false, 0, 0},
      {kMultiply, {}, {}, {}, {}, false, 5, 1},
      {kAdd, 2 * kReadRow, kRam1, {}, {}, true, 1, 0},
      {kMultiplyAdd, kRam1, 2 * kWriteRow, kUnitFixed12, m_plan.k_fixed, false, 0, 3, false, true},
      {kConvert, 2 * kReadRow, kRam1, {}, {}, true, 3, 2, false, true},
      {kConvert, kRam0, {}, {}, {}, true, 0, 1},
      {kMultiplyAdd, kRam1, kRam0, beta, 0, false, 2, 3, true},
      {kCopy, kRam0, kRam1, {}, {}, true, 3, 2},
  };
  GenRowSteps(vars, steps);
}

// Channel 1, whose window is 0 to 2. Channel 2 comes in, and channel 0 goes out.
void LrnBlockNode::SecondCalForSituationThree(const GprVariable& row, const GprVariable& rows) {
  StepVars vars = MakeStepVars();
  vars.len = rows * m_plan.width;
  vars.load_channel = 2u;
  vars.store_channel = 0u;
  GenSave(vars, row, rows, 0, 0, false);
  LoadTensorData(vars.load_channel, row, rows, 0);
  Wait(FLAG_REG_DATA_LOAD_PING_DONE);
  using enum RowStep::Kind;
  const RowStep steps[] = {
      {kMultiplyAdd, kRam0, kRam1, static_cast<int32_t>(m_plan.alpha_fixed), 0, true, 0, 1},
      {kMultiply, kRam1, 2 * kWriteRow, {}, {}, false, 5, 2},
      {kAdd, 2 * kReadRow, kRam1, {}, {}, true, 11, 0},
      {kConvert, kRam1, 2 * kWriteRow, {}, {}, false, 0, 3, false, true},
      {kConvert, kRam0, kRam1, {}, {}, true, 1, 1},
      {kMultiplyAdd, 2 * kReadRow, kRam1, static_cast<int32_t>(m_plan.beta_code), 0, true, 3, 2,
       true},
  };
  GenRowSteps(vars, steps);
}

// Channel j = channel_base + k comes in, j - 1 is finished and j - 2 goes out. The square of j
// takes the place of that of j - 3, which leaves the window.
void LrnBlockNode::MiddleCalForSituationThree(const GprVariable& row,
                                              const GprVariable& channel_base,
                                              const GprVariable& rows, uint32_t k) {
  StepVars vars = MakeStepVars();
  vars.load_channel.Rebind(channel_base + k);
  vars.store_channel = vars.load_channel - 2;
  vars.len = rows * m_plan.width;
  GenSave(vars, row, rows, 0, k & 1, false);
  LoadTensorData(vars.load_channel, row, rows, k & 1);
  Wait(FLAG_REG_DATA_LOAD_PING_DONE);
  const uint32_t square = (k - 1) % 3;
  using enum RowStep::Kind;
  const RowStep steps[] = {
      {kMultiplyAdd, kRam0, kRam1, static_cast<int32_t>(m_plan.alpha_fixed), 0, true, k & 1, 1},
      {kCopy, 2 * kReadRow, {}, {}, {}, true, square, 2},
      {kSubtract, kRam1, 2 * kWriteRow, {}, {}, false, 2, 3},
      {kMultiply, {}, {}, {}, {}, false, 5, square},
      {kAdd, 2 * kReadRow, kRam1, {}, {}, true, 4 * square + 3, 0},
      {kConvert, kRam1, 2 * kWriteRow, {}, {}, false, 0, 3, false, true},
      {kConvert, kRam0, kRam1, {}, {}, true, (k - 1) & 1, 1},
      {kMultiplyAdd, 2 * kReadRow, kRam1, static_cast<int32_t>(m_plan.beta_code), 0, true, 3, 2,
       true},
  };
  GenRowSteps(vars, steps);
}

// Channel C - 1, whose window is C - 2 to C - 1, after channel C - 2 goes out.
void LrnBlockNode::LastCalForSituationThree(const GprVariable& row, const GprVariable& rows) {
  StepVars vars = MakeStepVars();
  vars.len = rows * m_plan.width;
  const uint32_t channels = m_plan.channels;
  vars.store_channel = channels - 2;
  GenSave(vars, row, rows, 0, 3, false);
  using enum RowStep::Kind;
  const RowStep steps[] = {
      {kCopy, 2 * kReadRow, kRam1, {}, {}, true, (channels - 3) % 3, 1},
      {kSubtract, kRam1, 2 * kWriteRow, {}, {}, false, 1, 3},
      {kConvert, kRam0, kRam1, {}, {}, true, (channels - 1) & 1, 2},
      {kConvert, 2 * kReadRow, {}, {}, {}, true, 3, 1, false, true},
      {kCopy, kRam1, kRam0, {}, {}, false, 2, 2},
      {kMultiplyAdd, {}, {}, static_cast<int32_t>(m_plan.beta_code), 0, false, 1, 3, true},
  };
  GenRowSteps(vars, steps);
  vars.store_channel = channels - 1;
  GenSave(vars, row, rows, 0, 3, true);
}

}  // namespace tarlen
