#include "encoder/body_layout.h"

#include <algorithm>
#include <sstream>

#include "encoder/bins.h"
#include "encoder/inst_encoder.h"

#define LAYOUT_TRACE(...) WRITER_TRACE("ConverIbdDoutCalAdrr: ==============>" __VA_ARGS__)
#define RECORD_TRACE(...) WRITER_TRACE("ConverDebugInfoCalAdrr: ==============>" __VA_ARGS__)

namespace tarlen {
namespace {

// The areas before the instructions, as the traces name them.
constexpr const char* kFixedAreaNames[] = {"Para File", "CompressIndex", "Sigmod",
                                           "Tanh",      "ExpLog",        "Rec"};
constexpr size_t kFixedAreaCount = std::size(kFixedAreaNames);

const char* FixedAreaLineEnd(size_t area) { return area + 1 == kFixedAreaCount ? "\r\n" : "\n"; }

std::vector<uint64_t> Lengths(const auto& items, auto length_of) {
  std::vector<uint64_t> lengths;
  for (const auto& item : items) lengths.push_back(length_of(item));
  return lengths;
}

void TraceItemCount(const char* prefix, const char* title, const char* list, size_t count) {
  WRITER_TRACE("%s: ==============>Convert %s Length Compare\n", prefix, title);
  WRITER_TRACE("%s: ==============>%s list size[(%zu)]\n", prefix, list, count);
  WRITER_TRACE("%s: ==============>%s Bin list size[(%zu)]\n", prefix, list, count);
  WRITER_TRACE("%s: ==============>%s Bin Bytes list size[(%zu)]\r\n", prefix, list, count);
}

void TraceItems(const ModelContents& model) {
  if (!IsModuleFlagSet(DebugModule::kAsm2Table)) return;
  TraceItemCount("ConverIbdDoutCalAdrr", "IBD", "IBD", model.ibd_rows.size());
  TraceItemCount("ConverIbdDoutCalAdrr", "DoutMivo", "DOUTMIVO", model.dout_rows.size());
  for (const DebugInfo& info : model.debug_infos) {
    std::ostringstream text;
    info.Print(text);
    LOG_INFO("%s", text.str().c_str());
  }
  TraceItemCount("ConverDebugInfoCalAdrr", "Debug Info", "DebugInfo", model.debug_infos.size());
}

void TraceOffsets(const ModelContents& model, std::span<const Area> areas) {
  LAYOUT_TRACE("BUFFER_MEM_SIZE[0x%x(%d)]\n", model.tmp_buf_size, model.tmp_buf_size);
  for (size_t i = 0; i < kFixedAreaCount; ++i)
    LAYOUT_TRACE("%s[0x%x]%s", kFixedAreaNames[i], areas[i].offset, FixedAreaLineEnd(i));
  LAYOUT_TRACE("INST_NUM[%zu]\n", model.segments.size());
  LAYOUT_TRACE("instruction size[%zu]\r\n", model.segments.size());
  for (size_t i = 0; i < model.segments.size(); ++i)
    LAYOUT_TRACE("INSTAddr[%zu][0x%x]\n", i, areas[kFixedAreaCount + i].offset);
  WRITER_TRACE("\r\n");
}

void PlaceWeightsAndCode(const ModelContents& model, uint64_t& offset, BodyLayout& layout) {
  uint64_t para_bytes = 0;
  for (const auto& block : model.para_blocks) para_bytes += block.size();
  std::vector<uint64_t> lengths{para_bytes, model.compress_index.size_bytes()};
  lengths.resize(kFixedAreaCount, kLookupTableBytes);
  for (size_t i = 0; i < kFixedAreaCount; ++i)
    LAYOUT_TRACE("%s Length[0x%lx(%lu)]%s", kFixedAreaNames[i], lengths[i], lengths[i],
                 FixedAreaLineEnd(i));
  for (const ModelSegment& segment : model.segments)
    lengths.push_back(segment.insts.size() * kInstructionBytes);

  const std::vector<Area> areas = AlignMem(offset, lengths);
  auto area = areas.begin();
  layout.para_file = *area++;
  layout.compress_index = *area++;
  for (Area& table : layout.lookup_tables) table = *area++;
  layout.inst_areas.assign(area, areas.end());
  TraceOffsets(model, areas);
}

void PlaceBins(const ModelContents& model, uint64_t& offset, BodyLayout& layout) {
  // An IBD bin is one line and never moves, so the first one starts right here.
  LAYOUT_TRACE("CurrentAddr[0x%lx]\n", offset);
  layout.global.offset = offset;
  layout.ibd_bins = AlignMem(offset, std::vector<uint64_t>(model.ibd_rows.size(), kIbdBinBytes));
  LAYOUT_TRACE("GlobalAddr[0x%x]\n", layout.global.offset);
  layout.dout_bins = AlignMem(offset, Lengths(model.dout_rows, DoutMivoBinBytes));

  // The length counts the gaps between the bins, but none before the first or after the last.
  const std::vector<Area>& first_bins =
      layout.ibd_bins.empty() ? layout.dout_bins : layout.ibd_bins;
  layout.global.length = first_bins.empty() ? 0 : offset - first_bins.front().offset;
  LAYOUT_TRACE("GlobalLen(Align)[0x%x(%d)]\r\n", layout.global.length, layout.global.length);
}

}  // namespace

Status ConverIbdDoutCalAdrr(const ModelContents& model, BodyLayout& layout) {
  if (model.tmp_buf_size % kBurstBytes != 0)
    return LOG_FAILURE(kTmpBufUnaligned, "TMP_BUF_SIZE is not align 256\n");
  if (model.tmp_buf_size == 0) return LOG_FAILURE(kTmpBufEmpty, "TMP_BUF_SIZE is zero\n");
  TraceItems(model);

  uint64_t offset = 0;
  PlaceWeightsAndCode(model, offset, layout);
  PlaceBins(model, offset, layout);
  if (!model.uncompressed_paras.empty()) {
    const auto bytes_of = [](std::span<const uint32_t> words) { return words.size_bytes(); };
    layout.uncompressed_paras = AlignMem(offset, Lengths(model.uncompressed_paras, bytes_of));
  }

  const uint32_t record_count = model.debug_infos.size();
  layout.layer_records = {static_cast<uint32_t>(offset), record_count * kLayerRecordBytes};
  RECORD_TRACE("DebugInfoLen[0x%x(%d)]\r\n", layout.layer_records.length,
               layout.layer_records.length);
  RECORD_TRACE("DebugInfoList[0x%x(%d)]\r\n", record_count, record_count);

  if (layout.BodySize() != offset) return LOG_FAILURE(kBodyTooLarge, "checking error!\n");
  LAYOUT_TRACE("MemPool[0x%x(%d)]\r\n", layout.BodySize(), layout.BodySize());
  return kOk;
}

}  // namespace tarlen
