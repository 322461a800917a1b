/*
 * Generates the accelerator instructions for softmax, y = e^(x - max) / sum of e^(x - max), along
 * one of three paths. A vector over its channels is handled whole in the buffer; a tensor over its
 * width streams in blocks of rows under generated loops; a map with 2 to 15 channels is handled in
 * row slices, with each channel in a lane of its own. The buffer has two halves, and a pass reads
 * one while its result goes to the other, so much of the code tracks which half holds the current
 * values. The order is the same on each path: maximum, subtraction, exponent, sum, reciprocal,
 * product.
 */
#include "instblocknode/activation/softmax_block_node.h"

#include "instblocknode/framework/control.h"
#include "instblocknode/framework/vector_templates.h"

namespace tarlen {
namespace {

constexpr Status kTooLarge{0xB1001};
constexpr Status kBadShape{0xB1002};
constexpr Status kBadBond{0xB1003};
constexpr Status kBadAddressCount{0xB1005};
constexpr Status kBadAxis{0xB1006};
constexpr Status kShortOutput{0xB1007};
constexpr Status kShapeMismatch{0xB1008};
constexpr Status kNot32Bit{0xB1009};

constexpr int32_t kChannelAxis = 1;
constexpr int32_t kWidthAxis = 3;

// Fifteen channels and the accumulator together fill four groups of four lanes.
constexpr uint32_t kMaxSmallChannels = 15;
constexpr uint32_t kLanes = 4;
constexpr uint32_t kAccumulatorLane = 3;
constexpr uint32_t kOperandLane = 2;
// The two pairs name the same lanes in opposite order. The subtraction takes the operand first,
// which gives value minus maximum and not the reverse.
constexpr Mask4 kAccumulatorPair = PairMask(kAccumulatorLane, kOperandLane);
constexpr Mask4 kOperandPair = PairMask(kOperandLane, kAccumulatorLane);
constexpr uint32_t kFixedPointProduct = 1;  // the data mode of VV_EMUL

// The start value of the running maximum, -2147483647, so that the first slice's maximum replaces
// it unless it is no greater than this.
constexpr int32_t kLowestMax = -0x7FFFFFFF;
constexpr int32_t kReciprocalDividend = 1 << 24;  // 2^24 / x is 1 / x with 12 fractional bits

// The configuration that lets a load place each channel in lanes of its own.
constexpr uint32_t kLaneLoadDinWidth = 0x10000;
constexpr uint32_t kLaneLoadAlignBytes = 4096;
constexpr uint32_t kRamLines = 1024;

}  // namespace

// Channels fill the lanes first and then the groups, and the accumulator takes lane 3 of the last
// group. With 6 channels there are 6 / 4 + 1 = 2 groups: channel 5 sits in lane 1 of group 1, and
// the accumulator in lane 3 of that group. Lane 3 is free there for any count, because a count
// that fills a group opens another one.
SmallChannelPlan SmallChannelPlan::Make(uint32_t channels, uint32_t width, uint32_t align) {
  SmallChannelPlan plan;
  plan.groups = channels / kLanes + 1;
  // The groups share the points of a slice, and the width is rounded down to the alignment so that
  // the next slice starts at an aligned column. A width of 100 with slices of 48 gives 3 slices
  // and a rest of 4; a width of 96 gives 2 slices and a rest of 0, which means that the last slice
  // is full.
  plan.slice_width = kSlicePoints / plan.groups / align * align;
  plan.slice_count = CeilDiv(width, plan.slice_width);
  plan.slice_rest = width % plan.slice_width;
  const uint32_t align_lines = align / kUnitBytes;
  const uint32_t group_lines = kRamLines / plan.groups / align_lines * align_lines;
  for (uint32_t k = 0; k < channels; ++k)
    plan.slots.push_back({k % kLanes, k / kLanes * group_lines});
  plan.slots.push_back({kAccumulatorLane, channels / kLanes * group_lines});
  return plan;
}

// The checks come before the first pulse, so a node they reject emits nothing. The chosen path has
// checks of its own, which can still fail after the layer has been opened.
Status SoftmaxBlockNode::GenInstForBlock() {
  RETURN_IF_FAILED(RunCheck());
  if (m_op_node.m_output_addrs.size() != 1 || m_op_node.m_input_addrs.size() != 1)
    return LOG_FAILURE(kBadAddressCount, "the input/output number should be one.\n");

  Pulse(FLAG_REG_LAYRE_BEGIN);
  if (m_op_node.m_softmax.dim_trans) {
    const ScopedGpr label = TakeGpr();
    Control::SetSharedGpr(*this, label);
    RETURN_IF_FAILED(GenInstForSmallChannel());
  } else {
    // One load serves the whole layer here, since both paths below get the reciprocal by scalar
    // division. The small-channel path also needs the reciprocal table and loads its tables
    // itself.
    LoadTable(AddrKind::kExpTable);
    RETURN_IF_FAILED(m_op_node.m_softmax.axis == kChannelAxis ? GenInstForVector()
                                                              : GenInstForTensor());
  }
  Pulse(FLAG_REG_LAYER_END);
  SetDebugInfo();
  return kOk;
}

Status SoftmaxBlockNode::RunCheck() const {
  const OpNode& node = m_op_node;
  if (node.m_input_channel != node.m_output_channel ||
      node.m_input_height != node.m_output_height || node.m_input_width != node.m_output_width)
    return LOG_FAILURE(kShapeMismatch,
                       "The output dimensions of softmax should be consistent with input.");
  const int32_t axis = node.m_softmax.axis;
  // The channel axis skips the bond test here; the vector path tests its layout when it plans the
  // input lines.
  if (axis == kChannelAxis) return kOk;
  if (axis != kWidthAxis)
    return LOG_FAILURE(kBadAxis, "softmax with axis %d should be optimized.", axis);
  if (node.m_bond_type != BondType::kBond1)
    return LOG_FAILURE(kBadAxis, "softmax with axis %d should get tensor input.", axis);
  return kOk;
}

// The whole vector lies in the buffer at once. Five passes: maximum, subtraction, exponent, sum,
// and the product with the reciprocal of the sum on the way out.
Status SoftmaxBlockNode::GenInstForVector() {
  RETURN_IF_FAILED(Analyse());
  const uint32_t size = m_op_node.m_input_data_size;
  if (size > kIbdTotalPoints) return LOG_FAILURE(kTooLarge, "softmax input size exceeds!\n");
  const uint32_t align = m_op_node.m_align_bytes;
  if (m_op_node.m_output_mem_size < AlignedUnits(size * OutputElementBytes(), align) * kUnitBytes)
    return LOG_FAILURE(kShortOutput, "softmax doesn't have enough output memory!\n");
  const auto working_regs = GetRegs();

  GenOutputAddr(m_regs.store.addr, m_regs.store_carry);
  LoadVpuDoutRow(/*rest_units=*/0);
  RETURN_IF_FAILED(PlanInputLines({.bad_layout = kBadBond,
                                   .bad_bond_message = "bond type not supported for softmax.\n",
                                   .not_a_vector_message = "the map size of vector should be 1",
                                   .not_a_vector = kBadShape}));
  LoadVpuIbdRow(m_ibd_row_bytes);
  GenGprMoveInstImmU(m_regs.load.ram_addr, m_ping_pong);
  GenInputAddr(m_regs.load.ddr_low, m_regs.load.ddr_high);
  // Zeroed after the address has been generated, because GenInputAddr is given this register too.
  GenGprMoveInstImm(m_regs.load.ddr_high, 0);
  GenGprMoveInstImm(m_regs.load.ddr_offset, 0);
  GenDataLoadForBlock(size, /*delta=*/0);
  WaitForLoad();
  // From here the half just loaded is the one being read.
  SwapHalves();

  GenShiftedExp(size);

  auto sum_regs = TakeGprs<3>();
  auto& [slice_sum, sum, sum_carry] = sum_regs;
  GenGprMoveInstImm(sum, 0);
  GenGprMoveInstImm(sum_carry, 0);
  // The slice sums are added up in scalar registers. The flag is cleared before the vector sum and
  // awaited after it, so that the addition does not read slice_sum before the sum has arrived.
  ForEachSlice(size, [&](uint32_t slice) {
    ClearFlag(FLAG_REG_MOVE_DONE);
    GenVSumInst(slice_sum, m_regs.vec_len, m_regs.vec_src, slice);
    Wait(FLAG_REG_MOVE_DONE);
    GenSSAddInst(sum, sum_carry, sum, slice_sum);
  });
  slice_sum.Free();

  const auto [dividend, reciprocal, remainder] = TakeGprs<3>();
  GenGprMoveInstImm(dividend, kReciprocalDividend);
  // Both the sum and the quotient have 12 fractional bits. A sum of 2.0 is 8192, and 16777216 /
  // 8192 = 2048, which is 0.5.
  GenSSDivInst(reciprocal, remainder, dividend, sum);
  sum.Free();
  sum_carry.Free();
  // The product reuses the multiply-add pass as x * reciprocal + 0, so the addend left from the
  // subtraction of the maximum has to be cleared.
  GenGprMoveInstImm(m_regs.addend, 0);
  GenGprMoveInst(m_regs.factor, reciprocal);

  OpNode* consumer = FirstConsumer();
  // A report layer can take the result straight from the buffer, provided that it fits in one
  // slice and the consumer has no recurrent input. The product then stays in the buffer and no
  // store to DDR is generated. On the other paths the consumer's flag is set to false and the
  // result is stored.
  if (consumer && consumer->GetOpType() == OpType::kReportop && size <= kSlicePoints) {
    consumer->m_m2m_flag = !consumer->m_recurrent_input;
    if (consumer->m_m2m_flag) {
      GenInstForM2M({VectorOp::kMultiplyAdd}, size);
      WaitForPass();
      m_op_node.m_next_nodes.back()->SetM2MPingFlag(!m_ping_pong);
      return kOk;
    }
  } else if (consumer) {
    consumer->m_m2m_flag = false;
  }
  GenDataStoreForBlock({VectorOp::kMultiplyAdd}, size, /*report=*/true);
  Wait(FLAG_REG_DOUT_DONE, FLAG_REG_DOUT_DOUT_DONE);
  return kOk;
}

// e^(x - max): the maximum, slice by slice, keeps the exponents of the vector in range.
void SoftmaxBlockNode::GenShiftedExp(uint32_t size) {
  auto max_regs = TakeGprs<6>();
  auto& [slice_max, minus_max, carry, zero, greater, max] = max_regs;
  GenGprMoveInstImm(max, kLowestMax);
  GenGprMoveInstImm(zero, 0);
  InstructionBase* skip_update = nullptr;
  ForEachSlice(
      size,
      [&](uint32_t slice) {
        ClearFlag(FLAG_REG_MOVE_DONE);
        GenVMaxInst(slice_max, m_regs.vec_len, m_regs.vec_src, slice);
        Wait(FLAG_REG_MOVE_DONE);
        // The update is jumped over when the running maximum is already greater. With slice maxima
        // 5 and 3, the first slice sets max to 5 and the second leaves it alone; on equal values
        // the move runs and changes nothing.
        GenSSGtInst(greater, max, slice_max);
        skip_update = GenGotoConInst(greater);
        GenGprMoveInst(max, slice_max);
      },
      &skip_update);
  // The last slice has no successor for its jump to land on, so the jump lands on the negation
  // below.
  Land(skip_update);
  GenSSSubInst(minus_max, carry, zero, max, /*sign=*/true);
  slice_max.Free();
  zero.Free();
  greater.Free();
  max.Free();

  GenGprMoveInst(m_regs.addend, minus_max);
  GenGprMoveInstFloat(m_regs.factor, 1.0f);
  GenPass({VectorOp::kMultiplyAdd}, size);
  minus_max.Free();
  carry.Free();
  GenPass({VectorOp::kExp}, size);
}

// Runs `body` on each slice of `points` elements in the half being read, with the slice's length
// in the vector length register. A jump left in `pending` lands on the next slice's first
// instruction.
void SoftmaxBlockNode::ForEachSlice(uint32_t points, const std::function<void(uint32_t)>& body,
                                    InstructionBase** pending) {
  const uint32_t slices = CeilDiv(points, kSlicePoints);
  if (slices > 1) GenGprMoveInstImmU(m_regs.vec_len, kSlicePoints);
  for (uint32_t slice = 0; slice < slices; ++slice) {
    // The jump must land before the length is set. Otherwise a jump out of the slice before the
    // last would pass over that instruction, and the last slice would run with the full length.
    if (pending) Land(std::exchange(*pending, nullptr));
    if (slice + 1 == slices) GenGprMoveInstImmU(m_regs.vec_len, points - slice * kSlicePoints);
    body(slice);
  }
}

Status SoftmaxBlockNode::GenInstForSmallChannel() {
  const OpNode& node = m_op_node;
  const uint32_t channels = node.m_input_channel;
  // One channel would be paired with a channel that is not there.
  if (channels > kMaxSmallChannels || channels < 2)
    return LOG_FAILURE(kBadShape, "softmax limit :  2 <= channel <=%d, but real channel is %d\n",
                       kMaxSmallChannels, channels);
  // The lanes are stored as they are computed, in 32 bits.
  if (const OpNode* consumer = FirstConsumer();
      consumer && consumer->m_data_bit_mode != DataBitMode::k32Bit)
    return LOG_FAILURE(kNot32Bit, "softmax over few channels must feed a 32-bit layer.\n");
  const uint32_t align = node.m_align_bytes;
  const SmallChannelPlan plan = SmallChannelPlan::Make(channels, node.m_input_width, align);
  {
    auto [din_width, align_bytes, w_step] = Variables<3>();
    din_width = kLaneLoadDinWidth;
    align_bytes = kLaneLoadAlignBytes;
    w_step = 1;
    GenConfigSetInst(din_width, CONFIG_IBD_DIN_WIDTH);
    GenConfigSetInst(align_bytes, CONFIG_IBD_ALIGN_BYTES);
    GenConfigSetInst(w_step, CONFIG_IBD_W_STEP);
  }

  auto [input_base, output_base, output, output_carry, input, input_carry] = Variables<6>();
  // Without a batch the address is a constant and the carry register stays unwritten. With one,
  // the address depends on the current picture and is computed at run time.
  const auto gen_base = [this](GprVariable& addr, GprVariable& carry, bool batched,
                               uint32_t picture_bytes, uint32_t base) {
    const GprId low = addr;
    if (!batched) return GenGprMoveInstImmU(low, base), void();
    const GprId high = carry;
    GenBatchAddr(low, high, true, picture_bytes, base);
  };
  gen_base(output, output_carry, IsOutputBatched(), node.m_aligned_output_data_size, OutputAddr());
  gen_base(input, input_carry, IsInputBatched(), node.m_aligned_input_data_size, InputAddr());

  // Input and output share one pitch and one channel stride, because the shapes are equal and both
  // sides hold 32-bit points.
  const uint32_t row_pitch = AlignedUnits(kPointBytes * node.m_input_width, align) * kUnitBytes;
  const uint32_t channel_stride = row_pitch * node.m_input_height;
  // Both loops are unrolled: the calculation is emitted anew for each row and slice, so the
  // program grows with height times slice_count.
  for (uint32_t row = 0; row < static_cast<uint32_t>(node.m_input_height); ++row) {
    for (uint32_t slice = 0; slice < plan.slice_count; ++slice) {
      const uint32_t offset = kPointBytes * plan.slice_width * slice + row * row_pitch;
      input_base = input + offset;
      output_base = output + offset;
      // A rest of 0 means that the last slice is a full one, and it must not be given 0 columns.
      const bool last = slice + 1 == plan.slice_count && plan.slice_rest != 0;
      GenInstForModelCalc(plan, input_base, output_base, channel_stride,
                          last ? plan.slice_rest : plan.slice_width);
    }
  }
  return kOk;
}

// The channels of one row slice, each loaded into its lane. The maximum and the sum run through
// lanes 2 and 3 of the accumulator group, in one half after the other.
void SoftmaxBlockNode::GenInstForModelCalc(const SmallChannelPlan& plan, const GprVariable& input,
                                           const GprVariable& output, uint32_t channel_stride,
                                           uint32_t columns) {
  // The last slot is the accumulator's and not a channel's.
  const uint32_t channels = static_cast<uint32_t>(plan.slots.size()) - 1;
  const SmallChannelPlan::Slot& acc = plan.slots.back();
  auto [dummy, count, src, des, result_pong, load_des, load_addr, load_len] = Variables<8>();
  // This register changes its role on the way: zero for the high address word and offset of the
  // loads, the fixed-point one for the division, and the plain 1 that the stores take.
  dummy = 0;
  count = columns;
  load_len = kPointBytes * columns;

  for (uint32_t k = 0; k < channels; ++k) {
    load_des = plan.slots[k].offset * kLoadLineStep;
    load_addr = input + k * channel_stride;
    // The loads are issued back to back and the last one alone reports, so a single wait covers
    // them.
    GenDataLoadInst({load_des, load_len, load_addr, dummy, dummy},
                    {.mask_start = SliceLanes(plan.slots[k].lane),
                     .mask = kPointBytes,
                     .data_mode = VECTOR_512_MODE,
                     .report_flag = k + 1 == channels});
  }
  Wait(FLAG_REG_DATA_LOAD_PING_DONE);

  // Names the operands of the next template: group offsets in halves 0 or 1.
  const auto run = [&](uint32_t src_half, uint32_t src_offset, uint32_t des_half,
                       uint32_t des_offset) {
    src = src_offset * kVectorLineStep + src_half;
    des = des_offset * kLoadLineStep + des_half;
    return VectorRun{src, des, count, des_half == 1};
  };
  const auto lane = [&](uint32_t k) { return plan.slots[k].lane; };
  const auto group = [&](uint32_t k) { return plan.slots[k].offset; };
  // Valid for even k alone: k and k + 1 then share a group, and one source offset reaches both.
  const auto pair = [&](uint32_t k) { return PairMask(lane(k), lane(k + 1)); };

  // Folds the channels in `data_half` into lane 3 of the accumulator, which ends in `data_half`,
  // or in the other half for two channels.
  using PairOp = void (*)(const VectorRun&, Mask4, uint32_t);
  // With five channels, 0 and 1 fold into lane 3 of the other half, and 2 and 3 into lane 2 beside
  // it. The two lanes are combined into lane 3 of data_half. That value is copied back to the
  // other half, channel 4 is copied beside it, and they are combined again. Lane 2 is written in
  // the other half alone, so a channel that occupies lane 2 of the accumulator's group in
  // data_half survives.
  const auto reduce = [&](PairOp op, uint32_t data_half) {
    const uint32_t other = 1 - data_half;
    op(run(data_half, group(0), other, acc.offset), pair(0), kAccumulatorLane);
    bool in_other = true;
    for (uint32_t k = 2; k < channels; ++k) {
      // Both operands of a pair operation are read from the same half, so the partial result has
      // to return to the half where the next operand is put.
      if (!in_other) VNop(run(data_half, acc.offset, other, acc.offset), 3, kAccumulatorLane);
      if (k + 1 < channels) {
        op(run(data_half, group(k), other, acc.offset), pair(k), kOperandLane);
        ++k;
      } else {
        VNop(run(data_half, group(k), other, acc.offset), lane(k), kOperandLane);
      }
      op(run(other, acc.offset, data_half, acc.offset), kAccumulatorPair, kAccumulatorLane);
      in_other = false;
    }
  };

  reduce(VVGtm, 0);
  // The subtractions read the maximum from half 1. For two channels it is already there; for more,
  // the fold left it in half 0.
  if (channels > 2) VNop(run(0, acc.offset, 1, acc.offset), 3, kAccumulatorLane);
  for (uint32_t k = 0; k < channels; ++k) {
    VNop(run(0, group(k), 1, acc.offset), lane(k), kOperandLane);
    // The difference overwrites the channel's own lanes in half 0. The maximum in half 1 is
    // untouched and serves the next channel.
    VVESub(run(1, acc.offset, 0, group(k)), kOperandPair, lane(k), ESUB_LINEAR);
  }

  // Loaded anew for each slice, since the reciprocal table is loaded further down between the
  // exponents of one slice and those of the next.
  LoadTable(AddrKind::kExpTable);
  for (uint32_t k = 0; k < channels; ++k) {
    result_pong = 1;
    VectorRun exp = run(0, group(k), 1, group(k));
    exp.pong = &result_pong;
    VExp(exp, lane(k), lane(k));
  }

  reduce(VVEAdd, 1);
  // The exponents lie in half 1, so the fold ends there, except with two channels, where it stops
  // after one step in half 0.
  const uint32_t sum_half = channels == 2 ? 0 : 1;
  LoadTable(AddrKind::kReciprocalTable);
  dummy = static_cast<int32_t>(kFixedOne);
  result_pong = channels == 2 ? 1 : 0;
  VDiv(run(sum_half, acc.offset, 1 - sum_half, acc.offset), 3, kAccumulatorLane, dummy);
  // The products read the reciprocal from half 0. With two channels the division has moved it from
  // half 0 to half 1, so it is copied back.
  if (channels == 2) VNop(run(1, acc.offset, 0, acc.offset), 3, kAccumulatorLane);
  for (uint32_t k = 0; k < channels; ++k) {
    // The exponent is brought beside the reciprocal in half 0, and the product replaces it in half
    // 1, from which the stores read.
    VNop(run(1, group(k), 0, acc.offset), lane(k), kOperandLane);
    VVEMul(run(0, acc.offset, 1, group(k)), kOperandPair, lane(k), kFixedPointProduct);
  }

  GenChannelStores(plan, output, channel_stride, columns,
                   {.one = dummy, .src = src, .count = count});
}

// Each channel of the slice goes back to its plane, from the half that holds the products.
void SoftmaxBlockNode::GenChannelStores(const SmallChannelPlan& plan, const GprVariable& output,
                                        uint32_t channel_stride, uint32_t columns,
                                        const SliceStoreRegs& regs) {
  const uint32_t channels = static_cast<uint32_t>(plan.slots.size()) - 1;
  auto [store_addr, store_len, rest_units] = Variables<3>();
  const uint32_t row_bytes = kPointBytes * columns;
  regs.one = 1;
  store_len = AlignedUnits(row_bytes, m_op_node.m_align_bytes);
  // Set for each slice, because the last slice of a row may be narrower than the others.
  rest_units = RestUnits(row_bytes, m_op_node.m_align_bytes);
  GenConfigSetInst(rest_units, CONFIG_DOUT_REST_BYTE);
  for (uint32_t k = 0; k < channels; ++k) {
    store_addr = output + k * channel_stride;
    regs.src = plan.slots[k].offset * kVectorLineStep + 1;
    GenDataStoreInst({store_addr, store_len, regs.one, regs.count},
                     {.data_mode = VECTOR_512_MODE, .report_flag = k + 1 == channels});
    // The store is issued first, and this pass then feeds it the channel's lane. The wait that
    // follows keeps the address and source registers from being rewritten for the next channel
    // while the store is running.
    GenVNopInst(regs.count, regs.src, plan.slots[k].lane);
    Wait(FLAG_REG_DOUT_DONE);
  }
  Wait(FLAG_REG_DOUT_DOUT_DONE);
}

// Rows of the tensor stream through the buffer in blocks; a generated loop runs the full blocks,
// and within each a second one the rows. Every row goes through the unit and back for each step.
Status SoftmaxBlockNode::GenInstForTensor() {
  RETURN_IF_FAILED(Analyse());
  const OpNode& node = m_op_node;
  // The rows are reduced as 32-bit points straight from the load, so an input that needs
  // conversion is refused.
  if (m_quant.in_mode != IN_NO_QUANT) return kNot32Bit;
  const uint32_t width = node.m_input_width;
  // A row is handled by one vector instruction for each step, with no split into slices.
  if (width > kSlicePoints) return kTooLarge;
  const uint32_t out_row_bytes = node.m_output_width * OutputElementBytes();
  const uint32_t align = node.m_align_bytes;
  const uint32_t out_rows = node.m_output_height * node.m_output_channel;
  if (AlignedUnits(out_row_bytes, align) * kUnitBytes * out_rows > node.m_output_mem_size)
    return LOG_FAILURE(kShortOutput, "softmax doesn't have enough output memory!\n");

  TensorPlan plan{.groups = static_cast<uint32_t>(CeilDiv(width, kPointsPerRamLine))};
  // A block holds as many whole rows as the RAM has lines for. With 3 lines a row that is 1024 / 3
  // = 341 rows, so 1000 rows make 3 blocks of 341, 341 and 318.
  plan.block_rows = kRamLines / plan.groups;
  const uint32_t rows = node.m_input_channel * node.m_input_height;
  const uint32_t blocks = CeilDiv(rows, plan.block_rows);
  const uint32_t row_bytes = width * InputElementBytes();
  const uint32_t row_pitch = AlignedUnits(row_bytes, align) * kUnitBytes;
  plan.store_units = AlignedUnits(out_row_bytes, align);

  IBDParaTableItem ibd_row = VpuIbdRow(row_bytes, align);
  ibd_row.m_din_w_ram_offset = 1;
  // Rows start a fixed number of lines apart, the same step by which the row loop moves its RAM
  // line.
  ibd_row.m_din_h_ram_offset = plan.groups;
  LoadTable(AddrKind::kIbdRow, AddIbdRow(ibd_row));
  LoadVpuDoutRow(RestUnits(out_row_bytes, align));

  TensorRegs regs{Variables<9>()};
  auto& [src, store, offset, blocks_left, lines, dummy, more_blocks, des_ram, data_len] = regs.vars;
  const auto gen_base = [](GprVariable& addr, bool batched, uint32_t picture_bytes, uint32_t base) {
    if (!batched) return addr = base, void();
    addr = REG_FLX_LOOP_COUNT;
    addr *= picture_bytes;
    addr += base;
  };
  gen_base(src, IsInputBatched(), node.m_aligned_input_data_size, InputAddr());
  gen_base(store, IsOutputBatched(), node.m_aligned_output_data_size, OutputAddr());
  offset = 0;
  // The generated loop runs the blocks before the last, which may be shorter and has to report. A
  // single block leaves 0 here, and the loop body does not run.
  blocks_left = blocks - 1;
  lines = plan.block_rows;
  dummy = 0;
  data_len = lines;
  data_len *= row_pitch;

  Control::SetSharedGpr(*this, dummy);
  {
    Control loop(*this);
    loop.InitWhile();
    more_blocks.Rebind(blocks_left > 0);
    loop.BeginWhile(more_blocks);
    des_ram = 0;
    GenInstForOneColumn(plan, regs, /*last=*/false);
    // The block's code counts lines down and reuses data_len for the length of one row, so both
    // are restored before the next turn.
    lines = plan.block_rows;
    data_len = lines;
    data_len *= row_pitch;
    blocks_left -= 1;
    loop.EndWhile();
  }
  lines = rows - plan.block_rows * (blocks - 1);
  des_ram = 0;
  data_len = lines;
  data_len *= row_pitch;
  GenInstForOneColumn(plan, regs, /*last=*/true);
  return kOk;
}

// The column's rows come in at once, and the source moves past them.
void SoftmaxBlockNode::GenColumnLoad(const LoadRegs& load) {
  GenDataLoadInst(load, {.mask = kPointBytes,
                         .quant_mode = m_quant.in_mode,
                         .quant_delta = m_op_node.m_data_delta,
                         .report_flag = true});
  Wait(FLAG_REG_DATA_LOAD_PING_DONE);
  // The carry goes into the high word of the load address, which is the shared dummy register. It
  // must therefore be set again before it is used as a zero.
  GenSSAddInst(load.ddr_low, load.ddr_high, load.ddr_low, load.len);
}

// The reciprocal of the row's sum, for the products that follow.
void SoftmaxBlockNode::GenRowReciprocal(const GprVariable& count, const GprVariable& vec_src,
                                        GprVariable& reciprocal, GprId carry) {
  GprVariable sum(*this);
  ClearFlag(FLAG_REG_MOVE_DONE);
  GenVSumInst(sum, count, vec_src, 0);
  Wait(FLAG_REG_MOVE_DONE);
  // The register holds the dividend first and receives the quotient in its place. The remainder
  // goes to the carry register, whose old value is lost.
  reciprocal = kReciprocalDividend;
  GenSSDivInst(reciprocal, carry, reciprocal, sum);
}

void SoftmaxBlockNode::GenHalfSwap(GprId vec_src, GprId des_ram) {
  // The low bit selects the half, so flipping it in both registers makes the last destination the
  // next source. Two swaps within a row bring both back to where they began.
  GenSSXorInstImm(vec_src, vec_src, 1);
  GenSSXorInstImm(des_ram, des_ram, 1);
}

void SoftmaxBlockNode::GenInstForOneColumn(const TensorPlan& plan, TensorRegs& regs, bool last) {
  auto& [src, store, offset, blocks_left, lines, dummy, more_blocks, des_ram, data_len] = regs.vars;
  const uint32_t width = m_op_node.m_input_width;
  auto [more_lines, ram_line, minus_max, count, vec_src, m2m_units, store_units, height,
        store_width, reciprocal, factor] = Variables<11>();
  ram_line = 0;
  minus_max = 0;
  count = width;
  m2m_units = UsedUnits(kPointBytes * width);
  store_units = plan.store_units;
  height = 1;
  store_width = m_op_node.m_output_width;
  // The block load takes the high word of its address from the register that the loops' labels
  // set to 1, so that register goes back to the input's high word, 0, just before it.
  dummy = 0;

  const LoadRegs load{des_ram, data_len, src, dummy, offset};
  GenColumnLoad(load);
  // The block load needed the length of the whole block; the passes from buffer to buffer below
  // need that of one row.
  data_len = width;
  data_len *= kPointBytes;

  const StoreRegs m2m_store{store, m2m_units, height, store_width};
  const auto gen_row = [&](bool final_row) {
    vec_src = ram_line * kVectorLineStep;
    des_ram = ram_line * kLoadLineStep;
    // The block was loaded into half 0, so the row's first pass writes to half 1.
    des_ram += 1;

    GprVariable max(*this);
    ClearFlag(FLAG_REG_MOVE_DONE);
    GenVMaxInst(max, count, vec_src, 0);
    Wait(FLAG_REG_MOVE_DONE);
    minus_max = 0;
    GenSSSubInst(minus_max, dummy, minus_max, max, /*sign=*/true);

    // The store and the load that carry the result back into the buffer are issued before the
    // vector instruction that feeds them. This pass ends in half 1 and waits for the pong flag;
    // the exponent pass ends in half 0 and waits for the ping flag.
    GenM2MStore(m2m_store);
    GenM2MLoad(load, 0);
    factor = 1.0f;
    GenVSEmadInst(count, vec_src, minus_max, factor, 0, EMAD_M20_N12);
    Wait(FLAG_REG_DOUT_DONE);
    Wait(FLAG_REG_DATA_LOAD_PONG_DONE);
    GenHalfSwap(vec_src, des_ram);

    GenM2MStore(m2m_store);
    GenM2MLoad(load, 0);
    ClearFlag(FLAG_REG_MOVE_DONE);
    GenVExpInst(count, vec_src, 0, /*relu=*/true);
    Wait(FLAG_REG_MOVE_DONE);
    Wait(FLAG_REG_DOUT_DONE);
    Wait(FLAG_REG_DATA_LOAD_PING_DONE);
    GenHalfSwap(vec_src, des_ram);

    GenRowReciprocal(count, vec_src, reciprocal, dummy);

    GenDataStoreInst({store, store_units, height, store_width}, {.bond = 1,
                                                                 .quant_mode = m_quant.out_mode,
                                                                 .quant_delta = m_quant.out_delta,
                                                                 .data_mode = VECTOR_512_MODE,
                                                                 .report_flag = final_row});
    // The division left its remainder in this register, which now serves as the addend of the
    // product and has to be zero.
    dummy = 0.0f;
    factor = reciprocal;
    GenVSEmadInst(count, vec_src, dummy, factor, 0, EMAD_M20_N12);
    Wait(FLAG_REG_DOUT_DONE);
  };

  // The last row of the layer is stored apart, so that its store can report.
  if (last) lines -= 1;
  {
    Control loop(*this);
    loop.InitWhile();
    more_lines.Rebind(lines > 0);
    loop.BeginWhile(more_lines);
    gen_row(false);
    // The store register belongs to the caller's set, so the next block goes on writing where this
    // one stopped.
    store += plan.store_units * kUnitBytes;
    ram_line += plan.groups;
    lines -= 1;
    loop.EndWhile();
  }
  if (!last) return;
  gen_row(true);
  Wait(FLAG_REG_DOUT_DOUT_DONE);
}

}  // namespace tarlen
