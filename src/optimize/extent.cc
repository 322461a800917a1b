/*
 * Moves shapes between nodes and Extent values, and derives element counts and row-padded byte
 * sizes from them in unsigned 32-bit arithmetic.
 */
#include "optimize/extent.h"

#include "global/public_functions/ceil.h"

namespace tarlen {
namespace {

// Casting the first factor makes the whole product unsigned, so an overflow wraps modulo 2^32
// instead of being undefined.
uint32_t RowCount(Extent extent) { return static_cast<uint32_t>(extent.c) * extent.h; }

}  // namespace

uint32_t ElementCount(Extent extent) { return RowCount(extent) * extent.w; }

Extent InputExtent(const OpNode& node) {
  return {node.m_input_channel, node.m_input_height, node.m_input_width};
}

Extent OutputExtent(const OpNode& node) {
  return {node.m_output_channel, node.m_output_height, node.m_output_width};
}

void SetInputExtent(Extent extent, OpNode& node) {
  node.m_input_num = 1;
  node.m_input_channel = extent.c;
  node.m_input_height = extent.h;
  node.m_input_width = extent.w;
  node.m_input_data_size = ElementCount(extent);
}

void SetOutputExtent(Extent extent, OpNode& node) {
  node.m_output_num = 1;
  node.m_output_channel = extent.c;
  node.m_output_height = extent.h;
  node.m_output_width = extent.w;
  node.m_output_data_size = ElementCount(extent);
}

uint32_t AlignedRowSize(int32_t elements, DataBitMode mode, uint32_t align) {
  return CeilAlign(static_cast<uint32_t>(elements) * BytesPerElement(mode), align);
}

uint32_t AlignedSize(Extent extent, DataBitMode mode, uint32_t align) {
  // Padding is per row: for 2 x 3 x 5 values of 32 bits and align 16, a row of 20 bytes becomes
  // 32, and the 6 rows take 192.
  return RowCount(extent) * AlignedRowSize(extent.w, mode, align);
}

DataBitMode FirstConsumerBitMode(const OpNode& node) {
  // Later consumers don't count, even where they use another width.
  return node.m_next_nodes.empty() ? DataBitMode::k32Bit
                                   : node.m_next_nodes.front()->m_data_bit_mode;
}

}  // namespace tarlen
