// Reads a layer table with no code of the writer's: its own line counts and field positions,
// taken from the format. Every disagreement of sizes, offsets or CRC is kept as a problem.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarlen {

struct TableBytes {
  std::string_view bytes;

  uint32_t Get(size_t offset, size_t width) const;
  uint32_t U8(size_t line, size_t byte) const { return Get(16 * line + byte, 1); }
  uint32_t U16(size_t line, size_t byte) const { return Get(16 * line + byte, 2); }
  uint32_t U32(size_t line, size_t byte) const { return Get(16 * line + byte, 4); }
};

// A field of an entry or head, named as the format names it, and its value. A name field holds
// its text in place of a value.
struct EntryField {
  std::string name;
  uint32_t value = 0, width = 0;
  std::string text;
};

// The field of that name, or null.
const EntryField* FindField(const std::vector<EntryField>& fields, std::string_view name);

// A block of the parameter area that an entry names.
struct ParamBlock {
  uint32_t offset = 0, bytes = 0;
  bool open_ended = false;  // `bytes` at the least: the entry does not give the size
};

struct TableEntry : TableBytes {
  uint32_t type = 0;
  uint32_t id = 0;
  std::optional<uint32_t> input_address, output_address;
  std::vector<uint32_t> exposed_addresses;  // of the states that a recurrent layer exposes
  std::vector<ParamBlock> blocks;
  // Every field of the entry but the reserved ones, in the format's order, for the types whose
  // layout the reader knows field by field.
  std::vector<EntryField> fields;
  // Bytes that the area keeps for the layer behind its blocks, unwritten.
  uint32_t reserved_bytes = 0;
};

struct TableSegment {
  TableBytes head;
  // Every field of the head but the reserved ones: its two fixed lines, then its parts, each
  // field named after its part ("input 0 height", "ROI 1 spatial scale", "box decoding info 0").
  std::vector<EntryField> head_fields;
  uint32_t net_type = 0, inputs = 0, outputs = 0, rois = 0, layers = 0;
  std::vector<TableEntry> entries;
};

struct LayerTable {
  TableBytes head;
  std::vector<EntryField> head_fields;  // but the reserved ones
  std::vector<TableSegment> segments;
  TableBytes params;
  std::vector<std::string> problems;

  const TableEntry* EntryOf(uint32_t id) const;
  // The output addresses that the records of a split or slice give.
  std::vector<uint32_t> RecordAddresses(const TableEntry& entry) const;
};

LayerTable ReadLayerTable(std::string_view file);

}  // namespace tarlen
