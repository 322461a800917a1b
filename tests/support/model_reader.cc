/*
 * Turns the bytes of a model file, or of an assembled program, into plain structs and throws at
 * the first rule they break. For a model file the fixed head gives sizes and areas, the CRC is
 * checked over head and body, and a cursor then walks the segment records, each handing its
 * instruction area to ReadWords. The checks on areas and on the compress index come after that,
 * since they need the segments and the body in place, and the layer records behind the body are
 * read last. Both constructors fetch their numbers through NumberAt and their instructions through
 * ReadWords.
 */
#include "support/model_reader.h"

#include <bit>
#include <stdexcept>
#include <utility>

namespace tarlen {
namespace {

// The reader knows the format by its own numbers, so that a fault in the writer's cannot hide.
constexpr size_t kLine = 16;
constexpr size_t kBurst = 256;  // areas that the accelerator reads in one burst
constexpr size_t kFixedHead = 12 * kLine;
// A port is four words, a 32-byte name and one more word at byte 48. An ROI record is 28 words of
// 4 bytes.
constexpr size_t kPortBytes = 64, kRoiBytes = 112, kLayerRecordBytes = 48;
constexpr size_t kPortNameBytes = 32;

// Segments whose detection flags ask for prior boxes or variances carry two more lines for them,
// and leave thirty lines of the head unused.
constexpr uint64_t kPriorBoxFlags = 0x30;
constexpr size_t kDetectionUnusedLines = 30;

// An instruction word has its opcode in the low seven bits. The two jumps carry a signed distance,
// from bit 7 for GOTO and from bit 15, above the condition register, for GOTO_CON.
constexpr size_t kWordBytes = 8;
constexpr uint64_t kOpcodeMask = 0x7F;
constexpr uint64_t kGotoOpcode = 1, kGotoConOpcode = 2;
constexpr int kGotoDistanceShift = 7, kGotoConDistanceShift = 15;
// No jump may have a distance between these two.
constexpr int64_t kLongestShortJump = 500, kShortestLongJump = 1048;

void Require(bool holds, const char* what) {
  if (!holds) throw std::runtime_error(std::string("model file: ") + what);
}

ModelFile::Area AreaAt(std::string_view file, size_t offset) {
  return {static_cast<uint32_t>(NumberAt(file, offset)),
          static_cast<uint32_t>(NumberAt(file, offset + 4))};
}

// Leaves the cursor behind the last port, where ReadSegment goes on reading.
std::vector<ModelFile::Port> ReadPorts(std::string_view file, size_t count, size_t& cursor) {
  Require(count > 0, "a segment has no input or no report");
  std::vector<ModelFile::Port> ports;
  for (; ports.size() < count; cursor += kPortBytes) {
    const auto word = [&](size_t n) -> uint32_t { return NumberAt(file, cursor + 4 * n); };
    const std::string_view name = file.substr(cursor + kLine, kPortNameBytes);
    // The name is taken as a C string below, so a zero in its last byte keeps it from running on
    // into the next field. That leaves at most 31 characters.
    Require(name.back() == 0, "a name has no end");
    ports.push_back({word(0), word(1), word(2), word(3), name.data(), word(12)});
  }
  return ports;
}

// The first line holds the counts, and the records follow as inputs, reports, ROIs and detection
// words. The cursor carries the position from each to the next, so these reads cannot change
// places.
ModelFile::Segment ReadSegment(std::string_view file, size_t& cursor) {
  const size_t line = std::exchange(cursor, cursor + kLine);
  ModelFile::Segment segment;
  segment.net_type = NumberAt(file, line, 1);
  segment.recurrent_tmax = NumberAt(file, line + 4, 2);
  segment.detection_flags = NumberAt(file, line + 6, 1);
  segment.insts = AreaAt(file, line + 8);
  segment.inputs = ReadPorts(file, NumberAt(file, line + 1, 1), cursor);
  segment.reports = ReadPorts(file, NumberAt(file, line + 2, 1), cursor);
  segment.rois.resize(NumberAt(file, line + 3, 1));
  for (auto& roi : segment.rois) {
    for (uint32_t& word : roi) word = NumberAt(file, std::exchange(cursor, cursor + 4));
  }
  // Net type 1 and ROI records imply each other, so either without the other is refused.
  Require((segment.net_type == 1) == !segment.rois.empty(), "net type and ROI records disagree");
  if (segment.detection_flags & kPriorBoxFlags) {
    // AreaAt serves here only to read two numbers. The cursor passes both lines although just the
    // first 8 bytes are used.
    const ModelFile::Area words = AreaAt(file, std::exchange(cursor, cursor + 2 * kLine));
    segment.detection_words = {words.offset, words.length};
  }
  return segment;
}

// The words of one program, each of even parity, with every jump landing inside the program.
std::vector<uint64_t> ReadWords(std::string_view bytes, size_t offset, size_t count) {
  std::vector<uint64_t> words;
  for (size_t position = 0; position < count; ++position) {
    const uint64_t word = NumberAt(bytes, offset + kWordBytes * position, kWordBytes);
    Require(std::popcount(word) % 2 == 0, "a word has odd parity");
    if (const uint64_t opcode = word & kOpcodeMask;
        opcode == kGotoOpcode || opcode == kGotoConOpcode) {
      const int shift = opcode == kGotoOpcode ? kGotoDistanceShift : kGotoConDistanceShift;
      // The cast keeps 32 bits from the shift on and gives them their sign. The word 0x7FFFFFFE81
      // has opcode 1 and distance -3, so at position 5 it lands on 2.
      const int64_t distance = static_cast<int32_t>(word >> shift);
      Require(static_cast<int64_t>(position) + distance >= 0 &&
                  static_cast<int64_t>(position) + distance < static_cast<int64_t>(count),
              "a jump leaves its segment");
      // Only forward jumps can fall into the gap: 501 to 1047 are refused, while -2000 is below
      // 500 and passes.
      Require(distance <= kLongestShortJump || distance >= kShortestLongJump,
              "a jump has a distance that cannot be taken");
    }
    words.push_back(word);
  }
  return words;
}

// Takes the areas in the order they must have in the body, so comparing each offset with the end
// of the area before it is enough to find an overlap.
void CheckAreas(const ModelFile& model) {
  std::vector<ModelFile::Area> areas = {model.weights, model.compress_index};
  areas.insert(areas.end(), model.lookup_tables.begin(), model.lookup_tables.end());
  for (const ModelFile::Segment& segment : model.segments) areas.push_back(segment.insts);
  uint64_t end = 0;
  for (const ModelFile::Area& area : areas) {
    Require(area.offset >= end && area.offset % kLine == 0, "an area overlaps or is not aligned");
    // An area that starts at 496 is 240 bytes into its burst: 16 bytes still fit, 32 would cross
    // into the next one and are refused.
    Require(area.offset % kBurst == 0 || area.offset % kBurst + area.length <= kBurst,
            "an area crosses a 256-byte boundary that it does not start on");
    end = uint64_t{area.offset} + area.length;
  }
  const ModelFile::Area body{0, static_cast<uint32_t>(model.body.size())};
  // Each area ends before the next begins and the table rows come last, so this one bound keeps
  // all of them inside the body.
  Require(model.table_rows.offset >= end &&
              body.Holds(model.table_rows.offset, model.table_rows.length),
          "the table rows overlap or leave the body");
}

// The entries that are not padding name the items of the weight area in order.
void CheckCompressIndex(const ModelFile& model) {
  uint64_t end = 0;
  for (uint32_t entry = 0; entry < model.compress_index.length; entry += 8) {
    const ModelFile::Area item = AreaAt(model.body, model.compress_index.offset + entry);
    if (item.length == 0) continue;
    // Padding may separate items, but by less than one burst. After an end of 300, an item at 512
    // is accepted and one at 768 is not.
    Require(item.offset >= end && item.offset < end + kBurst &&
                model.weights.Holds(item.offset, item.length),
            "the compress index does not follow the weight area");
    // Holds has just bounded this sum by the end of the weights, which CheckAreas placed inside
    // the body, so it cannot wrap.
    end = item.offset + item.length;
  }
  Require(model.weights.length < end + kBurst, "the compress index leaves weights out");
}

ModelFile::LayerRecord ReadLayerRecord(std::string_view file, size_t at) {
  const auto number = [&](size_t offset, size_t size) {
    return static_cast<uint32_t>(NumberAt(file, at + offset, size));
  };
  // The height is stored in two halves, the low 16 bits at byte 6 and the high 16 at byte 44: a 2
  // and a 1 there give 65538.
  return {.layer_type = static_cast<uint8_t>(number(0, 1)),
          .data_width = static_cast<uint8_t>(number(1, 1)),
          .result_w = number(2, 4),
          .result_h = number(6, 2) | number(44, 2) << 16,
          .result_c = number(8, 4),
          .new_data_addr = number(12, 4),
          .m2m_flag = static_cast<uint8_t>(number(16, 1)),
          .report_flag = static_cast<uint8_t>(number(17, 1)),
          .batch_flag = static_cast<uint8_t>(number(18, 1)),
          .bond_flag = static_cast<uint8_t>(number(19, 1)),
          .row_ddr_size = number(20, 4),
          .is_recurrent_fc = static_cast<uint8_t>(number(24, 1)),
          .batch_output_flag = static_cast<uint8_t>(number(25, 1)),
          .layer_id = static_cast<uint16_t>(number(26, 2)),
          .inst_base_addr = number(28, 4),
          .output_delta = number(32, 4),
          .output_buf_size = number(36, 4),
          .var_length_flag = static_cast<uint8_t>(number(40, 1)),
          .in_bbox_loop_flag = static_cast<uint8_t>(number(41, 1)),
          .line_report_flag = static_cast<uint8_t>(number(42, 1))};
}

}  // namespace

// Works bit by bit from the lowest, with the reflected polynomial. The final inversion makes the
// result for empty input 0xFFFFFFFF.
uint32_t FileCrc(std::string_view bytes) {
  uint32_t crc = 0;
  for (const unsigned char byte : bytes) {
    crc ^= byte;
    for (int bit = 0; bit < 8; ++bit) crc = crc >> 1 ^ (crc & 1 ? 0xEDB88320 : 0);
  }
  return ~crc;
}

// Goes from the last byte to the first, so the bytes 34 12 give 0x1234. The access through at() is
// what throws beyond the end.
uint64_t NumberAt(std::string_view bytes, size_t offset, size_t size) {
  uint64_t number = 0;
  while (size-- > 0) number = number << 8 | static_cast<uint8_t>(bytes.at(offset + size));
  return number;
}

ModelFile::ModelFile(std::string_view file) {
  // The size is tested first, because NumberAt would throw on a file too short to have the field.
  Require(file.size() >= kFixedHead && NumberAt(file, 8) == kFixedHead, "there is no head");
  const size_t head_size = NumberAt(file, 52), body_size = NumberAt(file, 56);
  tmp_buf_size = NumberAt(file, 12);
  internal_stride = NumberAt(file, 50, 1);
  table_rows = AreaAt(file, 4 * kLine);
  weights = AreaAt(file, 5 * kLine);
  compress_index = AreaAt(file, 6 * kLine);
  for (size_t i = 0; i < lookup_tables.size(); ++i)
    lookup_tables[i] = AreaAt(file, (7 + i) * kLine);
  layer_records = AreaAt(file, 11 * kLine);
  Require(tmp_buf_size > 0 && tmp_buf_size % kBurst == 0, "the temporary buffer has an odd size");
  // Area offsets count from the start of the body, so records that follow it directly have the
  // body's size as their offset.
  Require(layer_records.offset == body_size && layer_records.length % kLayerRecordBytes == 0 &&
              file.size() == head_size + body_size + layer_records.length,
          "head, body and layer records do not add up to the file");

  // This is a copy, so the model does not depend on the caller's buffer. It must be set before the
  // segments, whose words are read from it.
  body = file.substr(head_size, body_size);
  // The CRC's own field counts as four zero bytes, and the layer records are not covered.
  Require(NumberAt(file, 0) ==
              FileCrc(std::string(4, 0) + std::string(file.substr(4, head_size - 4)) + body),
          "the CRC is wrong");

  // The total counts the body, ports and ROI records, but neither the rest of the head nor the
  // layer records.
  size_t cursor = kFixedHead, unused_head = 0, total = body_size;
  while (segments.size() < NumberAt(file, 49, 1)) {
    Segment& segment = segments.emplace_back(ReadSegment(file, cursor));
    segment.words = ReadWords(body, segment.insts.offset, segment.insts.length / kWordBytes);
    // The cursor does not skip these lines: the next segment follows at once, and the unused 480
    // bytes count only in the sum for the head's size.
    if (segment.detection_flags & kPriorBoxFlags) unused_head += kDetectionUnusedLines * kLine;
    total += kPortBytes * (segment.inputs.size() + segment.reports.size()) +
             kRoiBytes * segment.rois.size();
  }
  Require(cursor + unused_head == head_size, "the segments do not fill the head");
  Require(NumberAt(file, 4) == total, "the total size is wrong");
  CheckAreas(*this);
  CheckCompressIndex(*this);
  for (size_t at = 0; at < layer_records.length; at += kLayerRecordBytes) {
    const size_t record = head_size + body_size + at;
    // Bytes 43, 46 and 47 are the ones that ReadLayerRecord takes into no field.
    Require(NumberAt(file, record + 43, 1) == 0 && NumberAt(file, record + 46, 2) == 0,
            "a layer record has bytes where it has none");
    records.push_back(ReadLayerRecord(file, record));
  }
}

AssembledFile::AssembledFile(std::string_view file) {
  constexpr size_t kPacketHead = 96, kTableBytes = 1024, kGlobalParameters = 0x20000;
  // The instructions start at 96 + 4096 + 131072 = 135264, directly behind the parameter area.
  constexpr size_t kCode = kPacketHead + 4 * kTableBytes + kGlobalParameters;
  Require(file.size() >= kCode, "there is no packet head and body");
  Require(NumberAt(file, 48) == 6 * kTableBytes && NumberAt(file, 56) == 1 &&
              NumberAt(file, 64) == 5 * kTableBytes,
          "the packet head has the wrong constants");
  total_offset = NumberAt(file, 60);
  Require(total_offset % kBurst == 0, "the offset is not aligned");
  const size_t code_bytes = NumberAt(file, 68);
  // The size field counts whole words, while the file is filled up to a full line: three words are
  // 24 bytes and take up 32.
  Require(code_bytes > 0 && code_bytes % kWordBytes == 0 &&
              file.size() == kCode + (code_bytes + kLine - 1) / kLine * kLine,
          "the instruction area does not end the file");
  for (size_t i = 0; i < lookup_tables.size(); ++i)
    lookup_tables[i] = file.substr(kPacketHead + i * kTableBytes, kTableBytes);
  Require(file.substr(kCode - kGlobalParameters, kGlobalParameters).find_first_not_of('\0') ==
              std::string_view::npos,
          "the parameter area is not empty");
  words = ReadWords(file, kCode, code_bytes / kWordBytes);
}

}  // namespace tarlen
