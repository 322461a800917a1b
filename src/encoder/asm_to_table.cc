#include "encoder/asm_to_table.h"

#include <algorithm>

#include "encoder/bins.h"
#include "encoder/inst_encoder.h"
#include "encoder/model_head.h"

namespace tarlen {
namespace {

// Builds the body behind the parameter file. The weights are most of a model, and go to the file
// straight from their blocks.
class BodyTail {
 public:
  BodyTail(const BodyLayout& layout, uint32_t head_size)
      : m_layout(layout), m_head_size(head_size) {}

  Status Format(const ModelContents& model) {
    Trace("Para", m_layout.para_file);
    Trace("Compress Index", m_layout.compress_index);
    PutWords(model.compress_index, At(m_layout.compress_index));
    FormatLookupTables();
    RETURN_IF_FAILED(FormatInstCvt(model.segments));
    FormatEach("IBD Bin", model.ibd_rows, m_layout.ibd_bins, ConvertIBD2Bin);
    FormatEach("Dout Bin", model.dout_rows, m_layout.dout_bins, ConvertDoutMivo2Bin);
    FormatEach("Uncompress Para", model.uncompressed_paras, m_layout.uncompressed_paras, PutWords);
    At(m_layout.layer_records);
    return kOk;
  }

  std::span<const uint8_t> Bytes() const {
    return m_out.Bytes().subspan(m_layout.para_file.length - Origin());
  }

 private:
  static void PutWords(std::span<const uint32_t> words, ByteWriter& out) {
    for (const uint32_t word : words) out.U32(word);
  }

  // The buffer starts with the line in which the weights end, so that its lines are the body's.
  uint32_t Origin() const { return m_layout.para_file.length / kLineBytes * kLineBytes; }
  ByteWriter& At(Area area) { return m_out.PadTo(area.offset - Origin()); }

  void Trace(const char* label, Area area) const {
    WRITER_TRACE("[0x%08X] %s\n", m_head_size + area.offset, label);
  }

  void FormatLookupTables() {
    const std::pair<LookupTableId, const char*> tables[] = {{kSigmoidTable, "Sigmod Table"},
                                                            {kTanhTable, "Tanh Table"},
                                                            {kExpLogTable, "Exp Log Table"},
                                                            {kRecTable, "Rec Table"}};
    for (const auto& [id, label] : tables) {
      Trace(label, m_layout.lookup_tables[id]);
      At(m_layout.lookup_tables[id]).Append(GetLookupTable(id));
    }
  }

  Status FormatInstCvt(std::span<const ModelSegment> segments) {
    if (std::ranges::all_of(segments, [](const auto& segment) { return segment.insts.empty(); }))
      return LOG_FAILURE(kFailure, "Check [%s] failed. \n", "maxInstBuffSize != 0");
    Trace("Instruction", m_layout.inst_areas.front());
    for (size_t i = 0; i < segments.size(); ++i)
      RETURN_IF_FAILED(EncodeProgram(segments[i].insts, At(m_layout.inst_areas[i])));
    return kOk;
  }

  void FormatEach(const char* label, const auto& items, std::span<const Area> areas, auto put) {
    if (!areas.empty()) Trace(label, areas.front());
    for (size_t i = 0; i < areas.size(); ++i) put(items[i], At(areas[i]));
  }

  const BodyLayout& m_layout;
  const uint32_t m_head_size;
  ByteWriter m_out;
};

}  // namespace

Status AsmToTable::LayOut() {
  RETURN_IF_FAILED(BuildSeqHeads(m_model.segments, m_seq_heads));
  RETURN_IF_FAILED(ConverIbdDoutCalAdrr(m_model, m_layout));
  return kOk;
}

Status AsmToTable::WriteOutTable(const std::string& inst_name, bool append) const {
  ByteWriter head = FormatTableHead(m_model, m_seq_heads, m_layout);
  BodyTail tail(m_layout, head.Size());
  RETURN_IF_FAILED(tail.Format(m_model));

  Pieces pieces{head.Bytes()};
  pieces.insert(pieces.end(), m_model.para_blocks.begin(), m_model.para_blocks.end());
  pieces.push_back(tail.Bytes());
  head.OverwriteU32(kCrcOffset, FileCrc(pieces));

  ByteWriter layer_records;
  for (const DebugInfo& info : m_model.debug_infos) ConvertDebugInfo2Bin(info, layer_records);
  pieces.push_back(layer_records.Bytes());
  return WritePieces(pieces, inst_name, append, kFileNotWritten);
}

}  // namespace tarlen
