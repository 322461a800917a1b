#include "instblocknode/activation/af_block_node.h"

#include "instblocknode/framework/control.h"

namespace tarlen {
namespace {

constexpr uint32_t kHalfIbdPoints = kIbdTotalPoints / 2;  // an operand and its companion

constexpr char kBadBond[] = "bond type not supported for af.\n";

// A pair reads slices s and s + 2, so it starts in one of the first two.
constexpr uint32_t kPairSourceSlices = 2;

constexpr InputRules kSinglePassRules{
    .too_wide = kAfTooWide, .bad_layout = kAfBadLayout, .bad_bond_message = kBadBond};

// Every value of a chain has a companion two slices on, so a block fills half of the buffer.
constexpr InputRules kComposedRules{
    .block_points = kHalfIbdPoints,
    .too_wide = kAfTooWide,
    .too_wide_message = "the width should be smaller than half ibd points.\n",
    .bad_layout = kAfBadLayout,
    .bad_bond_message = kBadBond};

// The slopes of a plane-wise PReLU pass through GPR RAM in chunks of this many words.
constexpr uint32_t kSlopeChunk = 256;
constexpr uint32_t kSlopeChunkLine = 0;

bool IsSharedPrelu(const OpNode& node) {
  return node.GetOpType() == OpType::kPReLUAF && node.m_relu.channel_shared;
}

}  // namespace

int32_t ReluSlopeOf(const OpNode& node) {
  const ReluParams& relu = node.m_relu;
  if (node.GetOpType() == OpType::kAbsAF) return -kFixedOne;
  if (IsSharedPrelu(node) && !relu.prelu_c_values.empty()) return relu.prelu_c_values.front();
  return relu.prelu_c;
}

PlaneBlocks PlaneBlocks::Plan(uint32_t height, uint32_t width) {
  const uint32_t rows = kSlicePoints / width;
  const uint32_t count = CeilDiv(height, rows);
  const uint32_t last_rows = height - (count - 1) * rows;
  return {.count = count, .rows = count == 1 ? last_rows : rows, .last_rows = last_rows};
}

Status AFBlockNode::IsM2M(BondType& bond) {
  const OpNode& node = m_op_node;
  if (node.GetOpType() != OpType::kPReLUAF || node.m_bond_type != BondType::kBond1 ||
      !FollowsItsOnlyProducer(node))
    return VectorBlockNode::IsM2M(bond);
  m_op_node.m_m2m_flag = false;
  bond = BondType::kBond0;
  return kOk;
}

Status AFBlockNode::GenInstForBlock() {
  if (!HasOneInputAndOutput())
    return LOG_FAILURE(kAfBadAddressCount, "the input/output number should be one.\n");
  Pulse(FLAG_REG_LAYRE_BEGIN);
  RETURN_IF_FAILED(Analyse());
  auto working_regs = GetRegs();
  m_in_delta = m_op_node.m_data_delta;

  GenOutputAddr(m_regs.store.addr, m_regs.store_carry);
  LoadVpuDoutRow(/*rest_units=*/0);
  GenInputAddr(m_regs.load.ddr_low, m_regs.load.ddr_high);

  const VectorOp relu{VectorOp::kRelu, ReluSlopeOf(m_op_node)};
  const auto gen_road = [&]() -> Status {
    using enum OpType;
    switch (GetOpType()) {
      case kReLUAF:
      case kAbsAF:
        return GenInstForAfs(relu);
      case kSigmoidAF:
        return GenInstForAfs({VectorOp::kSigmoid});
      case kTanHAF:
        return GenInstForAfs({VectorOp::kTanh});
      case kELU:
        return GenInstForElu();
      case kBNLL:
        return GenInstForBnll();
      case kPReLUAF:
        if (m_op_node.m_relu.channel_shared) return GenInstForAfs(relu);
        if (m_op_node.m_bond_type == BondType::kBond1) return GenInstForPreluTensor(working_regs);
        if (m_op_node.m_bond_type == BondType::kBond0) return GenInstForPreluVector();
        return kAfNoRoad;
      default:
        return kAfNoRoad;
    }
  };
  RETURN_IF_FAILED(gen_road());

  Pulse(FLAG_REG_LAYER_END);
  SetDebugInfo();
  return kOk;
}

Status AFBlockNode::GenInstForAfs(const VectorOp& op) {
  if (op.kind == VectorOp::kTanh) LoadTable(AddrKind::kTanhTable);
  if (op.kind == VectorOp::kSigmoid) LoadTable(AddrKind::kSigmoidTable);
  return GenRowPipeline(kSinglePassRules, op);
}

// y = max(x, 0) + alpha * (exp(min(x, 0)) - 1)
Status AFBlockNode::GenInstForElu() {
  LoadTable(AddrKind::kExpTable);
  return GenRowPipeline(kComposedRules, Pair(VectorOp::kPairSum),
                        [this](uint32_t rows) { GenEluPasses(rows); });
}

// y = max(x, 0) + log(1 + exp(-|x|))
Status AFBlockNode::GenInstForBnll() {
  LoadTable(AddrKind::kExpTable);
  LoadTable(AddrKind::kLogTable);
  return GenRowPipeline(kComposedRules, Pair(VectorOp::kPairSum),
                        [this](uint32_t rows) { GenBnllPasses(rows); });
}

// Ends with min(x, 0) turned into alpha * (exp(min(x, 0)) - 1) in slice 0 of the half being read,
// and max(x, 0) in slice 2.
void AFBlockNode::GenEluPasses(uint32_t rows) {
  const auto alpha = static_cast<float>(m_op_node.m_elu.alpha);

  GenGprMoveInstImm(m_regs.addend, 0);
  GenGprMoveInstImm(m_regs.factor, 0);
  GenInstForM2M({VectorOp::kMultiplyAdd}, rows);
  WaitForPass();
  GenInstForVvData({VectorOp::kNop}, rows, 0, 2);
  WaitForPass();
  SwapHalves();

  GenInstForVvData(Pair(VectorOp::kPairMin), rows, 0, 0);
  WaitForPass();
  GenInstForM2M({VectorOp::kRelu}, rows, 2, 2);
  WaitForPass();
  SwapHalves();

  GenPass({VectorOp::kExp}, rows);

  GenGprMoveInstFloat(m_regs.factor, alpha);
  GenGprMoveInstFloat(m_regs.addend, -alpha);
  GenPass({VectorOp::kMultiplyAdd}, rows);
}

// Ends with log(1 + exp(-|x|)) in slice 0 of the half being read, and max(x, 0) in slice 2.
void AFBlockNode::GenBnllPasses(uint32_t rows) {
  GenInstForVvData({VectorOp::kRelu, -kFixedOne}, rows, 0, 0);
  WaitForPass();
  GenInstForVvData({VectorOp::kRelu}, rows, 0, 2);
  WaitForPass();
  SwapHalves();

  GenGprMoveInstImm(m_regs.addend, 0);
  GenGprMoveInstFloat(m_regs.factor, -1.0f);
  GenPass({VectorOp::kMultiplyAdd}, rows);
  GenPass({VectorOp::kExp}, rows);

  GenGprMoveInstFloat(m_regs.addend, 1.0f);
  GenGprMoveInstFloat(m_regs.factor, 1.0f);
  GenPass({VectorOp::kMultiplyAdd}, rows);
  GenPass({VectorOp::kLog}, rows);
}

// Every element has a slope of its own, which comes in beside it: y = max(x, 0) + a * min(x, 0).
Status AFBlockNode::GenInstForPreluVector() {
  m_slopes_beside_data = true;
  const ScopedGpr slopes = TakeGpr();
  const uint32_t points = m_op_node.m_input_data_size;
  const uint32_t table_bytes = CeilAlign(points * kPointBytes, m_op_node.m_align_bytes);
  const std::vector<int32_t>& values = m_op_node.m_relu.prelu_c_values;
  m_para_vec.assign(values.begin(), values.end());
  m_para_vec.resize(m_para_vec.size() + table_bytes / kPointBytes - points);
  GenAddrMove(slopes, AddrKind::kParaWords);

  m_ibd_row_bytes = points * kPointBytes;
  LoadVpuIbdRow(m_ibd_row_bytes);
  GenGprMoveInstImm(m_regs.addend, 0);
  GenGprMoveInstImm(m_regs.factor, 0);
  // The slopes' loads take the high word of their address from the data loads' register, which
  // only the loads of the input set: an input that the producer leaves in the buffer would leave
  // there what the layer before had in it.
  if (m_op_node.m_m2m_flag) GenGprMoveInstImm(m_regs.load.ddr_high, 0);

  return GenRowPipeline(kComposedRules, Pair(VectorOp::kPairSum),
                        [this, &slopes](uint32_t rows) { GenPreluPasses(rows, slopes); });
}

// Ends with max(x, 0) in slice 0 of the half being read, and a * min(x, 0) in slice 2.
void AFBlockNode::GenPreluPasses(uint32_t rows, GprId slopes) {
  GenInstForVvData({VectorOp::kMultiplyAdd}, rows, 0, 0);  // zeros
  WaitForPass();
  SwapHalves();
  GenInstForVvData({VectorOp::kNop}, rows, 0, 2);
  WaitForPass();
  SwapHalves();

  GenInstForVvData(Pair(VectorOp::kPairMin), rows, 0, 0);
  WaitForPass();
  GenInstForVvData(Pair(VectorOp::kPairMax), rows, 0, 2);
  WaitForPass();
  SwapHalves();

  GenInstForVvData({VectorOp::kNop}, rows, 2, 0);
  WaitForPass();
  SwapHalves();

  // The slopes join min(x, 0).
  GenGprMoveInstImm(m_regs.load.ddr_offset, 0);
  GenParaLoadForBlock(rows, 2, slopes);
  WaitForLoad();
  SwapHalves();

  GenInstForVvData(Pair(VectorOp::kPairProduct), rows, 0, 2);
  WaitForPass();
  SwapHalves();
}

void AFBlockNode::GenInstForVvData(const VectorOp& op, uint32_t rows, uint32_t src, uint32_t des) {
  const uint32_t slices = CeilDiv(rows * m_op_node.m_output_width, kSlicePoints);
  const uint32_t src_slices = op.IsPair() ? kPairSourceSlices : kSliceCount;
  if (src + slices > src_slices || des + slices > kSliceCount)
    return Fail(LOG_FAILURE(kAfBlockExceedsBuffer,
                            "src_mask_start = %d, des_mask_start = %d while load to %d columns.\n",
                            src, des, slices));
  GenInstForM2M(op, rows, src, des);
}

// Each call starts again at the start of its lines, as `slopes` has moved on to the next block.
void AFBlockNode::GenParaLoadForBlock(uint32_t rows, uint32_t first_slice, GprId slopes) {
  const uint32_t align = m_op_node.m_align_bytes;
  LineWalker lines(align, align);
  const LoadRegs& data = m_regs.load;
  GenLineLoads(lines, {data.ram_addr, data.len, slopes, data.ddr_high, data.ddr_offset}, rows,
               kPointBytes, first_slice, {.in_mode = IN_INTER_BASE_MODE, .report_flag = true},
               /*next_starts_afresh=*/true);
}

// The slopes wait in the parameter words, and go through GPR RAM a chunk at a time; each plane
// moves its own into a register.
Status AFBlockNode::GenInstForPreluTensor(std::array<ScopedGpr, 15>& working_regs) {
  const uint32_t channels = m_op_node.m_input_channel;
  const uint32_t width = m_op_node.m_input_width;
  if (width > kSlicePoints)
    return LOG_FAILURE(kAfTooWide, "the width size should not exceed column size.\n");

  // The loops below need every register that the driver leaves.
  working_regs[12].Free();
  working_regs[13].Free();

  GprVariable chunk_addr(*this);
  const std::vector<int32_t>& values = m_op_node.m_relu.prelu_c_values;
  m_para_vec.assign(values.begin(), values.end());
  m_para_vec.resize(m_para_vec.size() + CeilAlign(channels, kSliceCount) - channels);
  GenAddrMove(chunk_addr, AddrKind::kParaWords);

  auto [label, chunks_left, channels_left, ram_word, chunk_bytes, slope, carry] = Variables<7>();
  GprVariable more_chunks(*this), more_channels(*this);
  Control::SetSharedGpr(*this, label);
  Control chunk_loop(*this);
  Control channel_loop(*this);

  const uint32_t chunks = CeilDiv(channels, kSlopeChunk);
  chunks_left = chunks - 1;
  chunk_bytes = kSlopeChunk * kPointBytes;
  carry = 0;

  const uint32_t out_row_bytes = m_op_node.m_output_width * OutputElementBytes();
  GenConfig(CONFIG_DOUT_REST_BYTE, m_regs.config,
            RestUnits(out_row_bytes, m_op_node.m_align_bytes));
  m_ibd_row_bytes = kPointBytes * width;
  LoadVpuIbdRow(m_ibd_row_bytes);
  ResetLoadRegs();

  const auto gen_chunk_load = [&] {
    GenGprLoadInst(ram_word, chunk_bytes, chunk_addr, carry, INTER_BASE_TYPE);
  };
  const auto gen_planes = [&] {
    channel_loop.InitWhile();
    more_channels.Rebind(channels_left > 0);
    channel_loop.BeginWhile(more_channels);
    GenGprMoveInst(slope, ram_word, GPR_RAM_TO_GPR);
    GenSSAddInstImm(ram_word, carry, ram_word, 1);
    GenInstForPreluTensorByChannel(label, slope, carry);
    GenSSSubInstImm(channels_left, carry, channels_left, 1);
    channel_loop.EndWhile();
  };

  chunk_loop.InitWhile();
  more_chunks.Rebind(chunks_left > 0);
  chunk_loop.BeginWhile(more_chunks);
  ram_word = kSlopeChunkLine;
  gen_chunk_load();
  GenSSAddInst(chunk_addr, carry, chunk_addr, chunk_bytes);
  Wait(FLAG_REG_GPR_LOAD_DONE);
  channels_left = kSlopeChunk;
  gen_planes();
  GenSSSubInstImm(chunks_left, carry, chunks_left, 1);
  chunk_loop.EndWhile();

  const uint32_t last_chunk = channels - kSlopeChunk * (chunks - 1);
  ram_word = kSlopeChunkLine;
  chunk_bytes = CeilAlign(last_chunk * kPointBytes, kUnitBytes);
  gen_chunk_load();
  channels_left = last_chunk;
  Wait(FLAG_REG_GPR_LOAD_DONE);
  gen_planes();
  return kOk;
}

// One plane, in blocks of whole rows that alternate between the halves: each block is stored while
// the next one loads. The address registers are left at the next plane.
void AFBlockNode::GenInstForPreluTensorByChannel(GprId label, GprId slope, GprId carry) {
  const uint32_t align = m_op_node.m_align_bytes;
  const uint32_t width = m_op_node.m_output_width;
  const PlaneBlocks blocks = PlaneBlocks::Plan(m_op_node.m_input_height, m_op_node.m_input_width);
  const uint32_t in_row = CeilAlign(kPointBytes * m_op_node.m_input_width, align);
  const uint32_t out_row = CeilAlign(width * OutputElementBytes(), align);
  const LoadRegs& load = m_regs.load;
  const StoreRegs& store = m_regs.store;
  uint32_t store_bytes = 0;

  const auto gen_block_shape = [&](uint32_t rows) {
    const uint32_t units = rows * out_row / kUnitBytes;
    store_bytes = units * kUnitBytes;
    GenGprMoveInstImmU(store.len, units);
    GenGprMoveInstImmU(store.height, rows);
  };
  const auto gen_load = [&] {
    GenDataLoadInst(load, {.mask = kPointBytes,
                           .quant_mode = m_quant.in_mode,
                           .data_mode = VECTOR_512_MODE,
                           .report_flag = true});
    GenSSAddInst(load.ddr_low, load.ddr_high, load.ddr_low, load.len);
  };
  // Stores the block that the ReLU after it computes.
  const auto gen_block = [&](bool last) {
    GenDataStoreInst(store, {.bond = 1,
                             .quant_mode = m_quant.out_mode,
                             .quant_delta = m_quant.out_delta,
                             .data_mode = VECTOR_512_MODE,
                             .report_flag = last});
    GenSSAddInstImmU(store.addr, m_regs.store_carry, store.addr, store_bytes);
    GenVReluInst(m_regs.vec_len, load.ram_addr, 0, slope);
  };
  const auto gen_next_block = [&] { GenSSXorInstImm(load.ram_addr, load.ram_addr, 1); };

  GenGprMoveInstImmU(load.ram_addr, 0);
  GenGprMoveInstImmU(load.len, in_row * blocks.rows);
  gen_block_shape(blocks.rows);
  GenGprMoveInstImmU(store.width, width);
  GenGprMoveInstImmU(m_regs.vec_len, blocks.rows * width);
  gen_load();
  Wait(FLAG_REG_DATA_LOAD_PING_DONE);

  if (blocks.count >= 3) {
    GprVariable blocks_left(*this), more_blocks(*this);
    Control::SetSharedGpr(*this, label);
    Control loop(*this);
    blocks_left = blocks.count - 2;
    loop.InitWhile();
    more_blocks.Rebind(blocks_left > 0);
    loop.BeginWhile(more_blocks);
    gen_block(/*last=*/false);
    gen_next_block();
    gen_load();
    GenStoreAndLoadWaits(label);
    GenSSSubInstImm(blocks_left, carry, blocks_left, 1);
    loop.EndWhile();
  }

  if (blocks.count >= 2) {
    gen_block(/*last=*/false);
    gen_next_block();
    GenGprMoveInstImmU(load.len, in_row * blocks.last_rows);
    gen_block_shape(blocks.last_rows);
    GenGprMoveInstImmU(m_regs.vec_len, blocks.last_rows * width);
    gen_load();
    GenStoreAndLoadWaits(label);
  }

  gen_block(/*last=*/true);
  Wait(FLAG_REG_DOUT_DONE, FLAG_REG_DOUT_DOUT_DONE);
}

void AFBlockNode::GenStoreAndLoadWaits(GprId label) {
  Wait(FLAG_REG_DOUT_DONE);
  Control::SetSharedGpr(*this, label);
  Control branch(*this);
  GprVariable pong(*this);
  pong = m_regs.load.ram_addr;
  branch.If(pong);
  Wait(FLAG_REG_DATA_LOAD_PONG_DONE);
  branch.Else();
  Wait(FLAG_REG_DATA_LOAD_PING_DONE);
  branch.Endif();
}

VectorOp AFBlockNode::Pair(VectorOp::Kind kind) const {
  return {.kind = kind, .relu = m_op_node.m_af_type != ActivationType::kNone};
}

void AFBlockNode::GenLoadSetUp() {
  // The input address is set already, and a PReLU has loaded its table row before its slopes.
  if (!m_slopes_beside_data) LoadVpuIbdRow(m_ibd_row_bytes);
  ResetLoadRegs();
}

void AFBlockNode::GenNextLoad(uint32_t rows) {
  // The slopes have left their own offset behind.
  if (m_slopes_beside_data) GenGprMoveInstImm(m_regs.load.ddr_offset, 0);
  VectorBlockNode::GenNextLoad(rows);
}

// A chain's sum goes out as one vector only where its consumer reads a vector.
bool AFBlockNode::StoresVector(const VectorOp& op) {
  if (!op.IsPair()) return VectorBlockNode::StoresVector(op);
  const OpNode* consumer = FirstConsumer();
  return consumer && consumer->m_bond_type == BondType::kBond0;
}

// The FIFO takes one slice per instruction, so a chain's sum goes back into the buffer first.
void AFBlockNode::GenInstForConvM2M(const VectorOp& op, uint32_t rows) {
  if (!op.IsPair()) return VectorBlockNode::GenInstForConvM2M(op, rows);
  GenInstForVvData(op, rows, 0, 0);
  WaitForPass();
  SwapHalves();
  VectorBlockNode::GenInstForConvM2M({VectorOp::kNop}, rows);
}

}  // namespace tarlen
