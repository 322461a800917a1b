#include "instblocknode/framework/vector_block_node.h"

#include <algorithm>

#include "instblocknode/framework/debond.h"

namespace tarlen {
namespace {

constexpr uint32_t kPairDistance = 2;
constexpr uint32_t kLookupRange = 4;
constexpr uint32_t kFixedPointProduct = 1;  // the data mode of VV_EMUL

constexpr char kDoesNotFit[] = "mask_start = %d while load to %d columns.\n";

uint32_t SlicesFor(const VectorOp& op) { return op.IsPair() ? kPairDistance : kSliceCount; }

}  // namespace

std::array<ScopedGpr, 15> VectorBlockNode::GetRegs() {
  auto gprs = TakeGprs<15>();
  m_regs = {.load = {gprs[0], gprs[1], gprs[2], gprs[3], gprs[4]},
            .store = {gprs[5], gprs[7], gprs[8], gprs[9]},
            .store_carry = gprs[6],
            .config = gprs[10],
            .vec_len = gprs[11],
            .addend = gprs[12],
            .factor = gprs[13],
            .vec_src = gprs[14]};
  return gprs;
}

Status VectorBlockNode::GenRowPipeline(const InputRules& rules, const VectorOp& last_op,
                                       const GenPasses& gen_passes) {
  uint32_t last_rows = m_op_node.m_output_channel * m_op_node.m_output_height;
  if (m_op_node.m_m2m_flag) {
    TakeInputFromBuffer();
  } else {
    if (PointsOf(1) > rules.block_points)
      return LOG_FAILURE(rules.too_wide, "%s", rules.too_wide_message);
    RETURN_IF_FAILED(PlanInputLines(rules));
    const RowBlocks blocks = CutRows(rules.block_points);
    GenBlocksBeforeLast(blocks, last_op, gen_passes);
    last_rows = blocks.last_rows;
  }
  if (gen_passes) gen_passes(last_rows);
  return GenLastBlock(last_op, last_rows);
}

// Ends with the last block in the half being read.
void VectorBlockNode::GenBlocksBeforeLast(const RowBlocks& blocks, const VectorOp& last_op,
                                          const GenPasses& gen_passes) {
  GenLoadSetUp();
  GenDataLoadForBlock(blocks.rows, m_in_delta);
  WaitForLoad();
  SwapHalves();

  for (uint32_t next = 1; next < blocks.count; ++next) {
    if (gen_passes) gen_passes(blocks.rows);
    GenDataStoreForBlock(last_op, blocks.rows, /*report=*/false);
    GenNextLoad(blocks.RowsOf(next));
    if (last_op.IsPair()) {
      WaitForPass();
    } else {
      WaitForLoad();
      Wait(FLAG_REG_DOUT_DONE);
    }
    SwapHalves();
  }
}

Status VectorBlockNode::GenLastBlock(const VectorOp& op, uint32_t rows) {
  BondType bond = BondType::kBond0;
  if (m_op_node.m_input_data_size <= kSlicePoints && !m_next_block_nodes.empty())
    RETURN_IF_FAILED(LastNextBlockNode()->IsM2M(bond));

  const NodeList& consumers = m_op_node.m_next_nodes;
  if (consumers.empty() || !consumers.back()->m_m2m_flag) {
    GenDataStoreForBlock(op, rows, /*report=*/true);
    Wait(FLAG_REG_DOUT_DONE, FLAG_REG_DOUT_DOUT_DONE);
    return kOk;
  }

  if (bond == BondType::kBond0)
    GenInstForM2M(op, rows);
  else
    GenInstForConvM2M(op, rows);
  WaitForPass();
  consumers.back()->SetM2MPingFlag(!m_ping_pong);
  return kOk;
}

Status VectorBlockNode::PlanInputLines(const InputRules& rules) {
  const uint32_t align = m_op_node.m_align_bytes;
  switch (m_op_node.m_bond_type) {
    case BondType::kBond0:
      if (m_op_node.m_input_height * m_op_node.m_input_width != 1)
        return LOG_FAILURE(rules.not_a_vector.value_or(rules.bad_layout), "%s",
                           rules.not_a_vector_message);
      m_ibd_row_bytes = m_op_node.m_input_data_size * rules.vector_element_bytes;
      m_input = LineWalker(align, align);
      return kOk;
    case BondType::kBond1:
      m_ibd_row_bytes = m_op_node.m_input_width * InputElementBytes();
      m_input = LineWalker(m_ibd_row_bytes, CeilAlign(m_ibd_row_bytes, align));
      return kOk;
    default:
      return LOG_FAILURE(rules.bad_layout, "%s", rules.bad_bond_message);
  }
}

RowBlocks VectorBlockNode::CutRows(uint32_t block_points) const {
  return RowBlocks::Cut(m_op_node.m_output_channel * m_op_node.m_output_height,
                        m_op_node.m_output_width, block_points);
}

void VectorBlockNode::TakeInputFromBuffer() {
  if (m_op_node.m_bond_type == BondType::kBond4) {
    GenInstForDebond(*this, m_op_node, {m_regs.load, m_regs.store, m_regs.vec_len, m_regs.vec_src});
    m_op_node.SetM2MPingFlag(!m_op_node.GetM2MPingFlag());
    m_op_node.m_bond_type = BondType::kBond1;
  }
  m_ping_pong = !m_op_node.GetM2MPingFlag();
  SwapHalves();
}

void VectorBlockNode::SwapHalves() {
  GenGprMoveInstImmU(m_regs.vec_src, m_ping_pong);
  m_ping_pong = !m_ping_pong;
  GenGprMoveInstImmU(m_regs.load.ram_addr, m_ping_pong);
}

void VectorBlockNode::GenLoadSetUp() {
  GenInputAddr(m_regs.load.ddr_low, m_regs.load.ddr_high);
  ResetLoadRegs();
  LoadVpuIbdRow(m_ibd_row_bytes);
}

void VectorBlockNode::ResetLoadRegs() {
  GenGprMoveInstImm(m_regs.load.ddr_high, 0);
  GenGprMoveInstImm(m_regs.load.ddr_offset, 0);
  GenGprMoveInstImmU(m_regs.load.ram_addr, m_ping_pong);
}

void VectorBlockNode::GenNextLoad(uint32_t rows) { GenDataLoadForBlock(rows, m_in_delta); }

void VectorBlockNode::GenDataLoadForBlock(uint32_t rows, int32_t delta, uint32_t first_slice,
                                          bool report) {
  GenLineLoads(m_input, m_regs.load, rows, InputElementBytes(), first_slice,
               {.quant_mode = m_quant.in_mode, .quant_delta = delta, .report_flag = report});
}

void VectorBlockNode::GenLineLoads(LineWalker& lines, const LoadRegs& regs, uint32_t rows,
                                   uint32_t element_bytes, uint32_t first_slice,
                                   LoadOptions options, bool next_starts_afresh) {
  const uint32_t slices = CeilDiv(PointsOf(rows), kSlicePoints);
  if (first_slice + slices > kSliceCount)
    return Fail(LOG_FAILURE(kBlockExceedsBuffer, kDoesNotFit, first_slice * kPointBytes, slices));
  if (lines.GetLineBytes() == 0)
    return Fail(LOG_FAILURE(kEmptyInputLine, "bytes_per_line == 0.\n"));

  const bool report = options.report_flag;
  options.mask = kPointBytes;
  options.data_mode = VECTOR_512_MODE;
  for (uint32_t slice = 0; slice < slices; ++slice) {
    const uint32_t points = std::min(PointsOf(rows) - slice * kSlicePoints, kSlicePoints);
    const LineWalker::Load load = lines.Advance(points * element_bytes);
    GenGprMoveInstImmU(regs.len, load.len);
    options.mask_start = SliceLanes(first_slice + slice);
    options.report_flag = report && slice + 1 == slices;
    GenDataLoadInst(regs, options);
    GenSSAddInstImmU(regs.ddr_low, regs.ddr_high, regs.ddr_low, load.addr_step);
    const bool last = slice + 1 == slices;
    GenGprMoveInstImmU(regs.ddr_offset, last && next_starts_afresh ? 1 : load.next_offset);
  }
}

void VectorBlockNode::GenPass(const VectorOp& op, uint32_t rows) {
  GenInstForM2M(op, rows);
  WaitForPass();
  SwapHalves();
}

void VectorBlockNode::GenInstForM2M(const VectorOp& op, uint32_t rows, uint32_t src_slice,
                                    uint32_t des_slice) {
  uint32_t points = PointsOf(rows);
  if (!CheckFits(points, src_slice, SlicesFor(op)) || !CheckFits(points, des_slice, kSliceCount))
    return;
  const auto gen_slice_lengths = [this](uint32_t slice_points) {
    GenGprMoveInstImmU(m_regs.load.len, slice_points * kPointBytes);
    GenGprMoveInstImmU(m_regs.vec_len, slice_points);
  };

  // The lengths of the full slices stand before the store, but behind it for a pair.
  GenStoreShape(UsedUnits(points * kPointBytes), 1, points);
  if (points > kSlicePoints && !op.IsPair()) gen_slice_lengths(kSlicePoints);
  GenM2MStore(m_regs.store);
  if (points > kSlicePoints && op.IsPair()) gen_slice_lengths(kSlicePoints);

  for (; points > kSlicePoints; points -= kSlicePoints) {
    GenM2MLoad(m_regs.load, des_slice++, /*report=*/false);
    GenAwaitedVector(op, src_slice++);
  }
  gen_slice_lengths(points);
  GenM2MLoad(m_regs.load, des_slice);
  GenInstForVector(op, src_slice);
}

bool VectorBlockNode::StoresVector(const VectorOp& /*op*/) {
  return CheckNextBondType(m_op_node, BondType::kBond0);
}

void VectorBlockNode::GenDataStoreForBlock(const VectorOp& op, uint32_t rows, bool report) {
  uint32_t points = PointsOf(rows);
  if (!CheckFits(points, 0, SlicesFor(op))) return;

  // A vector is padded once, at its end.
  const bool as_vector = StoresVector(op);
  const uint32_t width = as_vector ? points : PointsOf(1);
  const uint32_t row_bytes = width * OutputElementBytes();
  const uint32_t units = AlignedUnits(row_bytes, m_op_node.m_align_bytes) * (as_vector ? 1 : rows);
  GenConfig(CONFIG_DOUT_REST_BYTE, m_regs.config, RestUnits(row_bytes, m_op_node.m_align_bytes));
  GenStoreShape(units, as_vector ? m_op_node.m_output_height : rows, width);

  if (points > kSlicePoints && !op.IsPair()) GenGprMoveInstImmU(m_regs.vec_len, kSlicePoints);
  GenDataStoreInst(m_regs.store, {.bond = !as_vector,
                                  .quant_mode = m_quant.out_mode,
                                  .quant_delta = m_quant.out_delta,
                                  .data_mode = VECTOR_512_MODE,
                                  .report_flag = report,
                                  .upload_flag = m_op_node.IsReported() && !op.IsPair()});
  if (points > kSlicePoints && op.IsPair()) GenGprMoveInstImmU(m_regs.vec_len, kSlicePoints);

  uint32_t slice = 0;
  for (; points > kSlicePoints; points -= kSlicePoints) GenAwaitedVector(op, slice++);
  GenGprMoveInstImmU(m_regs.vec_len, points);
  GenInstForVector(op, slice);
  GenSSAddInstImmU(m_regs.store.addr, m_regs.store_carry, m_regs.store.addr, units * kUnitBytes,
                   /*sign=*/true);
}

void VectorBlockNode::GenInstForConvM2M(const VectorOp& op, uint32_t rows) {
  const uint32_t width = m_op_node.m_output_width;
  SetConvLoadParam();
  GenStoreShape(UsedUnits(width * OutputElementBytes()) * rows, rows, width);
  GenDataStoreInst(m_regs.store, {.bond = 1,
                                  .output_mode = OUT_M2M_FIFO_MODE,
                                  .quant_mode = m_quant.out_mode,
                                  .quant_delta = m_quant.out_delta,
                                  .data_mode = VECTOR_512_MODE});
  GenConsumerLoads(m_regs.load, m_op_node.m_output_channel, /*last=*/true);
  GenGprMoveInstImmU(m_regs.vec_len, m_op_node.m_input_data_size);
  GenInstForVector(op, 0);
}

bool VectorBlockNode::CheckFits(uint32_t points, uint32_t first_slice, uint32_t slices) {
  const uint32_t needed = CeilDiv(points, kSlicePoints);
  if (first_slice + needed <= slices) return true;
  Fail(LOG_FAILURE(kBlockExceedsBuffer, kDoesNotFit, first_slice, needed));
  return false;
}

void VectorBlockNode::GenStoreShape(uint32_t units, uint32_t height, uint32_t width) {
  GenGprMoveInstImmU(m_regs.store.len, units);
  GenGprMoveInstImmU(m_regs.store.height, height);
  GenGprMoveInstImmU(m_regs.store.width, width);
}

void VectorBlockNode::GenAwaitedVector(const VectorOp& op, uint32_t slice) {
  ClearFlag(FLAG_REG_MOVE_DONE);
  GenInstForVector(op, slice);
  Wait(FLAG_REG_MOVE_DONE);
}

void VectorBlockNode::GenInstForVector(const VectorOp& op, uint32_t slice) {
  const GprId len = m_regs.vec_len;
  const GprId src = m_regs.vec_src;
  const Mask4 pair = PairMask(slice, slice + kPairDistance);
  switch (op.kind) {
    case VectorOp::kNop:
      GenVNopInst(len, src, slice);
      break;
    case VectorOp::kMultiplyAdd:
      GenVSEmadInst(len, src, m_regs.addend, m_regs.factor, slice, EMAD_M20_N12);
      break;
    case VectorOp::kExp:
      GenVExpInst(len, src, slice);
      break;
    case VectorOp::kLog:
      GenVLogInst(len, src, slice);
      break;
    case VectorOp::kRelu:
      GenVReluInstImm(len, src, slice, op.relu_slope);
      break;
    case VectorOp::kTanh:
      GenLookup(slice, -kFixedOne);
      break;
    case VectorOp::kSigmoid:
      GenLookup(slice, 0);
      break;
    case VectorOp::kPairMin:
      GenVVLtmInst(len, src, pair, op.relu);
      break;
    case VectorOp::kPairMax:
      GenVVGtmInst(len, src, pair, op.relu);
      break;
    case VectorOp::kPairProduct:
      GenVVEMulInst(len, src, kFixedPointProduct, pair, op.relu);
      break;
    case VectorOp::kPairSum:
      GenVVEAddInst(len, src, pair, op.relu);
      break;
  }
}

void VectorBlockNode::GenLookup(uint32_t slice, int32_t lower_bound) {
  const auto [upper, lower] = TakeGprs<2>();
  GenGprMoveInstImm(upper, kFixedOne);
  GenGprMoveInstImm(lower, lower_bound);
  GenVLutInst(m_regs.vec_len, m_regs.vec_src, slice, upper, lower, kLookupRange);
}

void VectorBlockNode::SetDebugInfo() {
  const bool as_vector = CheckNextBondType(m_op_node, BondType::kBond0);
  const bool handed_over = FirstConsumer() && FirstConsumer()->m_m2m_flag;
  DebugInfo& info = AddDebugInfo();
  info.m_data_width = OutputElementBytes();
  info.m_result_w = as_vector ? m_op_node.m_output_channel : m_op_node.m_output_width;
  info.m_result_h = m_op_node.m_output_height;
  info.m_result_c = as_vector ? m_op_node.m_output_width : m_op_node.m_output_channel;
  info.m_m2m_flag = handed_over;
  info.m_row_ddr_size = CeilAlign(info.m_result_w * info.m_data_width,
                                  handed_over ? kUnitBytes : m_op_node.m_align_bytes);
  info.m_output_delta = m_quant.out_delta;
}

Status VectorBlockNode::IsM2M(BondType& bond) {
  OpNode& node = m_op_node;
  const bool slope_per_plane = node.GetOpType() == OpType::kPReLUAF &&
                               node.m_bond_type == BondType::kBond1 && !node.m_relu.channel_shared;
  node.m_m2m_flag =
      FollowsItsOnlyProducer(node) && !slope_per_plane && node.m_input_data_size <= kSlicePoints;

  // Rows come in through the FIFO, four channels interleaved and each padded to whole RAM lines. A
  // last group of fewer channels takes as many lines as a full one: its lanes are only narrower.
  if (node.m_m2m_flag && bond != BondType::kBond0) {
    const uint32_t padded_points = CeilAlign(node.m_input_channel, kBondedChannels) *
                                   node.m_input_height *
                                   CeilAlign(node.m_input_width, kPointsPerRamLine);
    node.m_m2m_flag = padded_points <= kIbdTotalPoints;
    if (node.m_m2m_flag) node.m_bond_type = BondType::kBond4;
  }
  bond = BondType::kBond0;
  return kOk;
}

Status VectorBlockNode::M2MSetIBDPara(IBDParaTableItem& row) {
  if (const Status status = CheckHasProducer(); status != kOk) return status;
  row = VpuIbdRow(FifoRowBytes(), kUnitBytes);
  row.m_din_w_ram_offset = 1;
  row.m_din_h_ram_offset = CeilDiv(m_op_node.m_input_width, kPointsPerRamLine);
  return kOk;
}

Status VectorBlockNode::M2MDataLoad(const LoadRegs& regs, uint32_t count, bool last) {
  if (const Status status = CheckHasProducer(); status != kOk) return status;
  const uint32_t height = m_op_node.m_input_height;
  const uint32_t group_step =
      kLoadLineStep * height * CeilDiv(m_op_node.m_input_width, kPointsPerRamLine);
  const uint32_t loads_per_group = HasWideProducer() ? kSliceCount : 1;

  GenGprMoveInstImmU(regs.len, UsedUnits(FifoRowBytes()) * kUnitBytes * height);
  GenGprMoveInstImm(regs.ddr_offset, 0);
  for (uint32_t done = 1; done <= count; ++done) {
    GenDataLoadInst(regs, {.in_mode = IN_M2M_FIFO_MODE,
                           .mask_start = SliceLanes((done - 1) % loads_per_group),
                           .mask = HasWideProducer() ? kPointBytes : 0,
                           .report_flag = last && done == count});
    if (done % loads_per_group == 0 || done == count)
      GenSSAddInstImmU(regs.ram_addr, regs.ddr_high, regs.ram_addr, group_step);
  }
  return kOk;
}

Status VectorBlockNode::CheckHasProducer() const {
  return m_op_node.m_prev_nodes.empty() ? LOG_FAILURE(kFailure, "ERROR:prev is empty\n") : kOk;
}

// A producer that computes in 16 bits delivers one channel at a time; any other four at once.
bool VectorBlockNode::HasWideProducer() const {
  return m_op_node.m_prev_nodes.front()->m_calc_type == CalcType::k16Bit;
}

uint32_t VectorBlockNode::FifoRowBytes() const {
  return m_op_node.m_input_width * kPointBytes * (HasWideProducer() ? 1 : kSliceCount);
}

}  // namespace tarlen
