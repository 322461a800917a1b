#include "layer_table_reader.h"

#include <map>

namespace tarlen {
namespace {

struct Position {
  uint32_t line, byte;
};

// What the format says of each entry: its lines, and where it holds its addresses and its id.
struct EntryFormat {
  uint32_t lines;
  std::optional<Position> input, output;
  Position id;
};

const std::map<uint32_t, EntryFormat>& Formats() {
  static const std::map<uint32_t, EntryFormat> kFormats = [] {
    std::map<uint32_t, EntryFormat> f;
    const EntryFormat conv{8, Position{4, 0}, Position{4, 8}, {7, 0}};
    f[0] = f[1] = f[4] = conv;
    f[5] = {7, Position{2, 8}, Position{3, 4}, {6, 0}};
    f[6] = {5, Position{2, 0}, Position{2, 8}, {4, 4}};
    f[7] = f[11] = {5, Position{2, 8}, Position{3, 0}, {4, 4}};
    f[8] = {4, Position{2, 0}, Position{2, 12}, {3, 4}};
    f[9] = {4, Position{2, 4}, Position{2, 12}, {3, 4}};
    f[10] = f[13] = {4, Position{2, 0}, Position{2, 8}, {3, 4}};
    f[12] = {4, Position{2, 0}, Position{2, 8}, {3, 8}};
    f[14] = {4, Position{2, 0}, Position{2, 8}, {3, 12}};
    f[15] = {5, Position{2, 0}, Position{2, 8}, {4, 0}};
    f[16] = {4, Position{1, 12}, Position{2, 4}, {3, 4}};
    f[17] = {4, Position{2, 0}, Position{2, 8}, {3, 12}};
    f[18] = {5, Position{2, 0}, Position{2, 8}, {4, 8}};
    f[19] = {4, Position{2, 0}, Position{2, 8}, {3, 8}};
    f[20] = {5, Position{2, 0}, Position{2, 8}, {4, 0}};
    f[24] = {4, Position{2, 0}, Position{2, 8}, {3, 12}};
    f[25] = {5, Position{2, 0}, Position{2, 8}, {4, 4}};
    f[26] = {5, Position{2, 0}, Position{2, 8}, {4, 0}};
    f[27] = {6, Position{2, 8}, Position{3, 8}, {5, 4}};
    f[36] = {4, Position{2, 0}, Position{2, 8}, {3, 12}};
    f[40] = {5, Position{2, 0}, Position{3, 0}, {4, 4}};
    f[44] = {4, std::nullopt, Position{2, 4}, {2, 12}};
    f[2] = f[3] = {6, Position{3, 4}, Position{3, 12}, {5, 0}};
    f[28] = {6, Position{3, 8}, Position{4, 8}, {5, 4}};
    f[29] = f[30] = {5, Position{3, 0}, Position{3, 8}, {2, 0}};
    f[31] = {5, Position{2, 0}, Position{2, 8}, {4, 4}};
    f[32] = {27, Position{9, 4}, Position{10, 12}, {26, 8}};
    f[33] = {12, Position{3, 8}, Position{5, 0}, {11, 4}};
    f[35] = {4, Position{2, 0}, std::nullopt, {2, 12}};
    f[37] = {5, std::nullopt, Position{1, 12}, {4, 4}};
    f[38] = {3, Position{2, 0}, std::nullopt, {2, 12}};
    f[39] = {4, Position{2, 0}, Position{2, 8}, {3, 8}};
    f[41] = {6, Position{2, 0}, Position{2, 8}, {5, 4}};
    f[46] = {4, Position{2, 8}, Position{3, 0}, {3, 12}};
    f[47] = {4, Position{2, 0}, Position{2, 8}, {3, 4}};
    f[49] = {7, Position{2, 8}, Position{3, 8}, {6, 4}};
    f[50] = f[51] = f[52] = {4, Position{1, 12}, Position{2, 4}, {3, 0}};
    return f;
  }();
  return kFormats;
}

// The parameter block of the entry, as its fields describe it.
void ReadParamBlocks(TableEntry& entry) {
  const auto block = [&](uint32_t offset, uint32_t bytes) {
    entry.blocks.push_back({offset, bytes});
  };
  switch (entry.type) {
    case 0: {
      const uint32_t shared = entry.U8(3, 11);
      block(entry.U32(5, 12), entry.U16(6, 0) + entry.U16(6, 2) + entry.U32(6, 4) +
                                  entry.U32(6, 8) + (shared ? 0 : entry.U32(6, 12)));
      break;
    }
    case 1:
    case 4: {
      const uint32_t shared = entry.U8(3, 11);
      block(entry.U32(6, 0), entry.U16(6, 4) + entry.U16(6, 6) + entry.U32(6, 8) +
                                 entry.U32(6, 12) + (shared ? 0 : entry.U32(5, 12)));
      break;
    }
    case 5: {
      const uint32_t shared = entry.U8(0, 3);
      block(entry.U32(4, 12), entry.U16(5, 0) + entry.U16(5, 2) + entry.U32(5, 4) +
                                  entry.U32(5, 8) + (shared ? 0 : entry.U32(5, 12)));
      break;
    }
    case 7:
    case 11:
      block(entry.U32(3, 12), entry.U8(2, 3) ? 0 : entry.U32(4, 0));
      break;
    case 18:
      block(entry.U32(3, 12), entry.U32(4, 0) >= 8 ? entry.U32(4, 0) : 0);
      break;
    case 24:
      block(entry.U32(3, 4), entry.U16(3, 8) + entry.U16(3, 10));
      break;
    case 25: {
      // The entry gives no size: a Scale over the channels holds a factor for each unless its
      // factors arrive as an input, and an addend for each with a bias term.
      const uint32_t values = (entry.U8(3, 4) ? 0 : 1) + entry.U8(3, 5);
      block(entry.U32(4, 0), 4 * values * entry.U32(0, 12));
      break;
    }
    case 26:
      if (entry.U8(0, 1)) break;
      block(entry.U32(3, 12), entry.U32(3, 8));
      break;
    case 32:
      block(entry.U32(22, 0), entry.U32(22, 4));
      break;
    case 33:
      block(entry.U32(9, 4), entry.U32(9, 8));
      break;
    case 35: {
      // An Extract describes its kept part alone, in the room of all its parts.
      const uint32_t outputs = entry.U16(0, 2), described = entry.U8(3, 0) ? 1 : outputs;
      block(entry.U32(2, 8), 16 * described);
      entry.reserved_bytes = 16 * (outputs - described);
      break;
    }
    case 37:
      block(entry.U32(2, 8), entry.U32(2, 12) + entry.U32(3, 0));
      break;
    case 38:
      block(entry.U32(2, 8), 16 * entry.U8(0, 1));
      break;
    case 41:
      block(entry.U32(4, 4), entry.U16(4, 8) + entry.U16(4, 10));
      break;
    case 49:
      if (entry.U8(4, 11)) block(entry.U32(5, 0), 4 * entry.U32(5, 4));
      if (entry.U32(5, 12)) block(entry.U32(5, 8), 4 * entry.U32(5, 12));
      break;
    default:
      break;
  }
}

// Reflected CRC-32 from a zero register, bit by bit.
uint32_t Crc(std::string_view bytes) {
  uint32_t crc = 0;
  for (const char byte : bytes) {
    crc ^= static_cast<uint8_t>(byte);
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (crc & 1 ? 0xEDB88320 : 0);
  }
  return ~crc;
}

uint32_t RoundUp16(uint32_t value) { return (value + 15) / 16 * 16; }

// The entry that starts at `offset`, by the format of its type.
TableEntry ReadEntry(std::string_view file, size_t offset, uint32_t type,
                     const EntryFormat& format) {
  TableEntry entry;
  entry.bytes = file.substr(offset, size_t{16} * format.lines);
  entry.type = type;
  entry.id = entry.U32(format.id.line, format.id.byte);
  if (const auto& at = format.input) entry.input_address = entry.U32(at->line, at->byte);
  if (const auto& at = format.output) entry.output_address = entry.U32(at->line, at->byte);
  ReadParamBlocks(entry);
  if (type == 32 && entry.U8(0, 1)) entry.exposed_addresses = {entry.U32(11, 8), entry.U32(12, 4)};
  if (type == 33 && entry.U8(0, 1)) entry.exposed_addresses = {entry.U32(5, 12)};
  return entry;
}

// A segment's head and its entries, from `offset` on; false where the rest cannot be read.
bool ReadSegment(std::string_view file, size_t& offset, uint32_t& variable_head_bytes,
                 LayerTable& table) {
  TableSegment& segment = table.segments.emplace_back();
  const TableBytes fixed{file.substr(offset, 32)};
  segment.net_type = fixed.U8(0, 0);
  segment.inputs = fixed.U8(0, 1);
  segment.outputs = fixed.U8(0, 2);
  segment.rois = fixed.U8(0, 3);
  segment.layers = fixed.U32(0, 12);
  const uint32_t box_lines = (fixed.U8(1, 2) & 0x30) ? 2 : 0;
  const uint32_t variable =
      16 * (3 * segment.inputs + 4 * segment.outputs + 6 * segment.rois + box_lines);
  if (fixed.U32(0, 8) != variable)
    table.problems.emplace_back("segment head size disagrees with its counts");
  variable_head_bytes += variable;
  segment.head.bytes = file.substr(offset, 32 + variable);
  offset += 32 + variable;

  // Every layer has an entry but the report nodes, which the outputs are.
  for (uint32_t i = 0; i + segment.outputs < segment.layers; ++i) {
    if (offset >= file.size()) {
      table.problems.emplace_back("body runs past the file");
      return false;
    }
    const uint32_t type = static_cast<uint8_t>(file[offset]);
    const auto format = Formats().find(type);
    if (format == Formats().end()) {
      table.problems.emplace_back("entry of unknown type " + std::to_string(type));
      return false;
    }
    offset +=
        segment.entries.emplace_back(ReadEntry(file, offset, type, format->second)).bytes.size();
  }
  return true;
}

// The blocks tile the area in entry order, each on a line boundary.
void CheckBlocksTile(uint32_t param_size, LayerTable& table) {
  uint32_t cursor = 0, reserved = 0;
  for (const TableSegment& segment : table.segments)
    for (const TableEntry& entry : segment.entries) {
      for (const ParamBlock& block : entry.blocks) {
        if (block.offset != cursor)
          table.problems.emplace_back("block of layer " + std::to_string(entry.id) +
                                      " is not where the previous one ends");
        cursor = RoundUp16(block.offset + block.bytes);
      }
      reserved += entry.reserved_bytes;
    }
  if (cursor + reserved != param_size)
    table.problems.emplace_back("the blocks do not fill the parameter area");
}

}  // namespace

uint32_t TableBytes::Get(size_t offset, size_t width) const {
  uint32_t value = 0;
  for (size_t i = 0; i < width && offset + i < bytes.size(); ++i)
    value |= static_cast<uint32_t>(static_cast<uint8_t>(bytes[offset + i])) << (8 * i);
  return value;
}

const TableEntry* LayerTable::EntryOf(uint32_t id) const {
  for (const TableSegment& segment : segments)
    for (const TableEntry& entry : segment.entries)
      if (entry.id == id) return &entry;
  return nullptr;
}

std::vector<uint32_t> LayerTable::RecordAddresses(const TableEntry& entry) const {
  std::vector<uint32_t> addresses;
  if (entry.type != 35 && entry.type != 38) return addresses;
  for (const ParamBlock& block : entry.blocks)
    for (uint32_t record = 0; record < block.bytes; record += 16)
      addresses.push_back(params.Get(block.offset + record + 4, 4));
  return addresses;
}

LayerTable ReadLayerTable(std::string_view file) {
  LayerTable table;
  if (file.size() < 64) {
    table.problems.emplace_back("shorter than its head");
    return table;
  }
  table.head.bytes = file.substr(0, 64);
  const TableBytes& head = table.head;
  const uint32_t param_offset = head.U32(3, 4), param_size = head.U32(3, 8);
  if (head.U32(0, 8) != 64) table.problems.emplace_back("head size is not 64");
  if (head.U32(3, 12) != file.size())
    table.problems.emplace_back("the head gives another file size");
  if (param_offset + param_size != file.size())
    table.problems.emplace_back("the parameter area does not end the file");

  std::string zeroed(file);
  zeroed.replace(0, 4, 4, '\0');
  if (Crc(zeroed) != head.U32(0, 0)) table.problems.emplace_back("CRC mismatch");

  size_t offset = 64;
  uint32_t variable_head_bytes = 0;
  for (uint32_t s = 0; s < head.U8(3, 1); ++s)
    if (!ReadSegment(file, offset, variable_head_bytes, table)) return table;
  if (offset != param_offset)
    table.problems.emplace_back("the segments do not end at the parameter area");
  if (head.U32(0, 4) != variable_head_bytes + param_size)
    table.problems.emplace_back("total parameter size is off");
  table.params.bytes = file.substr(std::min<size_t>(param_offset, file.size()));
  CheckBlocksTile(param_size, table);
  return table;
}

}  // namespace tarlen
