#include "encoder/model_head.h"

#include <algorithm>

#include "global/build_stamp.h"
#include "global/compile_config.h"

namespace tarlen {
namespace {

constexpr uint32_t kFixedHeadBytes = 12 * kLineBytes;
constexpr uint8_t kCompilerVersion[] = {1, 2, 3, 2};
constexpr uint32_t kCompilerBuildNumber = 10;
constexpr uint8_t kRunMode = 0;

// The head's size counts 32 lines for a detection block, which fills two. The other lines lie at
// the end of the head, and the body starts behind them.
constexpr uint32_t kDetectionBlockBytes = 2 * kLineBytes;
constexpr uint32_t kDetectionBlockCountedBytes = 32 * kLineBytes;

uint32_t RecordBytes(std::span<const SeqHead> seq_heads) {
  uint32_t bytes = 0;
  for (const SeqHead& seq_head : seq_heads) bytes += seq_head.RecordBytes();
  return bytes;
}

uint32_t HeadSize(const ModelContents& model, std::span<const SeqHead> seq_heads) {
  uint32_t bytes = kFixedHeadBytes + RecordBytes(seq_heads);
  for (const ModelSegment& segment : model.segments)
    bytes += kLineBytes + (segment.detection.HasBoxCounts() ? kDetectionBlockCountedBytes : 0);
  return bytes;
}

void PutAreaLines(const BodyLayout& layout, ByteWriter& out) {
  const std::pair<const char*, Area> lines[] = {
      {"Global", layout.global},
      {"Para", layout.para_file},
      {"Compress", layout.compress_index},
      {"Sigmod", layout.lookup_tables[kSigmoidTable]},
      {"Tanh", layout.lookup_tables[kTanhTable]},
      {"Exp log", layout.lookup_tables[kExpLogTable]},
      {"Rec", layout.lookup_tables[kRecTable]},
      {"Layer", layout.layer_records},
  };
  for (const auto& [label, area] : lines) {
    WRITER_TRACE("[0x%08X] %s info\n", out.Size(), label);
    out.U32(area.offset, area.length).Align(kLineBytes);
  }
}

void TraceSegmentPart(const ByteWriter& out, size_t index, const char* label) {
  WRITER_TRACE("[0x%08X] Seg[%zu] %s\n", out.Size(), index, label);
}

void PutSegmentBlock(const ModelContents& model, size_t index, const SeqHead& seq_head,
                     Area inst_area, ByteWriter& out) {
  const ModelSegment& segment = model.segments[index];
  const auto trace = [&](const char* label) { TraceSegmentPart(out, index, label); };

  trace("Net Type");
  out.U8(segment.net_type, segment.input_nodes.size(), segment.report_nodes.size(),
         segment.roi_nodes.size());
  out.U16(segment.net_type == QarnNetType::kRecurrent ? model.recurrent_tmax : 0);
  out.U8(segment.detection.flags, 0).U32(inst_area.offset, inst_area.length);

  trace("Input info");
  out.Append(seq_head.input_records.Bytes());
  trace("Report info");
  out.Append(seq_head.report_records.Bytes());
  if (!segment.roi_nodes.empty()) trace("ROI info");
  out.Append(seq_head.roi_records.Bytes());

  if (segment.detection.HasBoxCounts()) {
    const uint32_t end = out.Size() + kDetectionBlockBytes;
    out.U32(segment.detection.box_num, segment.detection.variance_box_num).PadTo(end);
  }
}

}  // namespace

void PutVersionLines(uint32_t arch_num, Architecture architecture, ByteWriter& out) {
  const uint8_t major = ArchMajor(arch_num);
  WRITER_TRACE("[0x%08X] Arch Version 0x%x\n", out.Size(), arch_num);
  out.U8(major, architecture, major, ArchMinor(arch_num)).U32(0);
  out.Append(kCompilerVersion).U32(kCompilerBuildNumber);

  WRITER_TRACE("[0x%08X] Build Time\n", out.Size());
  out.Text(kLineBytes, BuildStamp());
}

ByteWriter FormatTableHead(const ModelContents& model, std::span<const SeqHead> seq_heads,
                           const BodyLayout& layout) {
  const uint32_t head_size = HeadSize(model, seq_heads);
  // Not the size of the file: of the head it counts only the input, report and ROI records.
  const uint32_t total_size = layout.BodySize() + RecordBytes(seq_heads);

  ByteWriter out;
  out.PadTo(kCrcOffset + sizeof(uint32_t));
  WRITER_TRACE("[0x%08X] Model Head\n", out.Size());
  out.U32(total_size, kFixedHeadBytes, model.tmp_buf_size);
  const bool detects = std::ranges::any_of(model.segments, &DetectionSettings::HasDetectionNode,
                                           &ModelSegment::detection);
  PutVersionLines(model.arch_num, detects ? Architecture::kWithDetectionUnits : Architecture::kBase,
                  out);
  WRITER_TRACE("[0x%08X] Run mode\n", out.Size());
  out.U8(kRunMode, model.segments.size(), model.internal_stride, 0);
  out.U32(head_size, layout.BodySize()).Align(kLineBytes);
  PutAreaLines(layout, out);

  for (size_t i = 0; i < model.segments.size(); ++i)
    PutSegmentBlock(model, i, seq_heads[i], layout.inst_areas[i], out);
  out.PadTo(head_size);
  return out;
}

}  // namespace tarlen
