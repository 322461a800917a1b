#include "instblocknode/core/list_block_node.h"

#include <ostream>

#include "instblocknode/framework/gpr_ram.h"

namespace tarlen {
namespace {

// The positions of the two frame registers that the loaders receive.
constexpr size_t kEntryReg = 0;
constexpr size_t kOutputReg = 6;

InputConversion ConversionOf(const OpNode& node, const OpNode* consumer) {
  InputConversion conversion;
  if (node.m_data_bit_mode < DataBitMode::k32Bit) {
    conversion.in_mode = node.m_data_bit_mode == DataBitMode::k8Bit ? IN_LINEAR8_TO_LINEAR32
                                                                    : IN_NONLINEAR16_TO_LINEAR32;
    conversion.in_delta = node.m_data_delta;
  }
  if (consumer) {
    conversion.out_mode = StoreQuantMode(consumer->m_data_bit_mode);
    conversion.out_delta = consumer->IsOneOf(OpType::kEltwise, OpType::kMatMul)
                               ? FindInputDelta(*consumer, node).value_or(0)
                               : consumer->m_data_delta;
  }
  return conversion;
}

}  // namespace

ListBlockNode::ListBlockNode(OpNode& op_node, GPRManager& gprs)
    : OpBlockNode(op_node, gprs), m_conversion(ConversionOf(op_node, FirstConsumer())) {
  if (op_node.m_output_addrs.empty()) LOG_ERROR("new addr is not set");
  if (op_node.m_bond_type == BondType::kBond4)
    LOG_ERROR("input bond error, bond = %d", static_cast<int>(op_node.m_bond_type));
}

void ListBlockNode::PrintInfo(std::ostream& os) const {
  os << "ListBlockNode-----"
     << "[m_input_width : " << m_op_node.m_input_width << " ] "
     << "[m_input_height : " << m_op_node.m_input_height << " ] "
     << "[m_input_channel : " << m_op_node.m_input_channel << " ] "
     << "[ m_is_vector : " << (m_op_node.m_bond_type == BondType::kBond0) << " ]"
     << "[ m_quant_mode_ibd : " << static_cast<int>(m_conversion.in_mode) << " ]"
     << "[ m_quant_delta_ibd : " << m_conversion.in_delta << " ]"
     << "[ m_quant_mode_dout : " << static_cast<int>(m_conversion.out_mode) << " ]"
     << "[ m_quant_delta_dout : " << m_conversion.out_delta << " ]"
     << "[ m_height_per_ibd : " << m_plan.pass_rows << " ]"
     << "[ m_list_length_per_pic : " << m_plan.entry_bytes << " ]" << std::endl;
}

Status ListBlockNode::GenInstForBlock() {
  RETURN_IF_FAILED(SliceBlock());
  SetDebugInfo();
  if (m_op_node.m_preprocess.has_mean) RETURN_IF_FAILED(CheckMeanSubtraction(m_op_node, m_is_m2m));

  Pulse(FLAG_REG_LAYRE_BEGIN);
  const FrameRegs r = TakeGprs<std::tuple_size_v<FrameRegs>>();
  GenGprMoveInstImmU(r[kOutputReg], OutputAddr());
  GenTableLoads(r);
  GenEntryLoad(r);
  if (m_op_node.m_recurrent_input) {
    if (m_op_node.m_loads_sequence_lengths) GenSequenceLengthLoad(r);
  } else if (FirstConsumer() && IsOutputBatched()) {
    GenAddBatchOffset(r[kOutputReg], r[1], r[2], m_op_node.m_aligned_output_data_size);
  }

  GenPictureLoad({.node = *this,
                  .plan = m_plan,
                  .conversion = m_conversion,
                  .output_element_bytes = OutputElementBytes(),
                  .is_m2m = m_is_m2m,
                  .entry = r[kEntryReg],
                  .output = r[kOutputReg]});
  Pulse(FLAG_REG_LAYER_END);
  return kOk;
}

Status ListBlockNode::SliceBlock() {
  if (const Status status = InputPlan::Make(m_op_node, OutputElementBytes(), m_plan); status != kOk)
    return status;

  OpNode* consumer = FirstConsumer();
  if (!m_plan.is_vector && m_plan.picture_passes.count <= 1 && m_next_block_nodes.size() == 1 &&
      IsWindowLayer(*consumer)) {
    BondType bond = BondType::kBond0;
    RETURN_IF_FAILED(LastNextBlockNode()->IsM2M(bond));
    m_is_m2m = consumer->m_m2m_flag;
  }
  if (!m_next_block_nodes.empty()) consumer->m_m2m_flag = m_is_m2m;
  if (m_is_m2m) consumer->SetM2MPingFlag(false);
  return kOk;
}

void ListBlockNode::SetDebugInfo() {
  DebugInfo& info = AddDebugInfo();
  info.m_data_width = OutputElementBytes();
  info.m_result_w = m_plan.is_vector ? m_op_node.m_input_channel : m_op_node.m_input_width;
  info.m_result_h = m_plan.is_vector ? 1 : m_op_node.m_input_height;
  info.m_result_c = m_plan.is_vector ? 1 : m_op_node.m_input_channel;
  info.m_m2m_flag = m_is_m2m;
  info.m_report_flag = m_op_node.IsReported();
  info.m_row_ddr_size =
      CeilAlign(m_plan.output_row_bytes, m_is_m2m ? kUnitBytes : m_op_node.m_align_bytes);
  info.m_output_delta = m_conversion.out_delta;
}

void ListBlockNode::GenTableLoads(const FrameRegs& r) {
  const GprId len = r[0], addr = r[1], index = r[2], pitch = r[3], unused = r[4];

  // Only the runtime knows the pitch of the picture's rows.
  GenGprMoveInstImmU(len, TableBytesOf(AddrKind::kIbdRow));
  GenAddrMove(addr, AddrKind::kIbdRow, AddIbdRow(m_plan.ibd_row));
  GenReadWord(pitch, index, gpr_ram::kInputPitches + m_op_node.m_input_index);
  GenTableLoadInstAligned(IBD_TABLE, addr, len, pitch, unused);
  Wait(FLAG_REG_TABLE_LOAD_DONE);

  const bool padded_rows = !m_plan.is_vector && !m_is_m2m;
  DoutMivoParaTableItem row =
      DoutOnlyRow(padded_rows ? RestUnits(m_plan.output_row_bytes, m_op_node.m_align_bytes) : 0);
  row.m_dout_c_addr_offset = m_plan.output_plane_bytes;
  GenGprMoveInstImmU(len, TableBytesOf(AddrKind::kDoutRow));
  GenAddrMove(addr, AddrKind::kDoutRow, AddDoutRow(row));
  GenTableLoadInst(DOUT_MIVO_TABLE, addr, len);
  Wait(FLAG_REG_TABLE_LOAD_DONE);
}

// Loads the picture's entry to the start of the GPR RAM, and moves the list's pointer on.
void ListBlockNode::GenEntryLoad(const FrameRegs& r) {
  const GprId entry = r[kEntryReg], link_word = r[1], parity = r[2], link = r[3], len = r[4];
  const GprId scratch = r[5];

  GenReadWord(link, link_word, gpr_ram::kPictureLinks + m_op_node.m_input_index);
  GenGprMoveInstImm(entry, 0);
  GenGprMoveInstImmU(len, CeilAlign(m_plan.entry_bytes, gpr_ram::kLineBytes));
  GenGprLoadInst(entry, len, link, scratch, PIC_LINK_BASE);

  if (m_plan.entry_bytes >= gpr_ram::kLineBytes) {
    GenSSAddInst(link, scratch, link, len);
  } else {
    // Two pictures share a line. The odd one has its second half, and leaves it behind.
    const GprId picture = GenPictureNumber(*this, parity, scratch);
    GenSSDivInstImm(scratch, parity, picture, 2);
    GenSSEqInstImm(scratch, parity, 0);
    auto* even = GenGotoConInst(scratch);
    GenSSAddInst(link, scratch, link, len);
    GenGprMoveInstImm(entry, gpr_ram::kLineWords / 2);
    Land(even);
    GenGprMoveInstImm(parity, 0);
  }
  GenGprMoveInst(link_word, link, GPR_TO_GPR_RAM);
  Wait(FLAG_REG_GPR_LOAD_DONE);
}

// The lengths come for several pictures at a time, so only the first of those loads them.
void ListBlockNode::GenSequenceLengthLoad(const FrameRegs& r) {
  const GprId index = r[1], low = r[2], high = r[3], len = r[4], scratch = r[5];

  const GprId picture = r[1], place = r[2], block = r[3];
  if (const GprId number = GenPictureNumber(*this, picture, r[2]); number != picture)
    GenGprMoveInst(picture, number);
  GenSSDivInstImm(block, place, picture, gpr_ram::kSequenceBlockPictures);
  GenSSGtInstImm(scratch, place, 0);
  auto* loaded = GenGotoConInst(scratch);

  GenReadWord(low, index, gpr_ram::kRoiAddrs);
  GenReadWord(high, index, gpr_ram::kRoiAddrs + 1);
  GenGprMoveInstImm(index, gpr_ram::LineOf(gpr_ram::kSequenceBlock));
  GenGprMoveInstImm(len, gpr_ram::kSequenceBlockBytes);
  GenGprLoadInst(index, len, low, high, NO_BASE_TYPE);
  Wait(FLAG_REG_GPR_LOAD_DONE);

  GenSSAddInst(low, scratch, low, len);
  GenSSAddInst(high, len, high, scratch);
  GenWriteWord(index, gpr_ram::kRoiAddrs, low);
  GenWriteWord(index, gpr_ram::kRoiAddrs + 1, high);

  Land(loaded);
  GenGprMoveInstImm(scratch, 0);
}

}  // namespace tarlen
