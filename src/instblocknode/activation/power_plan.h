// How a Power layer cuts its data into blocks of one buffer slice each, and the table rows that its
// loads and stores use. A vector is cut into runs of elements, rows into runs of whole rows.
#pragma once

#include <cstdint>

#include "global/status.h"
#include "isa/table_items.h"
#include "opgraph/op_node.h"

namespace tarlen {

inline constexpr Status kPowerBadExponent{0xB1101};
inline constexpr Status kPowerBadBitMode{0xB1102};
inline constexpr Status kPowerTooWide{0xB1103};
inline constexpr Status kPowerBadConsumerBitMode{0xB1104};
inline constexpr Status kPowerBadAddressCount{0xB1105};
inline constexpr Status kPowerBadLayout{0xB1106};

struct PowerBlock {
  uint32_t ddr_bytes = 0;
  uint32_t rows = 0;
  uint32_t width = 0;  // elements in a row
};

struct PowerSlices {
  // Index 0 is each block but the last, and stays empty when there is one block; 1 is the last.
  PowerBlock blocks[2];
  uint32_t input_step = 0;  // from one block to the next
  uint32_t output_step = 0;
  uint32_t count = 0;
  bool sliced = false;
  IBDParaTableItem ibd_row;
  DoutMivoParaTableItem dout_row;
};

// `block_points` elements fit into a block. The element widths are those of the node and of its
// first consumer, which must be 8, 16 or 32 bits.
Status SlicePowerVector(const OpNode& node, uint32_t block_points, PowerSlices& slices);
Status SlicePowerTensor(const OpNode& node, uint32_t block_points, PowerSlices& slices);

}  // namespace tarlen
