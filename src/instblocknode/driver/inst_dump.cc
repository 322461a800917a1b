/*
 * Writes the generated program as text: the instructions of all segments to one file, and the ibd
 * and dout rows of the layers to two others. InstToStr walks the segments and their blocks in
 * order, and stops at the first file that does not open or jump that does not resolve. Blocks
 * written before such a jump stay in the files.
 */
#include "instblocknode/driver/inst_dump.h"

#include <fstream>
#include <sstream>
#include <string>

namespace tarlen {
namespace {

Status Open(std::ofstream& file, const char* name) {
  file.open(name);
  return file ? kOk : LOG_FAILURE(kDumpNotWritten, "%s open failed.\n", name);
}

void PrintHeading(std::ostream& out, const std::string& text) {
  out << std::string(20, '=') << ' ' << text << ' ' << std::string(50, '=') << '\n';
}

// Whether the instruction stands in the stream at the position that its address names.
bool IsInStream(const InstStream& stream, const InstructionBase* inst) {
  // The bound is checked before the lookup. Comparing pointers, not just addresses, rejects a
  // target in another segment whose address also exists in this one.
  return inst && inst->GetAddr() < stream.size() && stream[inst->GetAddr()] == inst;
}

// Writes nothing of the block when one of its jumps leaves the segment.
Status BlockNodeToStr(std::ostream& out, const InstStream& stream, const OpBlockNode& block) {
  const OpNode& node = block.GetOpNode();
  // Text collects here and reaches `out` only after the last jump has resolved.
  std::ostringstream text;
  PrintHeading(text, "instruction of " + node.GetName());
  PrintHeading(text,
               "whether last layer has M2M loaded data flag: " + std::to_string(node.m_m2m_flag));
  // Only the last consumer's flag is shown, and a node without consumers gets no such heading.
  if (!node.m_next_nodes.empty()) {
    PrintHeading(text, "whether this layer needs to M2M load data for next layer flag: " +
                           std::to_string(node.m_next_nodes.back()->m_m2m_flag));
  }
  for (const auto& inst : block.GetInstList()) {
    text << '[' << inst->GetAddr() << "] ";
    inst->Print(text);
    if (!inst->IsJump()) continue;
    // A jump that was never landed has a null target and fails here as well.
    if (!IsInStream(stream, inst->GetTarget()))
      return LOG_FAILURE(kJumpTargetNotFound, "goto dest is not found.\n");
    text << "[ goto node id:" << inst->GetTarget()->GetAddr() << "]\n";
  }
  out << text.str();
  return kOk;
}

// `rows` can be any range whose elements have a Print that takes the stream, so both tables share
// this function.
void RowsToStr(std::ostream& out, const char* table, const OpBlockNode& block, const auto& rows) {
  out << "=============== " << table << " para of " << block.GetName() << " ===============\n";
  for (const auto& row : rows) row.Print(out);
}

}  // namespace

Status InstToStr(const InstGenerator& generator) {
  std::ofstream insts, ibd_rows, dout_rows;
  RETURN_IF_FAILED(Open(insts, "instruction.txt"));
  RETURN_IF_FAILED(Open(ibd_rows, "ibd_para.txt"));
  RETURN_IF_FAILED(Open(dout_rows, "dout_mivo_para.txt"));

  int segment = 0;
  for (const SegmentProgram& program : generator.GetSegments()) {
    PrintHeading(insts, "instruction of sequence " + std::to_string(segment++));
    for (const auto& block : program.blocks) {
      RETURN_IF_FAILED(BlockNodeToStr(insts, program.stream, *block));
      // Control blocks appear among the instructions only; their op nodes stand for no layer.
      if (IsControlBlock(*block)) continue;
      RowsToStr(ibd_rows, "ibd", *block, block->GetIbdTable());
      RowsToStr(dout_rows, "dout mivo", *block, block->GetDoutTable());
    }
    insts << "\n\n\n\n";
  }
  return kOk;
}

}  // namespace tarlen
