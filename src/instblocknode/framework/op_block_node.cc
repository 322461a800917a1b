#include "instblocknode/framework/op_block_node.h"

#include "global/public_functions/ceil.h"
#include "instblocknode/framework/input_buffer.h"

namespace tarlen {
namespace {

Status CheckDataBitMode(const OpNode& node) {
  if (node.m_data_bit_mode > DataBitMode::k32Bit)
    return LOG_FAILURE(kFailure, "data bit mode not supported.\n");
  return kOk;
}

uint32_t LowWord(const std::vector<uint64_t>& addrs, size_t index) {
  return index < addrs.size() ? static_cast<uint32_t>(addrs[index]) : 0;
}

}  // namespace

InQuantizationMode LoadQuantMode(DataBitMode mode) {
  if (mode == DataBitMode::k8Bit) return IN_NONLINEAR8_TO_LINEAR32;
  return mode == DataBitMode::k16Bit ? IN_NONLINEAR16_TO_LINEAR32 : IN_NO_QUANT;
}

OutQuantizationMode StoreQuantMode(DataBitMode mode) {
  if (mode == DataBitMode::k8Bit) return OUT_LINEAR32_TO_NONLINEAR8;
  return mode == DataBitMode::k16Bit ? OUT_LINEAR32_TO_NONLINEAR16 : OUT_NO_QUANT;
}

IBDParaTableItem VpuIbdRow(uint32_t row_bytes, uint32_t align) {
  return {
      .m_din_width = row_bytes, .m_align_bytes = AlignedUnits(row_bytes, align), .m_width_step = 1};
}

DoutMivoParaTableItem DoutOnlyRow(uint32_t rest_units) {
  return {.m_dout_only_flag = 1, .m_rest_bytes = static_cast<uint8_t>(rest_units)};
}

DoutMivoParaTableItem ScaledDoutRow(const OpNode& node, float lower_bound) {
  DoutMivoParaTableItem row;
  row.m_prelu_c = node.m_relu.prelu_c;
  row.m_delta_a = node.m_dout_delta_a;
  row.m_delta_b = node.m_dout_delta_b;
  row.m_beta = static_cast<uint8_t>(node.m_dout_beta);
  row.SetUpBound(1.0f);
  row.SetLowerBound(lower_bound);
  row.m_range = kActivationTableRange;
  return row;
}

DoutMivoParaTableItem PlaneDoutRow(const OpNode& node, uint32_t height, uint32_t row_bytes,
                                   uint32_t align) {
  DoutMivoParaTableItem row{
      .m_dout_only_flag = 1,
      .m_dout_c_addr_offset = static_cast<uint32_t>(align * height * CeilDiv(row_bytes, align)),
      .m_beta = static_cast<uint8_t>(node.m_dout_beta),
      .m_delta_a = node.m_dout_delta_a,
      .m_delta_b = node.m_dout_delta_b,
      .m_range = kActivationTableRange};
  row.SetUpBound(1.0f);
  row.SetLowerBound(1.0f);
  return row;
}

Status OpBlockNode::Generate() {
  Fail(GenInstForBlock());
  return Finish();
}

OpNode* OpBlockNode::FirstConsumer() const {
  return m_op_node.m_next_nodes.empty() ? nullptr : m_op_node.m_next_nodes.front();
}

OpBlockNode* OpBlockNode::LastNextBlockNode() const {
  return m_next_block_nodes.empty() ? nullptr : m_next_block_nodes.back();
}

bool OpBlockNode::IsInputBatched(size_t input) const {
  return input < m_op_node.m_input_blobs.size() && IsPrevNodeBatch(m_op_node.m_input_blobs[input]);
}

uint32_t OpBlockNode::InputPictureBytes(size_t input) const {
  return m_op_node.m_input_blobs[input].m_producer_nodes.front()->m_aligned_output_data_size;
}

bool OpBlockNode::IsOutputBatched(size_t output) const {
  return output < m_op_node.m_output_blobs.size() &&
         IsNextNodeBatch(m_op_node.m_output_blobs[output]);
}

uint32_t OpBlockNode::InputAddr(size_t input) const {
  return LowWord(m_op_node.m_input_addrs, input);
}

uint32_t OpBlockNode::OutputAddr(size_t output) const {
  return LowWord(m_op_node.m_output_addrs, output);
}

bool OpBlockNode::HasOneInputAndOutput() const {
  return m_op_node.m_input_addrs.size() == 1 && m_op_node.m_output_addrs.size() == 1;
}

uint32_t OpBlockNode::InputElementBytes() const {
  return BytesPerElement(m_op_node.m_data_bit_mode);
}

uint32_t OpBlockNode::OutputElementBytes() const {
  const OpNode* consumer = FirstConsumer();
  return consumer ? BytesPerElement(consumer->m_data_bit_mode) : kPointBytes;
}

Status OpBlockNode::SetQuantModeForVpu(VpuQuant& quant) const {
  if (const Status status = CheckDataBitMode(m_op_node); status != kOk) return status;
  const bool raw_bytes = m_op_node.m_input_op && m_op_node.m_data_bit_mode == DataBitMode::k8Bit;
  quant.in_mode = raw_bytes ? IN_LINEAR8_TO_LINEAR32 : LoadQuantMode(m_op_node.m_data_bit_mode);

  const OpNode* consumer = FirstConsumer();
  if (!consumer) {
    if (m_op_node.m_report_flag == ReportFlag::kToHost) return kOk;
    return LOG_FAILURE(kFailure, "we must report to user when there is no next layer.\n");
  }
  quant.out_delta = consumer->GetOpType() == OpType::kEltwise
                        ? FindInputDelta(*consumer, m_op_node).value_or(quant.out_delta)
                        : consumer->m_data_delta;
  quant.out_mode = StoreQuantMode(consumer->m_data_bit_mode);
  return CheckDataBitMode(*consumer);
}

void OpBlockNode::GenBatchAddr(GprId addr, GprId carry, bool batched, uint32_t picture_bytes,
                               uint32_t base) {
  if (batched) {
    GenSSMulInstImm(addr, carry, REG_FLX_LOOP_COUNT, picture_bytes);
    GenSSAddInstImmU(addr, carry, addr, base);
  } else {
    GenGprMoveInstImmU(addr, base);
  }
}

void OpBlockNode::GenInputAddr(GprId addr, GprId carry, size_t input) {
  GenBatchAddr(addr, carry, IsInputBatched(input), m_op_node.m_aligned_input_data_size,
               InputAddr(input));
}

void OpBlockNode::GenOutputAddr(GprId addr, GprId carry) {
  GenBatchAddr(addr, carry, IsOutputBatched(), m_op_node.m_aligned_output_data_size, OutputAddr());
}

void OpBlockNode::AssignBatchAddr(GprVariable& addr, GprId high, bool batched,
                                  uint32_t picture_bytes, uint32_t base) {
  if (batched) {
    GenSSMulInstImm(addr, high, REG_FLX_LOOP_COUNT, picture_bytes);
    addr += base;
  } else {
    addr = base;
  }
}

void OpBlockNode::AssignInputAddr(GprVariable& addr, GprId high) {
  AssignBatchAddr(addr, high, IsInputBatched(), m_op_node.m_aligned_input_data_size, InputAddr());
}

void OpBlockNode::AssignOutputAddr(GprVariable& addr, GprId high) {
  AssignBatchAddr(addr, high, IsOutputBatched(), m_op_node.m_aligned_output_data_size,
                  OutputAddr());
}

InstructionBase* OpBlockNode::GenCompressIndexMove(GprId des) {
  AddPatch(
      {.move = GenGprMoveInstImm(des, 0), .kind = AddrKind::kCompressIndex, .op_node = &m_op_node});
  return GetLastInst();
}

void OpBlockNode::LoadVpuIbdRow(uint32_t row_bytes) {
  LoadTable(AddrKind::kIbdRow, AddIbdRow(VpuIbdRow(row_bytes, m_op_node.m_align_bytes)));
}

void OpBlockNode::LoadVpuDoutRow(uint32_t rest_units) {
  AddDoutRow(DoutOnlyRow(rest_units));
  // Always the block's first row, which is the only one that any layer adds this way.
  LoadTable(AddrKind::kDoutRow, 0);
}

void OpBlockNode::SetConvLoadParam() {
  const auto [addr, len] = TakeGprs<2>();
  SetConvLoadParam(addr, len);
}

void OpBlockNode::SetConvLoadParam(GprId addr, GprId len) {
  if (m_next_block_nodes.empty())
    return Fail(LOG_FAILURE(kFailure, "ERROR: Layer[%s] has no next layer to load its result.\n",
                            GetName().c_str()));
  IBDParaTableItem row;
  if (const Status status = LastNextBlockNode()->M2MSetIBDPara(row); status != kOk)
    return Fail(RUN_FAILURE(status));
  LoadTable(addr, len, AddrKind::kIbdRow, AddIbdRow(row));
}

void OpBlockNode::GenConsumerLoads(const LoadRegs& regs, uint32_t count, bool last) {
  if (m_next_block_nodes.empty())
    return Fail(LOG_FAILURE(kFailure, "ERROR: Layer[%s] has no next layer to load its result.\n",
                            GetName().c_str()));
  OpBlockNode& consumer = *LastNextBlockNode();
  if (const Status status = consumer.M2MDataLoad(regs, count, last); status != kOk)
    return Fail(RUN_FAILURE(status));
  TakeInsts(consumer);
}

void OpBlockNode::GenPlaneWords(
    uint32_t planes, uint32_t word_planes, GprId ram, GprId words_left, GprId carry,
    const std::function<void(uint32_t count, bool last_word)>& gen_word) {
  if (planes > word_planes) {
    GenGprMoveInstImmU(words_left, CeilDiv(planes, word_planes) - 1);
    const auto next_word = Here();
    gen_word(word_planes, /*last_word=*/false);
    GenSSSubInstImm(words_left, carry, words_left, 1);
    GenSSAddInstImmU(ram, carry, ram, kLoadLineStep);
    GenGotoConInst(words_left, next_word);
  }
  gen_word(GetLastBlock(planes, word_planes), /*last_word=*/true);
}

DebugInfo& OpBlockNode::AddDebugInfo() {
  DebugInfo& info = m_op_node.m_debug_infos.emplace_back();
  info.m_layer_type = static_cast<uint8_t>(GetOpType());
  info.m_new_data_addr = OutputAddr();
  info.m_report_flag = m_op_node.m_report_flag == ReportFlag::kToHost;
  return info;
}

}  // namespace tarlen
