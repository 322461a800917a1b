// Local sizes 3 and 7. A row slice of every channel passes through RAM 0 in turn, and each step
// finishes one channel while it loads the next and stores the one before.
#include <algorithm>
#include <functional>

#include "instblocknode/framework/control.h"
#include "instblocknode/framework/input_buffer.h"
#include "instblocknode/normalization/lrn_block_node.h"

namespace tarlen {
namespace {

// RAM positions as loads write them; vector instructions read row r of them at kReadRow * r.
constexpr uint32_t kRam0 = 0;
// A RAM 1 position is the RAM 0 position plus one, so kRam1 alone is row 0 of RAM 1.
constexpr uint32_t kRam1 = 1;
constexpr uint32_t kWriteRow = 8192;
// One row thus has two addresses: row 2 is written at 16384 and read at 1024. In the step tables a
// des is built from kWriteRow and a src from kReadRow.
constexpr uint32_t kReadRow = 512;
constexpr uint32_t kLoadPointsThree = 2;    // a slice holds at most 8192 elements
constexpr uint32_t kMiddleBodiesThree = 6;  // x lanes repeat every 2 channels, squares every 3
// 1.0 with 12 fraction bits: multiplying by it turns a multiply-add into a plain addition of k.
constexpr int32_t kUnitFixed12 = 4096;

constexpr uint32_t kLoadPointsSeven = 4;     // a slice holds at most 4096 elements
constexpr uint32_t kMiddleBodiesSeven = 28;  // x lanes repeat every 4 channels, squares every 7
constexpr uint32_t kFirstSevenLoads = 4;     // channel 0 sees channels 0 to 3
constexpr uint32_t kFullPrologueSteps = 4;

// The seven places of the squares: q(j) in row kSquareRow[j mod 7], lane kSquareLane[j mod 7].
constexpr uint32_t kSquareRow[] = {1, 1, 2, 2, 3, 3, 3};
// q(4) is in row 3 lane 0 and q(6) in row 3 lane 2. Lane 3 stays free in each of the three rows,
// so S can be put beside any square and added to it, or reduced by it, in one instruction that
// pairs two lanes of a row.
constexpr uint32_t kSquareLane[] = {0, 1, 0, 1, 0, 1, 2};

using Step = LrnBlockNode;

}  // namespace

Status LrnBlockNode::InitParameter(uint32_t load_points) {
  // The limit also keeps the row loop moving: at load_points 4 a width of 5000 would give 16384 /
  // 4 / 5000 = 0 rows a slice, and first_row would never advance.
  if (m_plan.width > kLrnSlicePoints)
    return LOG_FAILURE(kLrnBadDimension, "ERROR: Input width error, width>4096(%d).\n",
                       m_plan.width);
  m_scratch_gpr = TakeGpr();
  RETURN_IF_FAILED(GetStatus());
  m_rows = PlanLrnRows(m_plan, load_points);
  return kOk;
}

// Each pass makes its own set, and the registers hold no step values yet, so the first steps of a
// pass must name the src, des, a and b they use.
LrnBlockNode::StepVars LrnBlockNode::MakeStepVars() {
  return {GprVariable(*this), GprVariable(*this), GprVariable(*this), GprVariable(*this),
          GprVariable(*this), GprVariable(*this), GprVariable(*this)};
}

void LrnBlockNode::GenRowSteps(StepVars& vars, std::span<const RowStep> steps) {
  for (const RowStep& step : steps) GenRowStep(vars, step);
}

// Runs one vector instruction whose result leaves through a memory-to-memory store and comes back
// through a load into lane step.lane at des. A field left empty keeps the register's last value,
// so a step can depend on those before it, and moving or dropping a table entry can change the
// addresses of later ones.
void LrnBlockNode::GenRowStep(StepVars& vars, const RowStep& step) {
  // des_first changes only the order in which the two registers are written, not the values they
  // end with.
  if (step.des && step.des_first) vars.des = *step.des;
  if (step.src) vars.src = *step.src;
  if (step.des && !step.des_first) vars.des = *step.des;
  if (step.a) vars.a = *step.a;
  if (step.b) vars.b = *step.b;
  GprVariable store_units(*this), load_bytes(*this);
  // Rounds up to whole units; this form of rounding needs len to be at least 1.
  store_units = ((vars.len * kPointBytes) - 1) / kUnitBytes + 1;
  load_bytes = vars.len * kPointBytes;
  // The store and the load are set up first, and the vector instruction that feeds them is issued
  // after both.
  GenMemoryStore(store_units, vars.len, step);
  GprVariable offset(*this);
  offset = 0u;
  GenM2MLoad({vars.des, load_bytes, m_scratch_gpr, m_scratch_gpr, offset}, step.lane);

  // step.mask is read in two ways: as a single lane by the one-operand instructions, and as the
  // pair 4 * first + second by the two-operand ones. Mask 5 squares lane 1, mask 11 adds lanes 2
  // and 3, and mask 12 takes lane 0 from lane 3.
  const Mask2 lane(step.mask);
  const Mask4 pair(step.mask);
  switch (step.kind) {
    case RowStep::kMultiplyAdd: {
      // The tables use all three modes: k joins S under m20, beta multiplies N(S) under
      // non_linear, and alpha scales x with neither flag set.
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
  // pong has to match des: true when des is in RAM 1, false when it is a row of RAM 0. With the
  // wrong flag the wait would not cover this step's load, and the next step could read the lane
  // too early.
  Wait(LoadDoneFlag(step.pong));
}

void LrnBlockNode::GenMemoryStore(const GprVariable& units, const GprVariable& width,
                                  const RowStep& step) {
  GprVariable height(*this);
  height = 1u;
  // kConvert is the only kind that changes the number format. For it, m20 says that the source is
  // S, which takes scale_delta; otherwise the source is x, which takes input_delta.
  if (step.kind != RowStep::kConvert) return GenM2MStore({m_scratch_gpr, units, height, width});
  GenDataStoreInst({m_scratch_gpr, units, height, width},
                   {.bond = 1,
                    .output_mode = OUT_M2M_DIRECT_MODE,
                    .quant_mode = OUT_LINEAR32_TO_NON32_M4_N7,
                    .quant_delta = step.m20 ? m_plan.scale_delta : m_plan.input_delta,
                    .data_mode = VECTOR_512_MODE});
}

// The setting outlives the store it was made for, so both savers return it to 0 before the
// memory-to-memory stores of the next steps.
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

// Brings one row slice of a channel into the given lane of RAM 0, row 0. It does not wait for the
// data: the caller waits for FLAG_REG_DATA_LOAD_PING_DONE before it reads the lane.
void LrnBlockNode::LoadTensorData(const GprVariable& channel, const GprVariable& row,
                                  const GprVariable& rows, uint32_t lane) {
  GprVariable low(*this), high(*this), len(*this), offset(*this), ram(*this);
  ram = 0u;
  AssignChannelRowAddr(low, m_input_base_reg, channel, row, m_rows.in_channel_stride,
                       m_rows.in_row_stride);
  high = 0u;
  offset = 0u;
  // The length counts padded rows, as they lie in DDR; the used bytes of a row come from the row
  // settings that GenRowSliceLoop loads.
  len = rows * m_rows.in_row_stride;
  GenDataLoadInst({ram, len, low, high, offset}, {.mask_start = SliceLanes(lane),
                                                  .mask = kPointBytes,
                                                  .quant_mode = m_plan.input_quant,
                                                  .quant_delta = m_plan.data_delta,
                                                  .data_mode = VECTOR_512_MODE,
                                                  .report_flag = true});
}

// For a height of 100 and 36 rows a slice, the slices start at 0, 36 and 72. In the third,
// first_row moves on to 108, so the else branch gives 100 - 72 = 28 rows. When the height is an
// exact multiple, that branch yields a full slice. first_row is left at the start of the next
// slice, and this is what ends the row loop.
void LrnBlockNode::GenInstForNextHeightSlice(GprVariable& first_row, GprVariable& slice_first_row,
                                             GprVariable& rows) {
  slice_first_row = first_row;
  first_row += m_rows.slice_rows;
  GprVariable more(*this);
  more = m_plan.height > first_row;
  Control branch(*this);
  // Both assignments to rows are generated; which one takes effect is decided when the
  // instructions run.
  branch.If(more);
  rows = m_rows.slice_rows;
  branch.Else();
  rows = m_plan.height - slice_first_row;
  branch.Endif();
}

// ram_row and lane name a place for the intermediate values of the 32-bit route and are ignored by
// the other. The place must not hold an x, a square or a sum that is still needed.
void LrnBlockNode::GenSave(StepVars& vars, const GprVariable& row, const GprVariable& rows,
                           uint32_t ram_row, uint32_t lane, bool is_last) {
  if (m_plan.Outputs32Bit())
    return GenSaveData32Bit(vars.store_channel, row, rows, vars.len, ram_row, lane, is_last);
  GenSaveDataVvEsubNonLinear(vars.store_channel, row, rows, is_last);
}

// Both savers expect N(x) and beta * N(S) of the channel side by side, normally in RAM 1 lanes 1
// and 2. Subtracting them in the non-linear format does the work of dividing x by S to the power
// beta.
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
  // For local size 3 the closing pass builds the last channel's pair in RAM 0 lanes 2 and 3
  // instead.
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
  // The last channel of a row slice is the one stored with report_flag, and it also waits for the
  // second flag.
  if (is_last) {
    Wait(FLAG_REG_DOUT_DONE, FLAG_REG_DOUT_DOUT_DONE);
  } else {
    Wait(FLAG_REG_DOUT_DONE);
  }
  if (m_rows.out_rest_units != 0) GenRestUnitsConfig(0);
}

// Works in two passes. The first subtracts and brings the difference back as 32-bit linear values
// to the place given by ram_row and lane; the second copies that place to DDR without a
// conversion.
void LrnBlockNode::GenSaveData32Bit(const GprVariable& channel, const GprVariable& row,
                                    const GprVariable& rows, const GprVariable& len,
                                    uint32_t ram_row, uint32_t lane, bool is_last) {
  GprVariable ddr(*this), height(*this), width(*this), data_len(*this), nop_src(*this),
      src_ram(*this), des_ram(*this), temp(*this);
  AssignChannelRowAddr(ddr, m_output_base_reg, channel, row, m_rows.out_channel_stride,
                       m_rows.out_row_stride);
  // ram_row << 8 is a common line number, scaled once for the load that writes the place and once
  // for the vector instruction that reads it.
  des_ram = ram_row << 8;
  nop_src = des_ram;
  des_ram = des_ram * kLoadLineStep;
  nop_src = nop_src * kVectorLineStep;
  const bool from_ram0 = is_last && m_plan.local_size == 3;
  if (from_ram0) {
    src_ram = kRam0;
    // The intermediate goes to the RAM that the operands are not in: here from RAM 0 to RAM 1, in
    // the other branch from RAM 1 to RAM 0.
    des_ram = des_ram + 1;
    nop_src = nop_src + 1;
  } else {
    src_ram = kRam1;
  }

  // The difference passes as 16-bit non-linear values through the input buffer.
  const uint32_t align = m_plan.align;
  temp = len * 2;
  GenConfigSetInst(temp, CONFIG_IBD_DIN_WIDTH);
  // The division comes before the multiplication so that the length rounds up. For len = 100,
  // align 64 and 16-byte units, 200 bytes become 256, or 16 units; 13 of them carry data, so the
  // rest count set below is 3.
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
  // The load counts bytes where the store above counted units. Both describe the same aligned
  // length, as the one feeds the other.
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
  // Both transfers have to end before the settings below change, because they run with the
  // temporary width and alignment.
  Wait(FLAG_REG_DOUT_DONE, LoadDoneFlag(from_ram0));

  temp = m_rows.in_row_bytes;
  // The row width and alignment go back to those of the input. Without this the next
  // LoadTensorData would read its channel with the layout of the 16-bit pass.
  GenConfigSetInst(temp, CONFIG_IBD_DIN_WIDTH);
  temp = m_rows.in_row_stride / kUnitBytes;
  GenConfigSetInst(temp, CONFIG_IBD_ALIGN_BYTES);
  // Written even when the count is 0, because the first pass left its own rest count in force.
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

// A row-slice loop: the steps that fill the window, an unrolled channel loop while C > n, whose
// bodies run while the channel counter is at most C - (n + 1) / 2, and the steps that empty it.
// `channel_base` is the first channel of the current pass of the channel loop.
struct LrnBlockNode::RowSchedule {
  // A slice holds at most kLrnRowPoints / load_points elements: 8192 for 2 and 4096 for 4.
  uint32_t load_points;
  uint32_t prologue_steps;  // the first included; both channel counters advance after each
  // Has to be a multiple of both lane periods, because the lanes of a body are fixed when it is
  // generated: 6 serves periods 2 and 3, and 28 serves 4 and 7.
  uint32_t loop_bodies;
  std::function<void(const SliceVars&, uint32_t step)> prologue;  // step = 1 ... prologue_steps
  std::function<void(const SliceVars&, uint32_t k)> middle;       // k = 1 ... loop_bodies
  std::function<void(const SliceVars&)> epilogue;
};

// Generates a loop over row slices with the channel passes inside it. The schedule supplies the
// steps, while this method owns the registers, the counters and the loop exits, so both local
// sizes share one control flow.
Status LrnBlockNode::GenRowSliceLoop(const RowSchedule& schedule) {
  RETURN_IF_FAILED(InitParameter(schedule.load_points));
  Control::SetSharedGpr(*this, m_scratch_gpr);
  // These row settings describe the input rows as the channel loads need them; GenSaveData32Bit
  // changes them for a while and puts them back.
  AddIbdRow(VpuIbdRow(m_rows.in_row_bytes, m_plan.align));
  LoadTable(AddrKind::kIbdRow, 0);
  AddDoutRow(DoutOnlyRow(0));
  LoadTable(AddrKind::kDoutRow, 0);

  auto [first_row, slice_first_row, channel, channel_base, rows, more] = Variables<6>();
  {
    // The shared register serves both loops, so this scope ends them before it is freed below.
    Control row_loop(*this), channel_loop(*this);
    first_row = 0u;
    channel = 0u;
    rows = 0u;
    row_loop.InitWhile();
    more = m_plan.height > first_row;
    row_loop.BeginWhile(more);
    GenInstForNextHeightSlice(first_row, slice_first_row, rows);
    const SliceVars slice{slice_first_row, rows, channel_base};

    channel = 0u;
    channel_base = 0u;
    for (uint32_t step = 1; step <= schedule.prologue_steps; ++step) {
      schedule.prologue(slice, step);
      channel += 1;
      channel_base += 1;
    }

    const uint32_t channels = m_plan.channels;
    // Decided while generating. With C at most n, the prologue has already loaded the channels
    // there are, and no loop is emitted.
    if (channels > m_plan.local_size) {
      channel_loop.Do();
      for (uint32_t k = 1; k <= schedule.loop_bodies; ++k) {
        // For C = 8 and n = 3 the counter enters at 2, and the bodies for 2 to 6 load channels 3
        // to 7; at 7 the test 7 > 6 leaves the loop. The exit can fall on any body, so the
        // epilogue takes its lanes from the channel count and not from k.
        more = channel > (channels - (m_plan.local_size + 1) / 2);
        channel_loop.Break(more);
        schedule.middle(slice, k);
        channel += 1;
      }
      channel_base += schedule.loop_bodies;
      // The condition is constantly true; the Break above is the only way out.
      more = 1u;
      channel_loop.While(more);
    }
    schedule.epilogue(slice);
    row_loop.EndWhile();
  }
  m_scratch_gpr.Free();
  return kOk;
}

// x(j) stands in RAM 0 lane j mod 2, and q(j) in row 2 lane j mod 3. RAM 1 lane 0 carries S, and
// row 2 lane 3 takes what passes through.
Status LrnBlockNode::GenInstForChannelNormalThree() {
  return GenRowSliceLoop({
      .load_points = kLoadPointsThree,
      .prologue_steps = 2,
      .loop_bodies = kMiddleBodiesThree,
      .prologue =
          [this](const SliceVars& slice, uint32_t step) {
            if (step == 1) return FirstCalForSituationThree(slice.row, slice.rows);
            SecondCalForSituationThree(slice.row, slice.rows);
          },
      .middle =
          [this](const SliceVars& slice, uint32_t k) {
            MiddleCalForSituationThree(slice.row, slice.channel_base, slice.rows, k);
          },
      .epilogue =
          [this](const SliceVars& slice) { LastCalForSituationThree(slice.row, slice.rows); },
  });
}

// Channel 0, whose window is 0 to 1.
void LrnBlockNode::FirstCalForSituationThree(const GprVariable& row, const GprVariable& rows) {
  StepVars vars = MakeStepVars();
  vars.len = rows * m_plan.width;
  // Channel 0 needs its right neighbour as well, so two channels come in before any calculation.
  // Nothing is stored in this pass, since no channel is finished yet.
  for (uint32_t lane = 0; lane < 2; ++lane) {
    vars.load_channel = lane;
    LoadTensorData(vars.load_channel, row, rows, lane);
    Wait(FLAG_REG_DATA_LOAD_PING_DONE);
  }
  const auto alpha = static_cast<int32_t>(m_plan.alpha_fixed);
  const auto beta = static_cast<int32_t>(m_plan.beta_code);
  using enum RowStep::Kind;
  // The scaled x(0) and x(1) are squared into row 2 lanes 0 and 1 and summed into RAM 1 lane 0. k
  // is added in this pass only: k + S stays in row 2 lane 3, where the next pass adds q(2) to it,
  // so each later S already contains k.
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
  // The save comes first because it reads RAM 1 lanes 1 and 2, which the steps below overwrite.
  // Lane 0 of RAM 0 is free by now: x(0) was converted in the first pass.
  GenSave(vars, row, rows, 0, 0, false);
  LoadTensorData(vars.load_channel, row, rows, 0);
  Wait(FLAG_REG_DATA_LOAD_PING_DONE);
  using enum RowStep::Kind;
  // Mask 11 adds q(2) in lane 2 to the k + S left in lane 3. The window only grows here, so
  // nothing is subtracted.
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
  // channel_base is a register that moves on by 6 with each pass of the loop, while k is fixed in
  // the generated body: channels 5 and 11 both come from k = 3 and use the same lanes.
  vars.load_channel.Rebind(channel_base + k);
  vars.store_channel = vars.load_channel - 2;
  vars.len = rows * m_plan.width;
  GenSave(vars, row, rows, 0, k & 1, false);
  LoadTensorData(vars.load_channel, row, rows, k & 1);
  Wait(FLAG_REG_DATA_LOAD_PING_DONE);
  const uint32_t square = (k - 1) % 3;
  using enum RowStep::Kind;
  // The old square is copied to RAM 1 lane 2 and subtracted before kMultiply writes the new one
  // over its place; in the other order the new square would be subtracted. For j = 5, q(5)
  // replaces q(2) in lane 2, and S becomes k + q(3) + q(4) + q(5), the scale of channel 4.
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
  // Lane 3 of row 0 never holds an x here, so the intermediate can go there while x(C - 1) still
  // waits in lane 0 or 1.
  GenSave(vars, row, rows, 0, 3, false);
  using enum RowStep::Kind;
  // The square that leaves is q(C - 3): for C = 8 that is q(5) in lane 2. The last two steps put
  // N(x) and beta * N(S) into RAM 0 lanes 2 and 3, where the savers look when is_last is set.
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

// ---- Local size 7 ----

// x(j) stands in RAM 0 lane j mod 4 and q(j) in its square place. RAM 1 lane 0 carries S, row 1
// lane 2 takes N(S), and lane 3 of a row takes what passes through.
Status LrnBlockNode::GenInstForChannelNormalSeven() {
  const uint32_t channels = m_plan.channels;
  return GenRowSliceLoop({
      .load_points = kLoadPointsSeven,
      .prologue_steps = std::min(channels - 3, kFullPrologueSteps),
      .loop_bodies = kMiddleBodiesSeven,
      .prologue =
          [this](const SliceVars& slice, uint32_t step) {
            if (step == 1) return FirstCalForSituationSeven(slice.row, slice.rows);
            SecondToForthCalForSituationSeven(slice.row, slice.rows, step);
          },
      .middle =
          [this](const SliceVars& slice, uint32_t k) {
            MiddleCalForSituationSeven(slice.row, slice.channel_base, slice.rows, k);
          },
      .epilogue =
          [this, channels](const SliceVars& slice) {
            for (uint32_t i = channels - 3; i < channels; ++i) {
              // With 6 channels or fewer the first of these passes has i = C - 3 of at most 3, and
              // LastCalForSituationSeven would index its tables with i - 4 below zero.
              if (channels > 6) {
                LastCalForSituationSeven(slice.row, slice.rows, i);
              } else {
                LastCalForChannellessThanSeven(slice.row, slice.rows, i);
              }
            }
          },
  });
}

// Channel 0, whose window is 0 to 3.
void LrnBlockNode::FirstCalForSituationSeven(const GprVariable& row, const GprVariable& rows) {
  StepVars vars = MakeStepVars();
  vars.len = rows * m_plan.width;
  for (uint32_t lane = 0; lane < kFirstSevenLoads; ++lane) {
    vars.load_channel = lane;
    LoadTensorData(vars.load_channel, row, rows, lane);
    Wait(FLAG_REG_DATA_LOAD_PING_DONE);
  }
  const auto alpha = static_cast<int32_t>(m_plan.alpha_fixed);
  const auto beta = static_cast<int32_t>(m_plan.beta_code);
  using enum RowStep::Kind;
  // Row 1 receives q(0) and q(1), row 2 receives q(2) and q(3). An addition pairs lanes of one
  // row, so each row is summed on its own into RAM 1 lanes 0 and 1 before the two sums are joined.
  // k is added here once and stays in S from then on.
  const RowStep steps[] = {
      {kMultiplyAdd, kRam0, kRam1, alpha, 0, true, 0, 0},
      {kMultiplyAdd, {}, {}, {}, {}, true, 1, 1},
      {kMultiplyAdd, {}, {}, {}, {}, true, 2, 2},
      {kMultiplyAdd, {}, {}, {}, {}, true, 3, 3},
      {kMultiply, kRam1, kWriteRow, {}, {}, false, 0, 0},
      {kMultiply, {}, {}, {}, {}, false, 5, 1},
      {kMultiply, {}, 2 * kWriteRow, {}, {}, false, 10, 0},
      {kMultiply, {}, {}, {}, {}, false, 15, 1},
      {kAdd, kReadRow, kRam1, {}, {}, true, 1, 0},
      {kAdd, 2 * kReadRow, kRam1, {}, {}, true, 1, 1},
      {kAdd, kRam1, kWriteRow, {}, {}, false, 1, 2},
      {kMultiplyAdd, kReadRow, kRam1, kUnitFixed12, m_plan.k_fixed, true, 2, 0, false, true},
      {kConvert, kRam1, kWriteRow, {}, {}, false, 0, 2, false, true},
      {kConvert, kRam0, kRam1, {}, {}, true, 0, 1},
      {kMultiplyAdd, kReadRow, kRam1, beta, 0, true, 2, 2, true},
  };
  GenRowSteps(vars, steps);
}

// Step n of 2 to 4: channel n + 2 comes in, n - 1 is finished and n - 2 goes out. The windows
// only grow.
void LrnBlockNode::SecondToForthCalForSituationSeven(const GprVariable& row,
                                                     const GprVariable& rows, uint32_t n) {
  StepVars vars = MakeStepVars();
  vars.len = rows * m_plan.width;
  vars.load_channel = n + 2;
  vars.store_channel = n - 2;
  // x(n - 2) is no longer needed, so its lane takes the intermediate result and then channel n +
  // 2: for n = 3, channel 5 goes to lane 1.
  GenSave(vars, row, rows, 0, n - 2, false);
  LoadTensorData(vars.load_channel, row, rows, n - 2);
  Wait(FLAG_REG_DATA_LOAD_PING_DONE);
  using enum RowStep::Kind;
  // S is copied to row 3 lane 3 to stand beside the new square. For n = 4 that square is q(6) in
  // lane 2, so mask 11 adds the two, and S then covers channels 0 to 6 for channel 3.
  const RowStep steps[] = {
      {kMultiplyAdd, kRam0, kRam1, static_cast<int32_t>(m_plan.alpha_fixed), 0, true, n - 2, 1},
      {kMultiply, kRam1, 3 * kWriteRow, {}, {}, false, 5, n - 2},
      {kCopy, {}, {}, {}, {}, false, 0, 3},
      {kAdd, 3 * kReadRow, kRam1, {}, {}, true, 4 * (n - 2) + 3, 0},
      {kConvert, kRam1, kWriteRow, {}, {}, false, 0, 2, false, true},
      {kConvert, kRam0, kRam1, {}, {}, true, n - 1, 1},
      {kMultiplyAdd, kReadRow, kRam1, static_cast<int32_t>(m_plan.beta_code), 0, true, 2, 2, true},
  };
  GenRowSteps(vars, steps);
}

// Channel j = channel_base + k + 2 comes in, j - 3 is finished and j - 4 goes out. The square of
// j takes the place of that of j - 7, which leaves the window.
void LrnBlockNode::MiddleCalForSituationSeven(const GprVariable& row,
                                              const GprVariable& channel_base,
                                              const GprVariable& rows, uint32_t k) {
  StepVars vars = MakeStepVars();
  vars.load_channel.Rebind(channel_base + (k + 2));
  vars.store_channel = vars.load_channel - 4;
  vars.len = rows * m_plan.width;
  const uint32_t x_lane = (k + 2) & 3;
  GenSave(vars, row, rows, 0, x_lane, false);
  LoadTensorData(vars.load_channel, row, rows, x_lane);
  Wait(FLAG_REG_DATA_LOAD_PING_DONE);
  // The first body, k = 1, loads channel 7, and (k - 1) % 7 = 0 leads to row 1 lane 0, where q(0)
  // stood.
  const uint32_t square_row = kSquareRow[(k - 1) % 7];
  const uint32_t square_lane = kSquareLane[(k - 1) % 7];
  using enum RowStep::Kind;
  // S without the old square goes to lane 3 of the square's own row, so that the kAdd finds both
  // operands in one row. The old square has to be read before kMultiply overwrites it. For channel
  // 7, S ends as k plus q(1) to q(7), the scale of channel 4, whose x is in lane 0.
  const RowStep steps[] = {
      {kMultiplyAdd, kRam0, kRam1, static_cast<int32_t>(m_plan.alpha_fixed), 0, true, x_lane, 1},
      {kCopy, square_row * kReadRow, {}, {}, {}, true, square_lane, 2},
      {kSubtract, kRam1, square_row * kWriteRow, {}, {}, false, 2, 3},
      {kMultiply, {}, square_row * kWriteRow, {}, {}, false, 5, square_lane},
      {kAdd, square_row * kReadRow, kRam1, {}, {}, true, 4 * square_lane + 3, 0},
      {kConvert, kRam1, kWriteRow, {}, {}, false, 0, 2, false, true},
      {kConvert, kRam0, kRam1, {}, {}, true, (k + 3) & 3, 1},
      {kMultiplyAdd, kReadRow, {}, static_cast<int32_t>(m_plan.beta_code), 0, true, 2, 2, true},
  };
  GenRowSteps(vars, steps);
}

// Channel i of the last three, after channel i - 1 goes out. Its window loses q(i - 4).
void LrnBlockNode::LastCalForSituationSeven(const GprVariable& row, const GprVariable& rows,
                                            uint32_t i) {
  StepVars vars = MakeStepVars();
  vars.len = rows * m_plan.width;
  // For C = 8 the calls with i = 5, 6 and 7 drop q(1), q(2) and q(3), found in row 1 lane 1, row 2
  // lane 0 and row 2 lane 1.
  const uint32_t square_row = kSquareRow[(i - 4) % 7];
  const uint32_t square_lane = kSquareLane[(i - 4) % 7];
  vars.store_channel = i - 1;
  // Lane 3 of row 0 may hold an x that is still to be finished, so the intermediate goes to lane 3
  // of the square's row, which the first step below overwrites anyway.
  GenSave(vars, row, rows, square_row, 3, false);
  using enum RowStep::Kind;
  const RowStep steps[] = {
      {kCopy, kRam1, square_row * kWriteRow, {}, {}, false, 0, 3},
      {kSubtract, square_row * kReadRow, kRam1, {}, {}, true, 12 + square_lane, 0},
      {kConvert, kRam1, kWriteRow, {}, {}, false, 0, 2, false, true},
      {kConvert, kRam0, kRam1, {}, {}, true, i & 3, 1},
      {kMultiplyAdd, kReadRow, {}, static_cast<int32_t>(m_plan.beta_code), 0, true, 2, 2, true},
  };
  GenRowSteps(vars, steps);
  // A channel is normally stored by the pass after it. The last one has no such pass and is stored
  // here.
  if (i != m_plan.channels - 1) return;
  vars.store_channel = i;
  GenSave(vars, row, rows, 0, 3, true);
}

// Channel i of the last three of 5 or 6. The windows of the channels up to 3 still reach channel 0,
// and each later one loses a square of row 1.
void LrnBlockNode::LastCalForChannellessThanSeven(const GprVariable& row, const GprVariable& rows,
                                                  uint32_t i) {
  StepVars vars = MakeStepVars();
  vars.len = rows * m_plan.width;
  vars.store_channel = i - 1;
  GenSave(vars, row, rows, 3, 3, false);
  using enum RowStep::Kind;
  // Up to channel 3 this conversion is all that is needed: the window still spans the whole layer,
  // so the beta * N(S) left in RAM 1 lane 2 by the channel before holds for this one too.
  GenRowStep(vars, {kConvert, kRam0, kRam1, {}, {}, true, i & 3, 1});
  if (i > 3) {
    // Mask i + 8 is 12 for channel 4 and 13 for channel 5: S in lane 3 less lane 0 or lane 1 of
    // row 1, which drops q(0) and then q(1).
    const RowStep steps[] = {
        {kCopy, kRam1, kWriteRow, {}, {}, false, 0, 3},
        {kSubtract, kReadRow, kRam1, {}, {}, true, i + 8, 0},
        {kConvert, kRam1, kWriteRow, {}, {}, false, 0, 2, false, true},
        {kMultiplyAdd, kReadRow, kRam1, static_cast<int32_t>(m_plan.beta_code), 0, true, 2, 2, true,
         false, /*des_first=*/true},
    };
    GenRowSteps(vars, steps);
  }
  if (i != m_plan.channels - 1) return;
  vars.store_channel = i;
  GenSave(vars, row, rows, 0, 3, true);
}

}  // namespace tarlen
