#include "instblocknode/recurrent/matrix_block_node.h"

#include <ostream>
#include <vector>

#include "global/public_functions/ceil.h"
#include "instblocknode/framework/inner_product_code.h"

namespace tarlen {
namespace {

constexpr uint32_t kFrameRegCount = 9;

// Rows of B are rounded up to whole groups of four.
constexpr uint32_t kOutputGroup = 4;

// A load of A or of pad lanes steps 32 RAM address units for each 16 bytes of a row.
constexpr uint32_t kLaneBytes8 = 16;
constexpr uint32_t kLaneElements16 = 8;
constexpr uint32_t kColumnRamStep = 32;

// The input buffer as the pad loads of 16-bit calculation see it: 32 rows of 2 units.
constexpr uint32_t kPadRows16 = 32;
constexpr uint32_t kPadAlignUnits16 = 2;

uint32_t Low(uint64_t addr) { return static_cast<uint32_t>(addr); }
uint32_t High(uint64_t addr) { return static_cast<uint32_t>(addr >> 32); }

}  // namespace

// Reads the producers only while there are two of them.
MatrixBlockNode::MatrixBlockNode(OpNode& op_node, GPRManager& gprs) : OpBlockNode(op_node, gprs) {
  MatrixPlan& p = m_plan;
  p.calc_type = op_node.m_calc_type;
  p.align = static_cast<uint32_t>(op_node.m_align_bytes);
  if (p.calc_type == CalcType::k16Bit) {
    p.is_16bit = true;
  } else if (p.calc_type != CalcType::k8Bit) {
    p.constructed = false;
    LOG_ERROR("Do not support such cal types!");
  }

  constexpr const char* kNeedTwoInputs = "Need two input address for matrix multiply!";
  const std::vector<OpNode*>& producers = op_node.m_prev_nodes;
  if (producers.size() < 2) {
    p.constructed = false;
    LOG_ERROR("%s", kNeedTwoInputs);
  } else {
    const OpNode& a = *producers[0];
    const OpNode& b = *producers[1];
    p.input_width = static_cast<uint32_t>(a.m_output_width);
    p.input_height = static_cast<uint32_t>(a.m_output_height);
    p.outputs = static_cast<uint32_t>(b.m_output_height);
    if (IsInputBatched(0)) p.a_picture_bytes = InputPictureBytes(0);
    if (IsInputBatched(1)) p.b_picture_bytes = InputPictureBytes(1);
    p.output_channel = CeilDiv(p.outputs, kOutputGroup) * kOutputGroup;
    if (a.m_output_width != b.m_output_width) {
      p.constructed = false;
      LOG_ERROR("%s", kNeedTwoInputs);
    }
  }
  p.data_bit_mode = op_node.m_data_bit_mode;

  const std::vector<uint64_t>& inputs = op_node.m_input_addrs;
  if (inputs.size() >= 2) {
    p.input_a_high = High(inputs[0]);
    p.input_a_low = Low(inputs[0]);
    p.input_b_low = Low(inputs[1]);
  } else {
    p.constructed = false;
    LOG_ERROR("%s", kNeedTwoInputs);
  }
  if (op_node.m_output_addrs.empty()) {
    p.constructed = false;
    LOG_ERROR("new addr is not set");
  } else {
    p.output_addr = Low(op_node.m_output_addrs[0]);
  }

  const OpNode* consumer = FirstConsumer();
  if (!consumer) return;
  p.next_bit_mode = consumer->m_data_bit_mode;
  if (consumer->m_data_bit_mode > DataBitMode::k32Bit) {
    LOG_ERROR("ERROR: data bit mode set wrong. Return = %d\n",
              static_cast<int>(op_node.m_data_bit_mode));
  }
  p.output_quant_mode = StoreQuantMode(consumer->m_data_bit_mode);
  p.output_delta = consumer->m_data_delta;
  if (consumer->GetOpType() == OpType::kEltwise)
    p.output_delta = FindInputDelta(*consumer, op_node).value_or(p.output_delta);
}

void MatrixBlockNode::PrintInfo(std::ostream& os) const {
  const MatrixPlan& p = m_plan;
  os << "\n"
     << "MatrixBlockNode-----"
     << "\n"
     << "[m_input_width : " << p.input_width << " ] \n"
     << "[m_input_height : " << p.input_height << " ] \n"
     << "[ m_calculate_type : " << static_cast<int32_t>(p.calc_type) << " ]\n"
     << "[ m_cal_type : " << p.is_16bit << " ]\n"
     << "[ m_data_bit_mode : " << static_cast<int32_t>(p.data_bit_mode) << " ]\n"
     << "[ m_output_addr : " << p.output_addr << " ]\n"
     << "[ m_output_channel : " << p.output_channel << " ]\n"
     << "[ m_matrix_data_len : " << p.matrix_data_len << " ]\n"
     << "[ m_matrix_valid_addr : " << p.matrix_valid_addr << " ]\n"
     << "[ m_ip_read_data_len : " << p.ip_read_data_len << " ]\n"
     << "[ m_ip_data_len : " << p.ip_data_len << " ]\n"
     << "[ m_loop_matrix_load : " << p.loop_matrix_load << " ]\n"
     << "[ m_last_ip_data_len : " << p.last_ip_data_len << " ]\n"
     << "[ m_data_ddr_length : " << p.data_ddr_length << " ]" << std::endl;
}

Status MatrixBlockNode::SliceBlock() {
  const Status status = m_plan.SliceBlock(m_op_node);
  m_para_vec.insert(m_para_vec.end(), m_plan.pad_words.begin(), m_plan.pad_words.end());
  for (const IBDParaTableItem& row : m_plan.ibd_rows) AddIbdRow(row);
  for (const DoutMivoParaTableItem& row : m_plan.dout_rows) AddDoutRow(row);
  return status;
}

// A consumer of a width that C cannot take still gets its record, of data width 0.
void MatrixBlockNode::SetDebugInfo() {
  const MatrixPlan& p = m_plan;
  const std::optional<uint32_t> bytes = p.NextElementBytes();
  if (!bytes) {
    // NOLINTNEXTLINE(bugprone-unchecked-optional-access): only a set mode has no element size
    LOG_ERROR("data bit mode set wrong, Return = %d\n", static_cast<int>(*p.next_bit_mode));
  }
  DebugInfo& info = AddDebugInfo();
  info.m_data_width = static_cast<uint8_t>(bytes.value_or(0));
  info.m_result_w = p.outputs;
  info.m_result_h = p.input_height;
  info.m_result_c = 1;
  info.m_new_data_addr = p.output_addr;
  info.m_m2m_flag = 0;
  info.m_report_flag = m_op_node.IsReported();
  info.m_batch_flag = 1;
  info.m_row_ddr_size = CeilDiv(p.output_channel * bytes.value_or(1), p.align) * p.align;
  info.m_bond_flag = 0;
  info.m_output_delta = p.output_delta;
}

// ---- The layer ----

// The body of a block is generated once and runs for each block of rows of A.
Status MatrixBlockNode::GenInstForBlock() {
  if (!m_plan.constructed)
    return LOG_FAILURE(kMatrixBadNextBitMode, "ERROR: matrix construction error\n");
  RETURN_IF_FAILED(SliceBlock());
  SetDebugInfo();
  const MatrixPlan& p = m_plan;
  Pulse(FLAG_REG_LAYRE_BEGIN);

  const std::vector<ScopedGpr> g = TakeGprs(kFrameRegCount);
  const GprId more_rows = g[0], a_addr = g[1], c_addr = g[2], carry = g[4], scratch = g[5],
              rows = g[6], rows_left = g[7];
  GenGprMoveInstImmU(rows_left, p.input_height);
  GenLaneMasks(*this, scratch, rows_left, p.is_16bit);
  GenBatchAddr(a_addr, scratch, p.a_picture_bytes != 0, p.a_picture_bytes, p.input_a_low);
  GenGprMoveInstImmU(c_addr, p.output_addr);
  GenGprMoveInstImm(g[8], 0);

  const auto next_block = Here();
  GenPassHead(*this, more_rows, rows, rows_left, carry, p.rows_per_block);
  GenGprMoveInstImmU(scratch, p.input_a_high);
  GenInstForDataBatch({.a_high = scratch, .a_addr = a_addr, .c_addr = c_addr, .rows = rows});
  GenSSAddInstImmU(a_addr, scratch, a_addr, p.rows_per_block * p.data_ddr_length);
  GenSSAddInstImmU(c_addr, scratch, c_addr, p.rows_per_block * p.output_row_bytes);
  GenSSGtInstImm(scratch, rows_left, 0);
  GenGotoConInst(scratch, next_block);

  GenEnginesRelease(*this);
  return kOk;
}

// ---- One block of rows of A ----

void MatrixBlockNode::GenInstForDataBatch(const BlockRegs& block) {
  const MatrixPlan& p = m_plan;
  const std::vector<ScopedGpr> gprs = TakeGprs(kBodyRegCount);
  BodyRegs s;
  for (size_t i = 0; i < s.size(); ++i) s[i] = gprs[i];

  GenGprMoveInst(s[kReadAddr1], block.rows);
  StartTableLoad(s[kCond], s[kLen], AddrKind::kIbdRow);
  Wait(FLAG_REG_TABLE_LOAD_DONE);
  StartTableLoad(s[kCond], s[kLen], AddrKind::kDoutRow);

  // The block of A lands at RAM address 0, and the store takes one row of C for each of its rows.
  GenSSMulInstImm(s[kCond], s[kReadAddr1], block.rows, static_cast<int32_t>(p.data_ddr_length));
  GenGprMoveInst(s[kReads], block.a_addr);
  GenGprMoveInst(s[kHigh], block.a_high);
  GenGprMoveInstImm(s[kBAddr], 0);
  GenGprMoveInstImm(s[kLen], 0);
  GenDataLoadInst(
      {s[kLen], s[kCond], s[kReads], s[kHigh], s[kBAddr]},
      {.in_mode = IN_INTER_TEMP_MODE, .data_mode = VECTOR_128_MODE, .report_flag = true});

  GenGprMoveInst(s[kLen], block.c_addr);
  GenGprMoveInstImmU(s[kCond], p.OutputUnits());
  GenGprMoveInstImm(s[kReads], 1);
  GenGprMoveInstImmU(s[kHigh], p.output_channel);
  Wait(FLAG_REG_TABLE_LOAD_DONE);
  GenDataStoreInst({s[kLen], s[kCond], s[kReads], s[kHigh], block.rows},
                   {.bond = 1,
                    .output_mode = OUT_INTER_TEMP_MODE,
                    .quant_mode = p.output_quant_mode,
                    .quant_delta = p.output_delta,
                    .data_mode = FC_MODE,
                    .af_type = ONLY_BATCH_NORM,
                    .report_flag = true,
                    .upload_flag = false});

  // The first group goes into the first half.
  GenGprMoveInstImm(s[kBank], 0);
  GenGprMoveInstImmU(s[kRest], p.matrix_data_len);
  GenBatchAddr(s[kBAddr], s[kCarry], p.b_picture_bytes != 0, p.b_picture_bytes, p.input_b_low);
  GenGroupLoads(s, p.GroupEngines(p.loop_matrix_load >= 2));
  Wait(FLAG_REG_DATA_LOAD_PING_DONE, FLAG_REG_PARA_LOAD_PING_DONE);

  GenPadLanes(s, block.rows);

  if (p.loop_matrix_load >= 3) GenGroupStage(s, GroupStage::kMiddle, block.rows);
  if (p.loop_matrix_load >= 2) GenGroupStage(s, GroupStage::kNextToLast, block.rows);
  GenGroupStage(s, GroupStage::kLast, block.rows);
  Wait(FLAG_REG_DOUT_DONE, FLAG_REG_DOUT_DOUT_DONE);
}

// The lanes of the last column of every row of A that lie beyond K take the pad pattern, one lane
// after the other, from the layer's parameter words.
void MatrixBlockNode::GenPadLanes(const BodyRegs& s, GprId rows) {
  const MatrixPlan& p = m_plan;
  const uint32_t lanes = p.PadLanes();
  if (lanes == 0) return;
  const uint32_t k = p.input_width;
  const GprId via = s[kCarry];
  GprId len = rows;
  uint32_t first_lane = 0, lane_step = 0;
  if (p.calc_type == CalcType::k8Bit) {
    GenGprMoveInst(via, rows);
    GenConfigSetInst(via, CONFIG_IBD_DIN_WIDTH);
    GenCeilDiv(*this, via, s[kRest], s[kCond], rows, p.align);
    GenSSMulInstImm(s[kValidAddr], s[kRest], via, static_cast<int32_t>(p.align / kUnitBytes));
    GenConfigSetInst(s[kValidAddr], CONFIG_IBD_ALIGN_BYTES);
    GenConfig(CONFIG_IBD_W_RAM_OFFSET, via, CeilDiv(k, kLaneBytes8));
    GenConfig(CONFIG_IBD_H_RAM_OFFSET, via, CeilDiv(k, kLaneBytes8));
    GenConfig(CONFIG_IBD_W_STEP, via, 1);
    GenGprMoveInstImmU(s[kReadAddr1], k / kLaneBytes8 * kColumnRamStep);
    first_lane = k % kLaneBytes8;
    lane_step = 1;
  } else {
    GenConfig(CONFIG_IBD_DIN_WIDTH, via, kPadRows16);
    GenConfig(CONFIG_IBD_ALIGN_BYTES, via, kPadAlignUnits16);
    GenConfig(CONFIG_IBD_W_RAM_OFFSET, via, CeilDiv(2 * k, kUnitBytes));
    GenConfig(CONFIG_IBD_H_RAM_OFFSET, via, CeilDiv(2 * k, kUnitBytes));
    GenConfig(CONFIG_IBD_W_STEP, via, 1);
    GenGprMoveInstImmU(s[kReadAddr1], k / kLaneElements16 * kColumnRamStep);
    len = s[kValidAddr];
    GenGprMoveInst(len, rows);
    GenSSMulInstImm(len, s[kCalcReadLen], len, 2);
    first_lane = 2 * k % kLaneBytes8;
    lane_step = 2;
  }
  GenAddrMove(s[kCalcAddr], AddrKind::kParaWords);
  GenGprMoveInstImm(s[kCalcReadLen], 0);
  for (uint32_t lane = 0; lane < lanes; ++lane) {
    GenDataLoadInst({s[kReadAddr1], len, s[kCalcAddr], s[kCalcReadLen], s[kCalcReadLen]},
                    {.in_mode = IN_INTER_BASE_MODE,
                     .mask_start = (first_lane + lane_step * lane) % kLaneBytes8,
                     .mask = lane_step,
                     .data_mode = CONV_MODE,
                     .report_flag = lane + 1 == lanes});
  }
  Wait(FLAG_REG_DATA_LOAD_PING_DONE);
}

void MatrixBlockNode::GenGroupLoads(const BodyRegs& s, uint32_t engines) {
  for (uint32_t engine = 0; engine < engines; ++engine) {
    GenParaLoadInst(s[kBank], s[kRest], s[kBAddr], static_cast<int32_t>(engine), DW_MODE_BY_PASS,
                    engine + 1 == engines, INTER_TEMP_TYPE);
    GenSSAddInstImmU(s[kBAddr], s[kCarry], s[kBAddr], m_plan.StrideB());
  }
}

// Every stage but the last loads a group into one half and computes the group before it from the
// other. The middle groups keep the bank word of the kernel reads from one group to the next.
void MatrixBlockNode::GenGroupStage(const BodyRegs& s, GroupStage stage, GprId rows) {
  const MatrixPlan& p = m_plan;
  const bool is_last = stage == GroupStage::kLast;
  const bool is_middle = stage == GroupStage::kMiddle;
  GenGprMoveInstImmU(s[kReadLen], p.matrix_data_len);
  if (is_last) GenGprMoveInstImm(s[kReadAddr0], 0);
  GenGprMoveInstImm(s[kReadAddr1], 0);
  if (is_last) {
    GenGprMoveInstImmU(s[kCalcReadLen], p.ip_read_data_len);
    GenGprMoveInstImmU(s[kValidAddr], p.matrix_valid_addr);
  } else {
    GenGprMoveInstImmU(s[kValidAddr], p.matrix_valid_addr);
    GenGprMoveInstImmU(s[kCalcReadLen], p.ip_read_data_len);
  }
  GenGprMoveInstImmU(s[kCalcLen], is_last ? p.last_ip_data_len : p.ip_data_len);

  JumpTarget next_group;
  if (is_middle) {
    GenGprMoveInstImmU(s[kGroupsLeft], p.loop_matrix_load - 2);
    next_group = Here();
    GenSSSubInstImm(s[kGroupsLeft], s[kCarry], s[kGroupsLeft], 1);
    GenSSXorInstImm(s[kBank], s[kBank], 1);
    GenGprMoveInstImmU(s[kRest], p.matrix_data_len);
    GenGroupLoads(s, p.GroupEngines(true));
  } else if (!is_last) {
    GenGprMoveInstImmU(s[kRest], p.matrix_data_len);
    GenSSXorInstImm(s[kBank], s[kBank], 1);
    GenGroupLoads(s, p.GroupEngines(false));
  }

  if (is_last) {
    GenGprMoveInst(s[kCalcAddr], s[kBank]);
  } else {
    GenSSXorInstImm(s[kCalcAddr], s[kBank], 1);
    GenGprMoveInstImm(s[kReadAddr0], 0);
  }
  GenSSAddInst(s[kReadAddr0], s[kRest], s[kReadAddr0], s[kCalcAddr]);
  GenGprMoveInstImm(s[kCalcAddr], 0);
  GenIPCalcInst(s[kCalcAddr], s[kCalcReadLen], s[kCalcLen], rows, p.is_16bit, /*bias=*/false,
                /*mode=*/true);
  GenKernelReads(*this,
                 {.cond = s[kCond],
                  .reads = s[kReads],
                  .quotient = s[kCond],
                  .rest = s[kRest],
                  .len = s[kReadLen],
                  .addr0 = s[kReadAddr0],
                  .addr1 = s[kReadAddr1],
                  .valid = s[kValidAddr],
                  .outputs = s[kCalcLen],
                  .rounds = s[kKernelRounds],
                  .reads_left = s[kReadsLeft],
                  .batch = rows},
                 {.is_16bit = p.is_16bit,
                  .valid_addr = p.matrix_valid_addr,
                  .reset_valid = true,
                  .next_row = !is_middle});
  if (is_last) return;
  GenParaLoadWait(*this, s[kBank], s[kRest]);
  if (is_middle) GenGotoConInst(s[kGroupsLeft], next_group);
}

}  // namespace tarlen
