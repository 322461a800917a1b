/*
 * Emits the accelerator instructions for a cross-channel LRN layer: GenInstForBlock plans the
 * layer, takes registers, loads the base addresses and picks a schedule by local size. For size 5,
 * height and width loops step over slices; each slice loads three channels, builds a running sum
 * in vector RAM, then stores one channel at a time while a newly loaded one takes its lane. The
 * arithmetic runs as steps that read one RAM bank and write the other through the output unit. The
 * C++ emits a loop body once and the accelerator repeats it, so whatever changes per pass lives in
 * a register. The methods share scratch registers g0 to g4 and two last-slice flags, which
 * GenDataLoad must set before anything else is emitted for a slice.
 */
#include "instblocknode/normalization/lrn_block_node.h"

#include <vector>

#include "global/log.h"
#include "instblocknode/framework/input_buffer.h"

namespace tarlen {
namespace {

constexpr int32_t kUnitFixed12 = 4096;    // 1.0 with 12 fraction bits
// In bank 0 the ring of squares fills lanes 0 and 1 of slot 1 and lanes 0 to 2 of slot 2, so lane
// 3 is free in both. An addition or subtraction takes both operands from one slot, which is why
// the sum is copied beside the square it meets.
constexpr uint32_t kWorkLane = 3;         // of a slot, for copies of the running sum
// Lanes 0 to 2 there hold x of three channels and must survive the round trip.
constexpr uint32_t kFifoLane = 3;         // of bank 0 slot 0, for the 32-bit round trip
// Lane numbers are fixed inside the instructions, so the loop may jump back only when both rings
// are at their start again: 15 is the least common multiple of 3 and 5. A change to either ring
// size changes this count.
constexpr uint32_t kUnrolledBodies = 15;  // x lanes repeat every 3 channels, ring places every 5
constexpr uint32_t kXRing = 3;
constexpr uint32_t kSquareRing = 5;

// A vector that fills only part of its last line still takes the whole line.
uint32_t RamLines(uint32_t points) { return CeilDiv(points, kPointsPerRamLine); }

// Slot s of a bank as a load, and as a vector instruction, addresses it.
uint32_t LoadAddr(uint32_t bank, uint32_t slot, uint32_t points) {
  // The slot stride depends on `points`, so all steps of a slice must pass the same vector length,
  // or a slot number would point at other data.
  return bank + kLoadLineStep * slot * RamLines(points);
}
uint32_t VectorAddr(uint32_t bank, uint32_t slot, uint32_t points) {
  return bank + kVectorLineStep * slot * RamLines(points);
}

// Too few channels for the window. Each count is reported under the name of the operation that
// stands for it.
Status RefuseChannels(uint32_t channels) {
  // Indexed by the count less one, so `channels` has to be 1 to 4.
  static constexpr const char* kOperations[] = {"GenInstForChannelOne", "GenInstForChannelTwo",
                                                "GenInstForChannelThree", "GenInstForChannelFour"};
  if (g_log_func)
    g_log_func(kOperations[channels - 1], __LINE__, LogLevel::kError,
               "ERROR: Not support channel = %u in LRN layer now!\n", channels);
  return kLrnUnsupported;
}

}  // namespace

Status LrnBlockNode::GenInstForBlock() {
  RETURN_IF_FAILED(PlanLrn(m_op_node, m_plan));
  AddIbdRow(VpuIbdRow(m_plan.width * m_plan.input_bytes, m_plan.align));
  AddDoutRow(
      PlaneDoutRow(m_op_node, m_plan.height, m_plan.width * m_plan.output_bytes, m_plan.align));

  auto gprs = TakeGprs<13>();
  // The status is checked once here, ahead of the first use of a register.
  RETURN_IF_FAILED(GetStatus());
  m_load_offset_reg = gprs[0];
  m_height_loop_reg = gprs[1];
  m_width_loop_reg = gprs[2];
  m_input_base_reg = gprs[3];
  m_input_addr_reg = gprs[4];
  m_output_base_reg = gprs[5];
  m_output_addr_reg = gprs[6];
  m_channel_loop_reg = gprs[7];
  // Eight named registers and five scratch ones make up the 13 taken above.
  for (uint32_t i = 0; i < m_g.size(); ++i) m_g[i] = gprs[8 + i];
  const auto [g0, g1] = std::array{m_g[0], m_g[1]};

  Pulse(FLAG_REG_LAYRE_BEGIN);
  SetDebugInfo();
  LoadTable(g0, g1, AddrKind::kDoutRow, 0);
  LoadTable(g0, g1, AddrKind::kIbdRow, 0);
  GenInputAddr(m_input_base_reg, g0);
  GenOutputAddr(m_output_base_reg, g0);

  const uint32_t channels = m_plan.channels;
  const uint32_t local_size = m_plan.local_size;
  // Tested before the local size is looked at. Three channels pass with size 3 but not with 5;
  // four pass with 5, which then takes the path of GenInstForChannelLessThanFive, but not with 7.
  if (channels <= 2 || (channels == 3 && local_size > 3) || (channels == 4 && local_size > 5))
    return RefuseChannels(channels);

  switch (local_size) {
    case 5:
      GenInstForChannelNormalFive();
      // Only the store of the last channel of the last slice is issued with its report flag, so
      // this one wait stands for the whole layer.
      Wait(FLAG_REG_DOUT_DOUT_DONE);
      break;
    case 3:
    case 7:
      // The schedule takes its own registers, but for the two base addresses.
      for (auto& gpr : gprs) {
        if (gpr != m_input_base_reg && gpr != m_output_base_reg) gpr.Free();
      }
      // From here m_g and the loop registers still hold the numbers of released registers, so a
      // row schedule must not use them.
      RETURN_IF_FAILED(local_size == 3 ? GenInstForChannelNormalThree()
                                       : GenInstForChannelNormalSeven());
      break;
    default:
      return LOG_FAILURE(kLrnUnsupported, "ERROR: LRN local size error, local size(%d).\n",
                         local_size);
  }
  Pulse(FLAG_REG_LAYER_END);
  return kOk;
}

void LrnBlockNode::SetDebugInfo() {
  DebugInfo& info = AddDebugInfo();
  // Output modes beyond 32 bits are recorded with width 0, which makes the row size below 0 as
  // well.
  const uint32_t width = m_plan.output_bit_mode <= DataBitMode::k32Bit ? m_plan.output_bytes : 0;
  info.m_data_width = static_cast<uint8_t>(width);
  info.m_result_w = m_plan.width;
  info.m_result_h = m_plan.height;
  info.m_result_c = m_plan.channels;
  info.m_report_flag = m_plan.reported;
  info.m_row_ddr_size =
      CeilAlign(m_plan.width * width, m_plan.reported ? kUnitBytes : m_plan.align);
  info.m_output_delta = m_plan.output_delta;
}

// ---- Vector steps ----

LrnBlockNode::VectorStep LrnBlockNode::Add(uint32_t src_slot, uint32_t a, uint32_t b,
                                           uint32_t des_slot, uint32_t des_lane,
                                           uint32_t bank) const {
  // The two lanes share one mask: lanes 3 and 0 give 4 * 3 + 0 = 12.
  return {VectorStep::kAdd, src_slot, static_cast<uint32_t>(PairMask(a, b).to_ulong()),
          des_slot,         des_lane, bank};
}

LrnBlockNode::VectorStep LrnBlockNode::Square(uint32_t src_slot, uint32_t a, uint32_t des_slot,
                                              uint32_t des_lane) const {
  // A square is a lane multiplied by itself, so lane 2 gives mask 4 * 2 + 2 = 10. The result bank
  // is fixed at 0, where the ring stands, so the source is in bank 1.
  return {VectorStep::kMultiply,
          src_slot,
          static_cast<uint32_t>(PairMask(a, a).to_ulong()),
          des_slot,
          des_lane,
          0};
}

LrnBlockNode::VectorStep LrnBlockNode::Copy(uint32_t src_slot, uint32_t lane, uint32_t des_slot,
                                            uint32_t des_lane, uint32_t bank) const {
  return {VectorStep::kCopy, src_slot, lane, des_slot, des_lane, bank};
}

LrnBlockNode::VectorStep LrnBlockNode::Convert(uint32_t src_slot, uint32_t lane, uint32_t des_slot,
                                               uint32_t des_lane, uint32_t bank, bool scale) const {
  // The conversion costs no arithmetic of its own: it is a copy whose result is quantised on its
  // way through the output unit.
  VectorStep step = Copy(src_slot, lane, des_slot, des_lane, bank);
  step.quant = OUT_LINEAR32_TO_NON32_M4_N7;
  step.delta = scale ? m_plan.scale_delta : m_plan.input_delta;
  return step;
}

LrnBlockNode::VectorStep LrnBlockNode::MultiplyAdd(uint32_t src_slot, uint32_t lane,
                                                   uint32_t des_slot, uint32_t des_lane,
                                                   uint32_t bank, int32_t addend, int32_t factor,
                                                   EmadDataMode mode) {
  // Filled by position, in the order of the struct's fields: the addend stands before the factor.
  return {VectorStep::kMultiplyAdd,
          src_slot,
          lane,
          des_slot,
          des_lane,
          bank,
          OUT_NO_QUANT,
          0,
          addend,
          factor,
          mode};
}

LrnBlockNode::VectorStep LrnBlockNode::ScaleX(uint32_t x_lane, uint32_t des_lane) const {
  // Scaling x before it is squared lets the square carry the whole alpha / n. The source is slot 0
  // of bank 0, where the channel loads put x.
  return MultiplyAdd(0, x_lane, 1, des_lane, 1, 0, static_cast<int32_t>(m_plan.alpha_fixed),
                     EMAD_A_N20_X_N12);
}

LrnBlockNode::VectorStep LrnBlockNode::AddK(uint32_t src_slot, uint32_t lane, uint32_t des_slot,
                                            uint32_t des_lane) const {
  // The factor is 4096 / 2^12 = 1, so the sum passes unchanged and only k is added.
  return MultiplyAdd(src_slot, lane, des_slot, des_lane, 0, m_plan.k_fixed, kUnitFixed12,
                     EMAD_M20_N12);
}

LrnBlockNode::VectorStep LrnBlockNode::Power(uint32_t src_slot, uint32_t lane, uint32_t des_slot,
                                             uint32_t des_lane) const {
  // The source must already be in the non-linear format, as Convert leaves it; there a product
  // with beta stands for raising to the power beta.
  return MultiplyAdd(src_slot, lane, des_slot, des_lane, 1, 0,
                     static_cast<int32_t>(m_plan.beta_code), EMAD_NON_LINEAR);
}

void LrnBlockNode::GenVectorStep(uint32_t n, const VectorStep& step) {
  const auto [g0, g1, g2, g3, g4] = m_g;
  // A multiply-add leaves the store's address register as it is.
  if (step.kind != VectorStep::kMultiplyAdd) GenGprMoveInstImmU(g0, 0);
  // The store and the load back are set up first, and the vector instruction that feeds them
  // follows. The transfer uses all five scratch registers, so the operands can be loaded only
  // after it.
  GenM2MTransfer(n, step.des_slot, step.des_lane, step.bank, step.quant, step.delta);

  GenGprMoveInstImmU(g0, n);
  GenGprMoveInstImmU(g1, VectorAddr(step.bank ^ 1, step.src_slot, n));
  // Both views of the mask are built, but each kind uses just one: a pair of lanes for add and
  // multiply, a single lane for the others.
  const Mask4 pair(step.mask);
  const Mask2 lane(step.mask);
  switch (step.kind) {
    case VectorStep::kAdd:
      GenVVEAddInst(g0, g1, pair);
      break;
    case VectorStep::kMultiply:
      GenVVEMulInst(g0, g1, /*data_mode=*/1, pair);
      break;
    case VectorStep::kCopy:
      GenVNopInst(g0, g1, lane);
      break;
    case VectorStep::kMultiplyAdd:
      GenGprMoveInstImm(g2, step.addend);
      GenGprMoveInstImm(g3, step.factor);
      GenVSEmadInst(g0, g1, g2, g3, lane, step.emad_mode);
      break;
  }
  // Waits for the store and for the load into the target bank, because the next step may read what
  // this one wrote. Bank 1 signals on the pong flag, bank 0 on the ping flag.
  Wait(FLAG_REG_DOUT_DONE, LoadDoneFlag(step.bank == 1));
}

void LrnBlockNode::GenM2MTransfer(uint32_t n, uint32_t des_slot, uint32_t des_lane, uint32_t bank,
                                  OutQuantizationMode quant, int32_t delta) {
  const auto [g0, g1, g2, g3, g4] = m_g;
  // The store sees the vector as one row of n points. g0 is deliberately not set here: it is the
  // store's address register.
  GenGprMoveInstImmU(g1, UsedUnits(kPointBytes * n));
  GenGprMoveInstImmU(g2, 1);
  GenGprMoveInstImmU(g3, n);
  GenM2MStore({g0, g1, g2, g3}, quant, delta);

  // The registers of the store are reused for the load, so these moves must stay behind
  // GenM2MStore.
  GenGprMoveInstImmU(g0, LoadAddr(bank, des_slot, n));
  GenGprMoveInstImmU(g1, kPointBytes * n);
  GenGprMoveInstImmU(g2, 0);
  GenGprMoveInstImmU(g3, 0);
  GenGprMoveInstImmU(g4, 0);
  GenM2MLoad({g0, g1, g2, g3, g4}, des_lane);
}

void LrnBlockNode::GenSubtract(uint32_t n, uint32_t src_slot, uint32_t a, uint32_t b,
                               uint32_t des_lane) {
  const auto [g0, g1] = std::array{m_g[0], m_g[1]};
  // Sets the padding through g0, so it has to come before the operands are put into registers.
  GenRestUnits();
  GenM2MTransfer(n, /*des_slot=*/0, des_lane, /*bank=*/1);
  GenGprMoveInstImmU(g0, n);
  GenGprMoveInstImmU(g1, VectorAddr(0, src_slot, n));
  GenVVESubInstDataMode(g0, g1, PairMask(a, b), ESUB_LINEAR);
  Wait(FLAG_REG_DOUT_DONE, FLAG_REG_DATA_LOAD_PONG_DONE);
}

void LrnBlockNode::GenOutput(uint32_t n, uint32_t power_lane, bool report) {
  // Either way the output address moves on by one channel, so calls must follow channel order, one
  // per channel. Both operands must be in bank 1 slot 1 in the non-linear format, where a
  // difference stands for a quotient.
  if (m_plan.Outputs32Bit()) return GenOutput32Bit(n, power_lane, report);
  GenNonLinearOutput(n, power_lane, report);
}

void LrnBlockNode::GenNonLinearOutput(uint32_t n, uint32_t power_lane, bool report) {
  const auto [g0, g1] = std::array{m_g[0], m_g[1]};
  GenRestUnits();
  // Issued before the subtraction whose result it stores. It also overwrites g0 to g3, so n and
  // the source address are set afterwards.
  GenOutputStore(/*quantised=*/true, report);
  GenGprMoveInstImmU(g0, n);
  GenGprMoveInstImmU(g1, VectorAddr(1, 1, n));
  GenVVESubInstDataMode(g0, g1, PairMask(1, power_lane), ESUB_NON_LINEAR);
  Wait(FLAG_REG_DOUT_DONE);
  // The padding goes back to 0 only after the wait, so that the store above still runs with its
  // own setting.
  GenConfig(CONFIG_DOUT_REST_BYTE, g0, 0);
}

void LrnBlockNode::GenOutput32Bit(uint32_t n, uint32_t power_lane, bool report) {
  const auto [g0, g1, g2, g3, g4] = m_g;
  // A slice of 100 points passes through as 200 bytes, treated as a single row whatever the
  // slice's shape.
  const uint32_t fifo_bytes = 2 * n;  // of 16-bit non-linear values
  const uint32_t fifo_units = AlignedUnits(fifo_bytes, m_plan.align);
  GenConfig(CONFIG_IBD_DIN_WIDTH, g0, fifo_bytes);
  GenConfig(CONFIG_IBD_ALIGN_BYTES, g0, fifo_units);
  GenConfig(CONFIG_DOUT_REST_BYTE, g0, RestUnits(fifo_bytes, m_plan.align));
  GenGprMoveInstImmU(g1, fifo_units);
  GenGprMoveInstImmU(g2, 1);
  GenGprMoveInstImmU(g3, n);
  GenDataStoreInst({g0, g1, g2, g3}, {.output_mode = OUT_M2M_FIFO_MODE,
                                      .quant_mode = OUT_NON32_M4_N7_TO_NONLINEAR16,
                                      .quant_delta = m_plan.output_shift,
                                      .data_mode = VECTOR_512_MODE});

  // Back into bank 0 beside x, converted to linear 32 bits on the way in.
  GenGprMoveInstImmU(g0, LoadAddr(0, 0, n));
  GenGprMoveInstImmU(g1, CeilAlign(fifo_bytes, m_plan.align));
  GenGprMoveInstImmU(g2, 0);
  GenGprMoveInstImmU(g3, 0);
  GenGprMoveInstImmU(g4, 0);
  GenDataLoadInst({g0, g1, g2, g3, g4}, {.in_mode = IN_M2M_FIFO_MODE,
                                         .mask_start = SliceLanes(kFifoLane),
                                         .mask = kPointBytes,
                                         .quant_mode = IN_NONLINEAR16_TO_LINEAR32,
                                         .data_mode = VECTOR_512_MODE,
                                         .report_flag = true});
  GenGprMoveInstImmU(g0, n);
  GenGprMoveInstImmU(g1, VectorAddr(1, 1, n));
  GenVVESubInstDataMode(g0, g1, PairMask(1, power_lane), ESUB_NON_LINEAR);
  // Both flags are needed: the second pass reads the lane this load fills, and the row settings
  // changed below are in use until it is done.
  Wait(FLAG_REG_DOUT_DONE, FLAG_REG_DATA_LOAD_PING_DONE);

  // The input buffer reads whole rows of the layer again.
  const uint32_t row_bytes = m_plan.width * m_plan.input_bytes;
  GenConfig(CONFIG_IBD_DIN_WIDTH, g0, row_bytes);
  GenConfig(CONFIG_IBD_ALIGN_BYTES, g0, AlignedUnits(row_bytes, m_plan.align));
  GenRestUnits();
  GenOutputStore(/*quantised=*/false, report);
  // A plain pass of the lane through the output unit, with no quantisation left to do.
  GenGprMoveInstImmU(g0, n);
  GenGprMoveInstImmU(g1, VectorAddr(0, 0, n));
  GenVNopInst(g0, g1, Mask2(kFifoLane));
  Wait(FLAG_REG_DOUT_DONE);
}

void LrnBlockNode::GenOutputStore(bool quantised, bool report) {
  const auto [g0, g1, g2, g3, g4] = m_g;
  const uint32_t width = SliceWidth();
  // The length counts units, not bytes: the units of one output row times the rows of the slice.
  GenGprMoveInstImmU(g1, m_plan.OutputRowBytes(width) / kUnitBytes * SliceRows());
  GenGprMoveInstImmU(g2, SliceRows());
  GenGprMoveInstImmU(g3, width);
  GenDataStoreInst({m_output_addr_reg, g1, g2, g3},
                   {.quant_mode = quantised ? m_plan.output_quant : OUT_NO_QUANT,
                    .quant_delta = quantised ? m_plan.output_shift : 0,
                    .data_mode = VECTOR_512_MODE,
                    .report_flag = report,
                    .upload_flag = m_plan.reported});
  // Moves on to the same slice of the next channel. g0 is a scratch operand here, so callers set
  // it again after this method.
  GenSSAddInstImmU(m_output_addr_reg, g0, m_output_addr_reg, m_plan.OutputPlaneBytes());
}

// The padding behind the last width slice of a row; slices before it are followed by more data.
void LrnBlockNode::GenRestUnits() {
  const uint32_t rest =
      m_is_last_width_slice ? RestUnits(m_plan.width * m_plan.output_bytes, m_plan.align) : 0;
  GenConfig(CONFIG_DOUT_REST_BYTE, m_g[0], rest);
}

// ---- Channel loads ----

uint32_t LrnBlockNode::SliceWidth() const {
  // GenDataLoad marks an unsliced row as the last width slice, so last_slice_width must then be
  // the whole width. The same goes for the height below.
  return m_is_last_width_slice ? m_plan.slices.last_slice_width : m_plan.slices.slice_width;
}

uint32_t LrnBlockNode::SliceRows() const {
  return m_is_last_height_slice ? m_plan.slices.last_slice_height : m_plan.slices.slice_height;
}

uint32_t LrnBlockNode::SliceInputBytes() const {
  // Each row is padded by itself: 3 rows of 10 points at 2 bytes, aligned to 16, take 3 * 32 = 96
  // bytes, not 60 rounded up.
  return SliceRows() * CeilAlign(m_plan.input_bytes * SliceWidth(), m_plan.align);
}

void LrnBlockNode::GenInputConfig() {
  const uint32_t row_bytes = m_plan.input_bytes * SliceWidth();
  GenConfig(CONFIG_IBD_ALIGN_BYTES, m_g[0], AlignedUnits(row_bytes, m_plan.align));
  GenConfig(CONFIG_IBD_DIN_WIDTH, m_g[0], row_bytes);
}

void LrnBlockNode::GenChannelLoad(uint32_t lane, bool report) {
  const auto [g0, g1, g2, g3, g4] = m_g;
  // Takes the RAM address, the byte count and a zero from g0, g1 and g2, which the caller sets.
  // `lane` says only where the data goes; which channel it is follows from the address register.
  GenDataLoadInst({g0, g1, m_input_addr_reg, g2, m_load_offset_reg},
                  {.mask_start = SliceLanes(lane),
                   .mask = kPointBytes,
                   .quant_mode = m_plan.input_quant,
                   .quant_delta = m_plan.data_delta,
                   .data_mode = VECTOR_512_MODE,
                   .report_flag = report});
  // Each load consumes one channel, so loads must be emitted in channel order.
  GenSSAddInstImmU(m_input_addr_reg, g0, m_input_addr_reg, m_plan.InputPlaneBytes());
}

void LrnBlockNode::GenDataLoad(bool last_height, bool last_width) {
  // These flags choose the slice size, the row padding and the final report for all that is
  // emitted until the next call, so they come before the first use of SliceWidth.
  m_is_last_height_slice = last_height;
  m_is_last_width_slice = last_width;
  GenInputConfig();
  GenGprMoveInstImmU(m_g[0], 0);
  GenGprMoveInstImmU(m_g[1], SliceInputBytes());
  GenGprMoveInstImmU(m_g[2], 0);
  // Only the third load reports, so the single wait below covers all three.
  for (uint32_t lane = 0; lane < kXRing; ++lane) GenChannelLoad(lane, lane == kXRing - 1);
  Wait(FLAG_REG_DATA_LOAD_PING_DONE);
}

// Its caller waits.
void LrnBlockNode::GenLoadOneChannel(uint32_t lane) {
  // Set again for each load, since a 32-bit output in between changes both row settings, and the
  // steps in between overwrite g0 to g2.
  GenInputConfig();
  GenGprMoveInstImmU(m_g[0], 0);
  GenGprMoveInstImmU(m_g[1], SliceInputBytes());
  GenGprMoveInstImmU(m_g[2], 0);
  GenChannelLoad(lane, /*report=*/true);
}

// ---- Local size 5 ----

// Each loop counts down from one less than its slices, with the decrement as its head; the last
// slice follows the loop.
void LrnBlockNode::GenInstForChannelNormalFive() {
  const LrnSlices& s = m_plan.slices;
  const GprId g0 = m_g[0];
  GenGprMoveInstImmU(m_load_offset_reg, 0);
  GenGprMoveInst(m_input_addr_reg, m_input_base_reg);
  GenGprMoveInst(m_output_addr_reg, m_output_base_reg);

  if (s.height_slice_num > 1) {
    // With 4 height slices the register starts at 3, the loop makes three passes, and the fourth
    // slice is emitted behind it with its own height. A single slice skips the loop.
    GenGprMoveInstImmU(m_height_loop_reg, s.height_slice_num - 1);
    const JumpTarget next_row_slice = Here();
    GenSSSubInstImm(m_height_loop_reg, g0, m_height_loop_reg, 1);
    if (s.width_sliced) GenWidthSliceLoop(/*last_height=*/false);
    GenDataLoad(false, true);
    GenInstForChannelNormalFiveBlock(s.last_slice_width * s.slice_height);

    // Leads from the last width slice to the next row slice. Unsliced, 10 points of 2 bytes
    // aligned to 16 over 4 rows give 32 * 4 = 128 bytes.
    const uint32_t input_step =
        CeilAlign(s.last_slice_width * m_plan.input_bytes, m_plan.align) * s.slice_height;
    GenSSAddInstImmU(m_input_base_reg, g0, m_input_base_reg, input_step);
    // The width loop adds to the offset, so it starts from 0 again for each row slice.
    GenGprMoveInstImmU(m_load_offset_reg, 0);
    // The channel loads have moved the address register through all channels, so it is set back to
    // the base.
    GenGprMoveInst(m_input_addr_reg, m_input_base_reg);
    const uint32_t output_step = m_plan.OutputRowBytes(s.last_slice_width) * s.slice_height;
    GenSSAddInstImmU(m_output_base_reg, g0, m_output_base_reg, output_step);
    GenGprMoveInst(m_output_addr_reg, m_output_base_reg);
    GenGotoConInst(m_height_loop_reg, next_row_slice);
  }

  if (s.width_sliced) GenWidthSliceLoop(/*last_height=*/true);
  GenDataLoad(true, true);
  GenInstForChannelNormalFiveBlock(s.last_slice_width * s.last_slice_height);
}

void LrnBlockNode::GenWidthSliceLoop(bool last_height) {
  const LrnSlices& s = m_plan.slices;
  const GprId g0 = m_g[0];
  // Needs at least two width slices: the counter is decremented before it is tested, so it must
  // not start at 0.
  GenGprMoveInstImmU(m_width_loop_reg, s.width_slice_num - 1);
  const JumpTarget next_width_slice = Here();
  GenSSSubInstImm(m_width_loop_reg, g0, m_width_loop_reg, 1);
  GenDataLoad(last_height, false);
  // The vector length has no row factor, so a width-sliced layer must have one row per height
  // slice.
  GenInstForChannelNormalFiveBlock(s.slice_width);

  // No alignment here, unlike the step between row slices: the next width slice follows directly
  // within the same row.
  const uint32_t input_step = m_plan.input_bytes * s.slice_width;
  GenSSAddInstImmU(m_input_base_reg, g0, m_input_base_reg, input_step);
  GenGprMoveInst(m_input_addr_reg, m_input_base_reg);
  GenSSAddInstImmU(m_load_offset_reg, g0, m_load_offset_reg, input_step % kUnitBytes);
  GenSSAddInstImmU(m_output_base_reg, g0, m_output_base_reg, m_plan.output_bytes * s.slice_width);
  GenGprMoveInst(m_output_addr_reg, m_output_base_reg);
  GenGotoConInst(m_width_loop_reg, next_width_slice);
}

// Bank 0 slot 0 holds x in lane c mod 3. The squares s_c, scaled by alpha / 5, stand in a ring of
// five places: 0 and 1 in slot 1, 2 to 4 in slot 2. Bank 1 slot 0 lane 0 holds the running sum S.
void LrnBlockNode::GenInstForChannelNormalFiveBlock(uint32_t n) {
  // After three scalings and three squares, s_0 + s_1 goes to bank 1, k is added on the way back
  // beside s_2, and the last addition leaves S = k + s_0 + s_1 + s_2. k is added this once and
  // stays in S, since only squares enter or leave later.
  const VectorStep prologue[] = {
      ScaleX(0, 0),
      ScaleX(1, 1),
      ScaleX(2, 2),
      Square(1, 0, 1, 0),
      Square(1, 1, 1, 1),
      Square(1, 2, 2, 0),
      Add(1, 0, 1, 0, 0, 1),
      AddK(0, 0, 2, kWorkLane),
      Add(2, kWorkLane, 0, 0, 0, 1),
  };
  for (const VectorStep& step : prologue) GenVectorStep(n, step);

  // The loop outputs channels 0 to C - 4, and loads each channel three ahead. It leaves when the
  // counter, decremented before each body, reaches 1.
  const GprId counter = m_channel_loop_reg;
  const auto decrement = [&] { GenSSSubInstImm(counter, m_g[0], counter, 1); };
  // Forward jumps whose target is not known yet; they are collected and resolved together behind
  // the loop.
  std::vector<InstructionBase*> exits;
  const auto exit_test = [&] {
    GenSSEqInstImmToFlag(FLAG_REG_CPL_00, counter, 1);
    exits.push_back(GenGotoConInstFlag(FLAG_REG_CPL_00, {}, true));
  };

  // For 6 channels the counter starts at 5 and is 4, 3 and 2 at the first three tests, so channels
  // 0, 1 and 2 are output; then it is 1 and the code leaves with channels 3 to 5 to go.
  GenGprMoveInstImmU(counter, m_plan.channels - 1);
  decrement();
  exit_test();
  GenGrowingWindow(n, 0, 3);
  decrement();
  exit_test();
  GenGrowingWindow(n, 1, 4);
  const JumpTarget loop_head = Here();
  decrement();
  // The first body is channel 2: x lane 2, and the square of channel 0 at place 0 is the first to
  // leave. Body 5 is channel 7, with x lane 1 and place 0 again, where channel 5 stands.
  for (uint32_t body = 0; body < kUnrolledBodies; ++body) {
    exit_test();
    GenFullWindow(n, (2 + body) % kXRing, body % kSquareRing, /*last=*/false);
    decrement();
  }
  // The head decrements again what this adds.
  GenSSEqInstImmToFlag(FLAG_REG_CPL_00, counter, 1);
  GenSSAddInstImm(counter, m_g[0], counter, 1);
  // Jumps back while channels remain. With 20 channels the 15 bodies output channels 2 to 16, the
  // counter is 1 and control falls through to where the exits land.
  GenGotoConInstFlag(FLAG_REG_CPL_00, loop_head, false);

  for (InstructionBase* exit : exits) Land(exit);
  GenGprMoveInstImmU(m_g[0], 0);

  // Worked out while emitting: only the code of the final slice gets a reporting store.
  const bool report = m_is_last_height_slice && m_is_last_width_slice;
  if (m_plan.channels == 4) return GenInstForChannelLessThanFive(n, report);
  GenInstForLastChannelFive(n, report);
}

// The window of channel c is c - 2 to c + 2, and the square of c - 2 at `ring` leaves it for that
// of c + 3. With `last` nothing is loaded, and S - s_(c-2) is left for the next channel.
void LrnBlockNode::GenFullWindow(uint32_t n, uint32_t x_lane, uint32_t ring, bool last) {
  // Places 0 and 1 are lanes 0 and 1 of slot 1; places 2, 3 and 4 are lanes 0, 1 and 2 of slot 2.
  const RingPlace place = ring <= 1 ? RingPlace{1, ring} : RingPlace{2, ring - 2};
  GenVectorStep(n, Copy(0, 0, place.slot, kWorkLane, 0));
  GenVectorStep(n, Convert(0, 0, 3, 0, 0, /*scale=*/true));
  // S was converted above with s_(c-2) still in it, as channel c needs. The reduced sum goes to
  // lane 1 until the new square joins it, or straight to lane 0, where the next channel looks for
  // S, when none will.
  GenSubtract(n, place.slot, kWorkLane, place.lane, last ? 0 : 1);
  GenVectorStep(n, Power(3, 0, 1, 0));
  GenVectorStep(n, Convert(0, x_lane, 1, 1, 1, /*scale=*/false));
  if (last) return GenOutput(n, 0, false);

  // Channel c + 3 has the same lane as c modulo 3 and overwrites it, so x of c must have been
  // converted before this load.
  GenLoadOneChannel(x_lane);
  Wait(FLAG_REG_DATA_LOAD_PING_DONE);
  GenOutput(n, 0, false);
  // Reuses the lane that held the power, so it must stay behind the output. The new square then
  // takes the place of s_(c-2), five channels earlier, which is already subtracted.
  GenVectorStep(n, ScaleX(x_lane, 0));
  GenVectorStep(n, Square(1, 0, place.slot, place.lane));
  GenVectorStep(n, Copy(0, 1, place.slot, kWorkLane, 0));
  GenVectorStep(n, Add(place.slot, kWorkLane, place.lane, 0, 0, 1));
}

// Channels 0 and 1, whose windows begin at channel 0: the square of c + 3 joins the `squares`
// already in the ring, at place `squares`.
void LrnBlockNode::GenGrowingWindow(uint32_t n, uint32_t x_lane, uint32_t squares) {
  // S is converted before the new square is added, so channel 0 uses squares 0 to 2 and channel 1
  // uses 0 to 3. No square leaves yet.
  GenVectorStep(n, Convert(0, 0, 3, 0, 0, /*scale=*/true));
  GenVectorStep(n, Power(3, 0, 1, 0));
  GenVectorStep(n, Convert(0, x_lane, 1, 1, 1, /*scale=*/false));
  GenLoadOneChannel(x_lane);
  Wait(FLAG_REG_DATA_LOAD_PING_DONE);
  GenOutput(n, 0, false);
  GenVectorStep(n, ScaleX(x_lane, 0));
  // With 3 squares present the new one goes to lane 1 of slot 2, with 4 to lane 2, which completes
  // the ring.
  GenVectorStep(n, Square(1, 0, 2, squares - 2));
  GenVectorStep(n, Copy(0, 0, 2, kWorkLane, 0));
  GenVectorStep(n, Add(2, kWorkLane, squares - 2, 0, 0, 1));
}

// The last two channels, with `xs` channels left to output: nothing is loaded, and before the
// last but one the square at `ring` leaves the window.
void LrnBlockNode::GenShrinkingWindow(uint32_t n, uint32_t x_lane, uint32_t ring, uint32_t xs,
                                      bool report) {
  const RingPlace place = ring <= 1 ? RingPlace{1, ring} : RingPlace{2, ring - 2};
  if (xs == 2) GenVectorStep(n, Copy(0, 0, place.slot, kWorkLane, 0));
  GenVectorStep(n, Convert(0, 0, 3, 0, 0, /*scale=*/true));
  // Comes after the conversion, so the removal counts for the last channel and not for this one.
  // With one channel left nothing follows, and `ring` is not used.
  if (xs == 2) GenSubtract(n, place.slot, kWorkLane, place.lane, 0);
  GenVectorStep(n, Power(3, 0, 1, 0));
  GenVectorStep(n, Convert(0, x_lane, 1, 1, 1, /*scale=*/false));
  GenOutput(n, 0, xs == 1 && report);
}

// Channels C - 3 to C - 1. Channel C - 3 has x lane (C - 3) mod 3 and ring place C mod 5.
void LrnBlockNode::GenInstForLastChannelFive(uint32_t n, bool report) {
  // For 20 channels: channel 17 has x lane 2 and drops the square of 15 at place 0, channel 18 has
  // lane 0 and drops 16 at place 1, and channel 19 has lane 1.
  const uint32_t x_lane = (m_plan.channels - 3) % kXRing;
  const uint32_t ring = m_plan.channels % kSquareRing;
  GenFullWindow(n, x_lane, ring, /*last=*/true);
  GenShrinkingWindow(n, (x_lane + 1) % kXRing, (ring + 1) % kSquareRing, 2, false);
  GenShrinkingWindow(n, (x_lane + 2) % kXRing, (ring + 2) % kSquareRing, 1, report);
}

// Four channels: the loop has output channel 0 and loaded channel 3 into lane 0. Channels 1 and 2
// share the window 0 to 3, and channel 3 has 1 to 3.
void LrnBlockNode::GenInstForChannelLessThanFive(uint32_t n, bool report) {
  // Lanes 2 and 3 of slot 1 are free, as the ring uses only 0 and 1 there. The plain copy of S is
  // kept in lane 2 for the subtraction further down.
  GenVectorStep(n, Copy(0, 0, 1, 2, 0));
  GenVectorStep(n, Convert(0, 0, 1, 3, 0, /*scale=*/true));
  GenVectorStep(n, Power(1, 3, 1, 2));
  GenVectorStep(n, Convert(0, 1, 1, 1, 1, /*scale=*/false));
  GenOutput(n, 2, false);
  // Only x is replaced; the power in lane 2 is still valid for this channel.
  GenVectorStep(n, Convert(0, 2, 1, 1, 1, /*scale=*/false));
  GenOutput(n, 2, false);

  // Takes s_0 out of the kept sum, which leaves k and the squares of channels 1 to 3. The power
  // and x are then worked out anew, with x from lane 0, where channel 3 was loaded.
  GenSubtract(n, 1, 2, 0, 0);
  GenVectorStep(n, Convert(0, 0, 1, 3, 0, /*scale=*/true));
  GenVectorStep(n, Power(1, 3, 1, 2));
  GenVectorStep(n, Convert(0, 0, 1, 1, 1, /*scale=*/false));
  GenOutput(n, 2, report);
}

}  // namespace tarlen
