// The one table from op type to layer entry: how many lines the entry has, which writer fills
// them, and how many bytes the layer's block takes in the parameter area.
#pragma once

#include <cstdint>
#include <optional>

#include "layertable/entry_lines.h"

namespace tarlen {

inline constexpr Status kUnsupportedLayerType{0xD0401};

// Fills the node's entry and appends its parameter block, if it has one.
using EntryWriter = Status (*)(const EntryContext& context);
// The bytes of the node's parameter block, before the area's rounding to whole lines.
using ParamSizer = Status (*)(const OpNode& node, uint32_t& bytes);

struct LayerEntryKind {
  OpType type;
  uint32_t lines;
  EntryWriter write;
  ParamSizer param_size = nullptr;  // none for a layer without bulk data
  const char* trace = nullptr;      // the trace of each entry, given the name and the id
};

// Types without an entry give nothing. The data entry of a Preprocess node is written apart, as it
// also needs the segment's normalisation type.
const LayerEntryKind* FindLayerEntryKind(OpType type);

// The entry of a segment's input node.
inline constexpr uint32_t kDataEntryLines = 4;
Status WriteDataTable(const EntryContext& context, uint32_t norm_type);

}  // namespace tarlen
