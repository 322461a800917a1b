#include "instblocknode/activation/power_block_node.h"

#include <ostream>
#include <span>

#include "instblocknode/framework/branch_wait.h"

namespace tarlen {
namespace {

// What the vector unit's exp table does for a square root needs this factor afterwards.
constexpr int32_t kSqrtScale = 2472;
constexpr uint32_t kMultiplyFixedPoint = 1;  // the data mode of VV_EMUL
constexpr Mask4 kSquareMask = PairMask(0, 0);
constexpr Mask4 kCubeMask = PairMask(0, 1);

uint32_t HighWord(uint64_t addr) { return static_cast<uint32_t>(addr >> 32); }

}  // namespace

// An inner stage leaves its result in the buffer, the
// last one sends it to DDR.
struct PowerStage {
  enum Scalars { kNoScalars, kShiftScale, kOne, kSqrtFactor };
  enum Op { kMultiplyAdd, kConstant, kSquare, kCube, kCopy, kSqrt, kReciprocal };

  bool inner;
  bool swap;  // whether the result goes to the other half; always for the last stage
  Mask4 mask_start;
  bool length_first;  // the length move stands before that of the half being read
  Scalars scalars;
  Op op;
};

namespace {

using Stage = PowerStage;

constexpr Stage kBase{true, true, 0, true, Stage::kShiftScale, Stage::kMultiplyAdd};
constexpr Stage kInnerSquare{true, true, 0, true, Stage::kNoScalars, Stage::kSquare};
constexpr Stage kInnerCopy{true, false, SliceLanes(1), true, Stage::kNoScalars, Stage::kCopy};
constexpr Stage kLastReciprocal{false, true, 0, false, Stage::kOne, Stage::kReciprocal};

struct Road {
  double power;
  std::span<const Stage> stages;
};

constexpr Stage kPower0[] = {{false, true, 0, false, Stage::kOne, Stage::kConstant}};
constexpr Stage kPower1[] = {{false, true, 0, false, Stage::kShiftScale, Stage::kMultiplyAdd}};
constexpr Stage kPowerMinus1[] = {kBase, kLastReciprocal};
constexpr Stage kPower2[] = {kBase, {false, true, 0, false, Stage::kNoScalars, Stage::kSquare}};
constexpr Stage kPowerMinus2[] = {kBase, kInnerSquare, kLastReciprocal};
constexpr Stage kPower3[] = {
    kBase, kInnerSquare, kInnerCopy, {false, true, 0, false, Stage::kNoScalars, Stage::kCube}};
constexpr Stage kPowerMinus3[] = {kBase,
                                  kInnerSquare,
                                  kInnerCopy,
                                  {true, true, 0, true, Stage::kNoScalars, Stage::kCube},
                                  kLastReciprocal};
constexpr Stage kPowerHalf[] = {kBase,
                                {true, true, 0, false, Stage::kNoScalars, Stage::kSqrt},
                                {false, true, 0, false, Stage::kSqrtFactor, Stage::kMultiplyAdd}};
constexpr Stage kPowerMinusHalf[] = {
    kBase,
    {true, true, 0, true, Stage::kNoScalars, Stage::kSqrt},
    {true, true, 0, false, Stage::kSqrtFactor, Stage::kMultiplyAdd},
    kLastReciprocal};

// Tried in this order, for exact equality.
constexpr Road kRoads[] = {{0, kPower0},       {-1, kPowerMinus1}, {1, kPower1},
                           {-2, kPowerMinus2}, {2, kPower2},       {-3, kPowerMinus3},
                           {3, kPower3},       {0.5, kPowerHalf},  {-0.5, kPowerMinusHalf}};

std::span<const Stage> StagesOf(double power) {
  for (const Road& road : kRoads)
    if (road.power == power) return road.stages;
  return {};
}

}  // namespace

PowerBlockNode::PowerBlockNode(OpNode& op_node, GPRManager& gprs)
    : OpBlockNode(op_node, gprs),
      m_power(op_node.m_power.power),
      m_scale(op_node.m_power.scale),
      m_shift(op_node.m_power.shift) {
  if (op_node.m_input_addrs.empty()) {
    LOG_ERROR("No input addr");
  } else {
    m_input_addr_low = static_cast<uint32_t>(op_node.m_input_addrs.front());
    m_input_addr_high = HighWord(op_node.m_input_addrs.front());
  }
  if (op_node.m_output_addrs.empty())
    LOG_ERROR("No output addr");
  else
    m_output_addr = static_cast<uint32_t>(op_node.m_output_addrs.front());

  if (!op_node.m_input_op) {
    // The producer has decided by now whether it hands its result over.
    m_is_m2m_prev = op_node.m_m2m_flag;
    m_is_m2m_ping_prev = op_node.GetM2MPingFlag();
  }
  m_is_vector = op_node.m_bond_type == BondType::kBond0;
  if (op_node.m_bond_type != BondType::kBond0 && op_node.m_bond_type != BondType::kBond1)
    LOG_ERROR("Power input bond error, bond = %d", static_cast<int>(op_node.m_bond_type));

  // Only a network input is not in 32 bits already.
  if (op_node.m_input_op && op_node.m_data_bit_mode <= DataBitMode::k32Bit) {
    m_quant_mode_ibd = LoadQuantMode(op_node.m_data_bit_mode);
    if (op_node.m_data_bit_mode == DataBitMode::k8Bit) m_quant_delta_ibd = op_node.m_data_delta;
  }
  const OpNode* consumer = FirstConsumer();
  if (!consumer) return;
  if (consumer->m_data_bit_mode <= DataBitMode::k16Bit) {
    m_quant_mode_dout = StoreQuantMode(consumer->m_data_bit_mode);
    m_quant_delta_dout = consumer->m_data_delta;
  }
  if (consumer->GetOpType() == OpType::kEltwise)
    m_quant_delta_dout = FindInputDelta(*consumer, op_node).value_or(m_quant_delta_dout);
}

void PowerBlockNode::PrintInfo(std::ostream& os) const {
  const PowerBlock& first = m_slices.blocks[0];
  const PowerBlock& last = m_slices.blocks[1];
  os << "PowerBlockNode-----"
     << "[m_input_width : " << static_cast<uint32_t>(m_op_node.m_input_width) << " ] "
     << "[m_input_height : " << static_cast<uint32_t>(m_op_node.m_input_height) << " ] "
     << "[m_input_channel : " << static_cast<uint32_t>(m_op_node.m_input_channel) << " ] "
     << "[ m_is_vector : " << m_is_vector << " ]"
     << "[ m_power : " << m_power << " ]"
     << "[ m_scale : " << m_scale << " ]"
     << "[ m_shift : " << m_shift << " ]"
     << "[ m_is_m2m : " << 0 << " ]"
     << "[ m_is_m2m_ping : " << 0 << " ]"
     << "[ m_is_m2m_prev : " << m_is_m2m_prev << " ]"
     << "[ m_is_m2m_ping_prev : " << m_is_m2m_ping_prev << " ]"
     << "[ m_need_upload : " << 0 << " ]"
     << "[ m_quant_mode_ibd : " << static_cast<int32_t>(m_quant_mode_ibd) << " ]"
     << "[ m_quant_delta_ibd : " << m_quant_delta_ibd << " ]"
     << "[ m_quant_mode_dout : " << static_cast<int32_t>(m_quant_mode_dout) << " ]"
     << "[ m_quant_delta_dout : " << m_quant_delta_dout << " ]"
     << "[ m_input_addr_high : " << m_input_addr_high << " ]"
     << "[ m_input_addr_low : " << m_input_addr_low << " ]"
     << "[ m_output_addr : " << m_output_addr << " ]"
     << "[ m_data_ddr_length[0] : " << first.ddr_bytes << " ]"
     << "[ m_data_ddr_length[1] : " << last.ddr_bytes << " ]"
     << "[ m_data_h[0] : " << first.rows << " ]"
     << "[ m_data_h[1] : " << last.rows << " ]"
     << "[ m_data_w[0] : " << first.width << " ]"
     << "[ m_data_w[1] : " << last.width << " ]"
     << "[ m_addr_offset_input : " << m_slices.input_step << " ]"
     << "[ m_addr_offset_output : " << m_slices.output_step << " ]"
     << "[ m_data_blocks : " << m_slices.count << " ]"
     << "[ m_is_slice_data : " << m_slices.sliced << " ]"
     << "[ m_first_block : " << m_first_block << " ]"
     << "[ m_last_block : " << m_last_block << " ]" << std::endl;
}

Status PowerBlockNode::IsM2M(BondType& /*bond*/) {
  m_op_node.m_m2m_flag = false;
  return kOk;
}

Status PowerBlockNode::M2MSetIBDPara(IBDParaTableItem& /*row*/) { return kFailure; }

Status PowerBlockNode::M2MDataLoad(const LoadRegs& /*regs*/, uint32_t /*count*/, bool /*last*/) {
  return kFailure;
}

Status PowerBlockNode::GenInstForBlock() {
  RETURN_IF_FAILED(SetDebugInfo());
  if (!HasOneInputAndOutput())
    return LOG_FAILURE(kPowerBadAddressCount, "The power input/output number should be one.\n");
  if (m_op_node.m_bond_type == BondType::kBond4)
    return LOG_FAILURE(kPowerBadLayout, "Power input bond error, bond = %d",
                       static_cast<int>(m_op_node.m_bond_type));
  return GenInstPower();
}

Status PowerBlockNode::SetDebugInfo() {
  const OpNode* consumer = FirstConsumer();
  if (consumer && consumer->m_data_bit_mode > DataBitMode::k32Bit)
    return LOG_FAILURE(kPowerBadConsumerBitMode, "data bit mode set wrong, Return = %d\n",
                       static_cast<int>(consumer->m_data_bit_mode));
  const uint32_t element_bytes = OutputElementBytes();
  const uint32_t row_points = m_is_vector ? m_op_node.m_input_channel : m_op_node.m_input_width;

  DebugInfo& info = AddDebugInfo();
  info.m_data_width = element_bytes;
  info.m_result_w = row_points;
  info.m_result_h = m_is_vector ? 1 : m_op_node.m_input_height;
  info.m_result_c = m_is_vector ? 1 : m_op_node.m_input_channel;
  info.m_report_flag = m_op_node.IsReported();
  info.m_row_ddr_size = CeilAlign(row_points * element_bytes, m_op_node.m_align_bytes);
  info.m_output_delta = m_quant_delta_dout;
  return kOk;
}

Status PowerBlockNode::GenInstPower() {
  const Status sliced = m_is_vector ? SlicePowerVector(m_op_node, kSlicePoints, m_slices)
                                    : SlicePowerTensor(m_op_node, kSlicePoints, m_slices);
  // The consumer never finds this node's result in its buffer.
  if (OpNode* consumer = FirstConsumer()) {
    consumer->m_m2m_flag = false;
    consumer->SetM2MPingFlag(false);
  }
  RETURN_IF_FAILED(sliced);
  AddIbdRow(m_slices.ibd_row);
  AddDoutRow(m_slices.dout_row);

  Pulse(FLAG_REG_LAYRE_BEGIN);
  const auto [in_high, in_low, out, loops_left, carry, picture, picture_high] = TakeGprs<7>();
  StartTableLoad(in_low, in_high, AddrKind::kDoutRow);
  Wait(FLAG_REG_TABLE_LOAD_DONE);
  if (!m_is_m2m_prev) {
    StartTableLoad(in_low, in_high, AddrKind::kIbdRow);
    Wait(FLAG_REG_TABLE_LOAD_DONE);
  }

  GenGprMoveInstImmU(in_high, m_input_addr_high);
  GenGprMoveInstImmU(in_low, m_input_addr_low);
  GenGprMoveInstImmU(out, m_output_addr);
  if (IsInputBatched()) {
    GenSSMulInstImm(picture, picture_high, REG_FLX_LOOP_COUNT, m_op_node.m_aligned_input_data_size);
    GenSSAddInst(in_low, carry, in_low, picture);
    GenSSAddInst(in_high, carry, in_high, picture_high);
  }
  if (IsOutputBatched()) {
    GenSSMulInstImm(picture, picture_high, REG_FLX_LOOP_COUNT,
                    m_op_node.m_aligned_output_data_size);
    GenSSAddInst(out, carry, out, picture);
  }
  GenGprMoveInstImm(picture, 0);

  // Every block starts in half 0.
  const BlockRegs regs{.half = picture, .in_high = in_high, .in_low = in_low, .out = out};
  m_first_block = true;
  if (m_slices.sliced) {
    m_last_block = false;
    RETURN_IF_FAILED(GenInstForBlockData(m_slices.blocks[0], regs));
    // The middle blocks run one copy of the block's code.
    if (m_slices.count > 2) {
      m_first_block = false;
      GenGprMoveInstImmU(loops_left, m_slices.count - 2);
      const JumpTarget next_block = Here();
      GenGprMoveInstImm(carry, 0);
      RETURN_IF_FAILED(GenInstForBlockData(m_slices.blocks[0], regs));
      GenSSSubInstImm(loops_left, carry, loops_left, 1);
      GenGotoConInst(loops_left, next_block);
    }
    m_first_block = false;
  }
  m_last_block = true;
  RETURN_IF_FAILED(GenInstForBlockData(m_slices.blocks[1], regs));
  Pulse(FLAG_REG_LAYER_END);
  return kOk;
}

Status PowerBlockNode::GenInstForBlockData(const PowerBlock& block, const BlockRegs& regs) {
  const bool last = m_last_block;
  const auto b = TakeGprs<9>();
  const LoadRegs load{
      .ram_addr = b[8], .len = b[1], .ddr_low = b[2], .ddr_high = b[3], .ddr_offset = b[4]};
  if (m_is_m2m_prev) {
    GenGprMoveInstImm(load.ram_addr, m_is_m2m_ping_prev ? 0 : 1);
  } else {
    GenGprMoveInst(load.ram_addr, regs.half);
    GenGprMoveInstImmU(load.len, block.ddr_bytes);
    GenGprMoveInst(load.ddr_low, regs.in_low);
    GenGprMoveInst(load.ddr_high, regs.in_high);
    GenGprMoveInstImm(load.ddr_offset, 0);
    GenDataLoadInst(load, {.mask = kPointBytes,
                           .quant_mode = m_quant_mode_ibd,
                           .quant_delta = m_quant_delta_ibd,
                           .data_mode = VECTOR_512_MODE,
                           .report_flag = true});
    Wait(FLAG_REG_DATA_LOAD_PING_DONE);
  }

  RETURN_IF_FAILED(GenStages(
      block,
      {.len = b[0], .src = b[1], .first = b[2], .second = b[3], .value = b[8], .out = regs.out},
      last));

  if (last) {
    Wait(FLAG_REG_DOUT_DONE, FLAG_REG_DOUT_DOUT_DONE);
    return kOk;
  }
  Wait(FLAG_REG_DOUT_DONE);
  GenSSAddInstImmU(regs.in_low, b[5], regs.in_low, m_slices.input_step);
  GenSSAddInstImmU(regs.out, b[5], regs.out, m_slices.output_step);
  return kOk;
}

Status PowerBlockNode::GenStages(const PowerBlock& block, const StageRegs& regs, bool last) {
  const std::span<const Stage> stages = StagesOf(m_power);
  if (stages.empty())
    return LOG_FAILURE(kPowerBadExponent, "Input parameter of power error, power = %f",
                       m_op_node.m_power.power);
  for (const Stage& stage : stages) RETURN_IF_FAILED(GenStage(stage, block, regs, last));
  return kOk;
}

Status PowerBlockNode::GenStage(const PowerStage& stage, const PowerBlock& block,
                                const StageRegs& regs, bool last) {
  if (stage.inner) {
    if (stage.swap) GenSSXorInstImm(regs.value, regs.value, 1);
    GenInstForM2mLoadStore(block, regs.out, regs.value, stage.mask_start);
  } else {
    uint32_t units = 0;
    RETURN_IF_FAILED(CalcDoutLenth(block, last, units));
    GenSSXorInstImm(regs.value, regs.value, 1);
    GenInstForDout2Ddr(block, units, regs.out, last);
  }
  if (stage.op == Stage::kSqrt) LoadTable(AddrKind::kExpTable);
  if (stage.op == Stage::kReciprocal) LoadTable(AddrKind::kReciprocalTable);

  // The stage reads the half that its result does not go to.
  const auto gen_read_half = [&] { GenSSXorInstImm(regs.src, regs.value, 1); };
  const auto gen_length = [&] { GenGprMoveInstImmU(regs.len, block.rows * block.width); };
  if (stage.length_first) {
    gen_length();
    gen_read_half();
  } else {
    gen_read_half();
    gen_length();
  }
  switch (stage.scalars) {
    case Stage::kNoScalars:
      break;
    case Stage::kShiftScale:
      GenGprMoveInstFloat(regs.first, static_cast<float>(m_shift));
      GenGprMoveInstFloat(regs.second, static_cast<float>(m_scale));
      break;
    case Stage::kOne:
      GenGprMoveInstImm(regs.first, kFixedOne);
      break;
    case Stage::kSqrtFactor:
      GenGprMoveInstImm(regs.first, 0);
      GenGprMoveInstImm(regs.second, kSqrtScale);
      break;
  }

  switch (stage.op) {
    case Stage::kMultiplyAdd:
      GenVSEmadInst(regs.len, regs.src, regs.first, regs.second, 0, EMAD_M20_N12);
      break;
    case Stage::kConstant:
      GenVSEmadInstImm(regs.len, regs.src, regs.first, 0, 0, EMAD_M20_N12);
      break;
    case Stage::kSquare:
      GenVVEMulInst(regs.len, regs.src, kMultiplyFixedPoint, kSquareMask);
      break;
    case Stage::kCube:
      GenVVEMulInst(regs.len, regs.src, kMultiplyFixedPoint, kCubeMask);
      break;
    case Stage::kCopy:
      GenVNopInst(regs.len, regs.src, 0);
      break;
    case Stage::kSqrt:
      GenVSqrtInst(regs.len, regs.src, 0);
      break;
    case Stage::kReciprocal:
      GenVDivInst(regs.len, regs.src, regs.first, 0);
      break;
  }
  if (stage.inner) GenInstForM2mWaitFlag(regs.value);
  return kOk;
}

Status PowerBlockNode::CalcDoutLenth(const PowerBlock& block, bool last, uint32_t& units) const {
  const OpNode* consumer = FirstConsumer();
  if (!consumer)
    return LOG_FAILURE(kFailure, "ERROR: Layer[%s] has no next layer to store its result for.\n",
                       GetName().c_str());
  if (consumer->m_data_bit_mode > DataBitMode::k32Bit)
    return LOG_FAILURE(kPowerBadConsumerBitMode, "ERROR: data bit mode set wrong. Return = %d\n",
                       static_cast<int>(m_op_node.m_data_bit_mode));
  // The last piece of a vector ends the data, and needs no more than whole units.
  const uint32_t align = m_is_vector && last ? kUnitBytes : m_op_node.m_align_bytes;
  const uint32_t row_bytes = block.width * BytesPerElement(consumer->m_data_bit_mode);
  units = CeilDiv(row_bytes, align) * (block.rows * align) / kUnitBytes;
  return kOk;
}

// Stands before the vector instruction whose results it streams out.
void PowerBlockNode::GenInstForDout2Ddr(const PowerBlock& block, uint32_t units, GprId out,
                                        bool last) {
  const auto s = TakeGprs<6>();
  const StoreRegs store{.addr = s[0], .len = s[1], .height = s[2], .width = s[3]};
  GenGprMoveInst(store.addr, out);
  GenGprMoveInstImm(store.len, static_cast<int32_t>(units));
  GenGprMoveInstImmU(store.height, block.rows);
  GenGprMoveInstImmU(store.width, block.width);
  GenDataStoreInst(store, {.bond = 1,
                           .quant_mode = m_quant_mode_dout,
                           .quant_delta = m_quant_delta_dout,
                           .data_mode = VECTOR_512_MODE,
                           .report_flag = last});
}

void PowerBlockNode::GenInstForM2mLoadStore(const PowerBlock& block, GprId out, GprId half,
                                            Mask4 mask_start) {
  const auto s = TakeGprs<6>();
  const uint32_t points = block.width * block.rows;
  const StoreRegs store{.addr = s[0], .len = s[1], .height = s[2], .width = s[3]};
  GenGprMoveInst(store.addr, out);
  GenGprMoveInstImmU(store.len, UsedUnits(points * kPointBytes));
  GenGprMoveInstImm(store.height, 1);
  GenGprMoveInstImmU(store.width, points);
  GenDataStoreInst(store, {.bond = 1,
                           .output_mode = OUT_M2M_DIRECT_MODE,
                           .quant_mode = OUT_NO_QUANT,
                           .data_mode = VECTOR_512_MODE});

  const LoadRegs load{
      .ram_addr = half, .len = s[1], .ddr_low = s[2], .ddr_high = s[3], .ddr_offset = s[4]};
  GenGprMoveInstImm(load.len, static_cast<int32_t>(points * kPointBytes));
  GenGprMoveInstImm(load.ddr_low, 0);
  GenGprMoveInstImm(load.ddr_high, 0);
  GenGprMoveInstImm(load.ddr_offset, 0);
  GenDataLoadInst(load, {.in_mode = IN_M2M_DIRECT_MODE,
                         .mask_start = mask_start,
                         .mask = kPointBytes,
                         .quant_mode = IN_NO_QUANT,
                         .data_mode = VECTOR_512_MODE,
                         .report_flag = true});
}

// Waits until the result has left the output unit and arrived in `half`.
void PowerBlockNode::GenInstForM2mWaitFlag(GprId half) {
  const auto [pong, landing] = TakeGprs<2>();
  Wait(FLAG_REG_DOUT_DONE);
  GenSSEqInstImm(pong, half, 1);
  GenBranchWait(*this, pong, Bits(FLAG_REG_DATA_LOAD_PING_DONE),
                Bits(FLAG_REG_DATA_LOAD_PONG_DONE));
  GenGprMoveInstImm(landing, 0);
}

}  // namespace tarlen
