#include "instblocknode/core/report/report_block_node.h"

#include <ostream>

#include "instblocknode/framework/branch_wait.h"
#include "instblocknode/framework/control.h"

namespace tarlen {
namespace {

// A box is four coordinates and a score, and may have a class id.
constexpr uint32_t kBoxValues = 5;

}  // namespace

struct ReportBlockNode::FrameRegs {
  GprId a, b, index, pitch, size, carry, addr_low, addr_high;
};

ReportBlockNode::ReportBlockNode(OpNode& op_node, GPRManager& gprs)
    : OpBlockNode(op_node, gprs), m_plan(op_node) {
  if (op_node.m_input_addrs.empty()) LOG_ERROR("old addr is not set");
  if (op_node.m_bond_type == BondType::kBond4)
    LOG_ERROR("input bond error, bond = %d", static_cast<int>(op_node.m_bond_type));
}

bool ReportBlockNode::ReadsDecodedBoxes() const {
  return !m_op_node.m_prev_nodes.empty() && m_op_node.m_prev_nodes[0]->IsOneOf(OpType::kDecBbox);
}

Status ReportBlockNode::GenInstForBlock() {
  if (m_op_node.m_data_bit_mode > DataBitMode::k32Bit) {
    return LOG_FAILURE(kReportBitModeError, "data bit mode set wrong, Return = %d\n",
                       static_cast<int>(m_op_node.m_data_bit_mode));
  }
  SetDebugInfo();
  Pulse(FLAG_REG_LAYRE_BEGIN);
  if (m_plan.by_lines || (m_op_node.IsVarLengthOutput() && m_op_node.IsBboxReport())) {
    const ScopedGpr label = TakeGpr();
    Control::SetSharedGpr(*this, label);
    GenInstForBboxReport();
  } else {
    RETURN_IF_FAILED(m_plan.Slice());
    AddTableRows();
    GenSlicedReport();
  }
  Pulse(FLAG_REG_LAYER_END);
  return kOk;
}

void ReportBlockNode::SetDebugInfo() {
  DebugInfo& info = AddDebugInfo();
  info.m_new_data_addr = 0;
  info.m_report_flag = m_op_node.IsReported();
  info.m_data_width = m_plan.element_bytes;
  info.m_result_w = m_plan.is_vector ? m_plan.channels : m_plan.width;
  info.m_result_h = m_plan.is_vector ? 1 : m_plan.height;
  info.m_result_c =
      m_plan.is_vector || (ReadsDecodedBoxes() && IsInBoxLoop()) ? 1 : m_plan.channels;
  if (m_plan.IsRecurrent() && !m_plan.is_vector) std::swap(info.m_result_w, info.m_result_h);
  info.m_row_ddr_size = CeilAlign(info.m_result_w * m_plan.element_bytes, kUnitBytes);
  info.m_var_length_flag = m_op_node.IsVarLengthOutput();
  info.m_multi_class_output = m_op_node.IsVarLengthOutput() && IsInBoxLoop();
  info.m_report_block_flag = m_plan.by_lines;
}

void ReportBlockNode::AddTableRows() {
  const uint32_t row_bytes = m_plan.ibd_row_bytes;
  AddIbdRow(VpuIbdRow(row_bytes, m_plan.align));
  DoutMivoParaTableItem dout = DoutOnlyRow(RestUnits(row_bytes, m_plan.align));
  dout.m_dout_c_addr_offset = m_plan.is_vector ? CeilAlign(row_bytes, m_plan.align)
                                               : m_plan.height * kUnitBytes * UsedUnits(row_bytes);
  AddDoutRow(dout);
}

void ReportBlockNode::GenSlicedReport() {
  const auto gprs = TakeGprs<9>();
  const FrameRegs r{gprs[0], gprs[1], gprs[2], gprs[3], gprs[4], gprs[5], gprs[6], gprs[7]};
  const GprId store_offset = r.carry;

  GenReadWord(r.pitch, r.index, PitchWord());
  GenReadWord(r.addr_low, r.index, AddrWord());
  GenReadWord(r.addr_high, r.index, AddrWord() + 1);
  GenConfigSetInst(r.addr_low, CONFIG_RESULT_ADDR_LOW);
  GenConfigSetInst(r.addr_high, CONFIG_RESULT_ADDR_HIGH);

  InstructionBase* past_last_step = GenAddressAdvance(r);
  GenGprMoveInstImm(store_offset, 0);
  GenWriteWord(r.index, AddrWord(), r.addr_low);
  GenWriteWord(r.index, AddrWord() + 1, r.addr_high);
  if (!m_op_node.m_m2m_flag) GenRowLoad(r, AddrKind::kIbdRow);

  if (m_op_node.IsBboxReport()) {
    GenGprMoveInstImmU(r.a, m_plan.channels);
    GenSSMulInstImm(r.a, r.b, r.a, sizeof(uint32_t));
    GenGprMoveInstImm(r.b, 0);
    GenGprStoreInst(store_offset, r.a, r.b, true);
    Wait(FLAG_REG_GPR_STORE_DONE);
  } else if (m_op_node.IsVarLengthOutput()) {
    GenRowLoad(r, AddrKind::kDoutRow);
    GenReadWord(r.size, r.addr_low, gpr_ram::kBoxCount);
    GenSSMulInstImm(r.size, r.addr_high, r.size, kBoxValues + m_op_node.m_detection.use_class_id);
    GenGprMoveInstImmU(r.index, m_plan.height);
    GenInstForVarLengthData(r.size, r.pitch, r.index, store_offset);
  } else {
    GenInstForData(store_offset);
  }

  if (past_last_step) {
    Land(past_last_step);
    GenGprMoveInstImm(r.carry, 0);
  }
}

// Moves the address past what this run writes. Returns the jump, if any, that skips the copy.
InstructionBase* ReportBlockNode::GenAddressAdvance(const FrameRegs& r) {
  InstructionBase* skip = nullptr;
  GprId bytes = r.pitch;
  if (m_plan.IsRecurrent()) {
    skip = GenRowsOfThisStep(r);
    GenSSMulInst(r.pitch, r.carry, r.pitch, r.b);
  } else if (m_op_node.IsVarLengthOutput()) {
    bytes = r.index;
    GenReadWord(r.size, r.index, gpr_ram::kVarLengthCount);
    GenSSMulInstImm(r.a, r.carry, r.size, kPointBytes);
    GenSSSubInstImm(bytes, r.carry, r.pitch, 1);
    GenSSAddInst(bytes, r.carry, r.a, bytes);
    GenSSDivInst(bytes, r.carry, bytes, r.pitch);
    GenSSMulInst(bytes, r.carry, bytes, r.pitch);
    GenSSMulInstImm(bytes, r.carry, bytes, m_plan.height);
  } else if (!m_plan.is_vector) {
    bytes = r.size;
    GenSSMulInstImm(bytes, r.carry, r.pitch, m_plan.Rows());
  }
  GenAdd64(r.addr_low, r.addr_high, r.carry, bytes);
  return skip;
}

// Leaves in `r.b` the rows by which a recurrent report moves on.
InstructionBase* ReportBlockNode::GenRowsOfThisStep(const FrameRegs& r) {
  const GprId word = r.a, rows = r.b, steps_done = r.index, condition = r.carry;
  if (m_plan.sequence == SequenceReport::kStreamStates) {
    GenReadWord(rows, word, gpr_ram::kSequenceCount);
    return nullptr;
  }

  // The streams of a batch lie one after another, so the address moves once, behind the last step.
  if (m_plan.sequence == SequenceReport::kStreamSteps) {
    GenReadWord(rows, word, gpr_ram::kLongestSequence);
    GenSSAddInstImm(steps_done, r.carry, REG_FLX_LOOP_COUNT, 1);
    GenSSEqInst(condition, rows, steps_done);
    GenSSXorInstImm(condition, condition, 1);
    GenGprMoveInstImm(rows, 0);
    auto* more_steps = GenGotoConInst(condition);
    GenReadWord(rows, word, gpr_ram::kTotalSequenceSteps);
    Land(more_steps);
    GenGprMoveInstImm(r.carry, 0);
    return nullptr;
  }

  GenReadWord(rows, word, gpr_ram::kBatchesDone);
  GenSSDivInstImm(r.carry, rows, rows, gpr_ram::kSequenceBlockPictures);
  GenSSAddInstImm(word, r.carry, rows, gpr_ram::kSequenceLengths);
  GenGprMoveInst(rows, word, GPR_RAM_TO_GPR);
  GenSSAddInstImm(steps_done, r.carry, REG_FLX_LOOP_COUNT, 1);
  GenSSGtInst(condition, steps_done, rows);
  GenGprMoveInstImm(rows, 0);
  auto* past_last_step = GenGotoConInst(condition);
  GenGprMoveInstImm(rows, 1);
  return past_last_step;
}

void ReportBlockNode::GenRowLoad(const FrameRegs& r, AddrKind kind) {
  GenGprMoveInstImmU(r.a, TableBytesOf(kind));
  GenAddrMove(r.b, kind);
  GenTableLoadInst(TableTypeOf(kind), r.b, r.a);
  Wait(FLAG_REG_TABLE_LOAD_DONE);
}

void ReportBlockNode::GenWaitForHalf(GprId half, GprId scratch) {
  GenSSEqInstImm(scratch, half, 1);
  GenBranchWait(*this, scratch, Bits(FLAG_REG_DATA_LOAD_PING_DONE),
                Bits(FLAG_REG_DATA_LOAD_PONG_DONE));
  GenGprMoveInstImm(scratch, 0);
}

void ReportBlockNode::PrintInfo(std::ostream& os) const {
  os << "ReportBlockNode-----[m_input_width : " << m_plan.width << " ] "
     << "[m_input_height : " << m_plan.height << " ] [m_input_channel : " << m_plan.channels
     << " ] "
     << "[ m_is_vector : " << m_plan.is_vector << " ]"
     << "[ m_quant_mode_ibd : " << static_cast<int>(IN_NO_QUANT) << " ][ m_quant_delta_ibd : 0 ]"
     << "[ m_quant_mode_dout : " << static_cast<int>(OUT_NO_QUANT) << " ][ m_quant_delta_dout : 0 ]"
     << "[ m_input_addr_high : 0 ][ m_input_addr_low : " << InputAddr() << " ]"
     << "[ m_height_per_ibd : " << m_plan.slice_size << " ]" << std::endl;
}

}  // namespace tarlen
