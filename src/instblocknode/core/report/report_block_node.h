// Copies a result from the temporary buffer into the report area that the host supplies at run
// time. The area's address and row pitch wait in GPR RAM, and each run moves the address on. The
// data passes through the input buffer and the vector unit unchanged.
#pragma once

#include "instblocknode/core/report/report_plan.h"
#include "instblocknode/framework/gpr_ram.h"
#include "instblocknode/framework/op_block_node.h"

namespace tarlen {

class ReportBlockNode final : public OpBlockNode {
 public:
  ReportBlockNode(OpNode& op_node, GPRManager& gprs);

  void PrintInfo(std::ostream& os) const override;

 private:
  struct FrameRegs;
  struct DataRegs;
  struct VarLengthRegs;

  static constexpr LoadOptions kLoad = {
      .mask = kPointBytes, .data_mode = VECTOR_512_MODE, .report_flag = true};

  uint32_t PitchWord() const { return gpr_ram::kReportPitches + m_op_node.m_input_index; }
  uint32_t AddrWord() const { return gpr_ram::kReportAddrs + 2 * m_op_node.m_input_index; }
  bool IsInBoxLoop() const { return m_op_node.m_detection.multi_class_output; }
  bool ReadsDecodedBoxes() const;

  // report_block_node.cc
  Status GenInstForBlock() override;
  void SetDebugInfo();
  void AddTableRows();
  void GenSlicedReport();
  InstructionBase* GenAddressAdvance(const FrameRegs& r);
  InstructionBase* GenRowsOfThisStep(const FrameRegs& r);
  void GenRowLoad(const FrameRegs& r, AddrKind kind);
  void GenWaitForHalf(GprId half, GprId scratch);

  // plain_report.cc
  void GenInstForData(GprId store_offset);
  JumpTarget GenStreamLoopHead(const DataRegs& r);
  std::array<InstructionBase*, 2> GenSkipOfEndedStream(const DataRegs& r);
  void GenPictureOffset(const DataRegs& r);
  void LoadIbdDoutTable(const DataRegs& r);
  void GenTensorRest(const DataRegs& r, GprId carry, uint32_t rows);
  void GenSliceStep(const DataRegs& r, bool loads_last);
  void GenSliceStore(const DataRegs& r, bool last);
  void GenSliceLoad(const DataRegs& r);
  void GenLastDoutRow(const DataRegs& r);

  // var_length_report.cc
  void GenInstForVarLengthData(GprId count, GprId pitch, GprId height, GprId store_offset);
  void GenSegmentCounts(const VarLengthRegs& r, GprId count, GprId height);
  void GenFullSegmentGeometry(const VarLengthRegs& r, GprId count);
  void GenLastSegmentGeometry(const VarLengthRegs& r);
  void GenSegmentLoadLength(const VarLengthRegs& r, GprId size);
  void GenSegmentLoad(const VarLengthRegs& r);
  void GenSegmentStore(const VarLengthRegs& r, bool sets_rest, bool last);
  void GenPitchedBytes(const VarLengthRegs& r, GprId des, GprId bytes);
  void GenUnits(const VarLengthRegs& r, GprId des, GprId bytes);

  // box_report.cc
  void GenInstForBboxReport();
  void GenLengthHeader(GprVariable& offset);
  void GenLengthHeaderWord(GprVariable& offset, GprVariable& base_low, GprVariable& base_high);
  void GenLinesOfThisClass(GprVariable& input_addr, GprVariable& offset);
  void GenLinesOfAllClasses(GprVariable& input_addr, GprVariable& offset);
  void GenInstForBboxOneLine(GprVariable& input_addr, const GprVariable& length,
                             GprVariable& offset, const GprVariable& is_last);
  void GenLineCopy(GprVariable& input_addr, const GprVariable& length, const GprVariable& offset,
                   const GprVariable& is_last, const GprVariable& zero);
  bool LinesHaveFixedLength() const;
  uint32_t InputLineBytes() const;

  ReportPlan m_plan;
};

}  // namespace tarlen
