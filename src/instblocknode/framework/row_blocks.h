// How a vector layer cuts a feature map into blocks of whole rows, and finds them in DDR.
#pragma once

#include <cstdint>

namespace tarlen {

struct RowBlocks {
  // As many rows as fit into `block_points` elements, which must hold at least one row.
  static RowBlocks Cut(uint32_t total_rows, uint32_t width, uint32_t block_points);

  uint32_t RowsOf(uint32_t block) const { return block + 1 == count ? last_rows : rows; }

  uint32_t count;
  uint32_t rows;  // of every block but the last
  uint32_t last_rows;
};

// Walks data that lies in DDR as lines of `line_bytes` valid bytes, `line_stride` bytes apart.
// Every load starts at the beginning of a line and skips what the load before it has taken from it.
class LineWalker {
 public:
  struct Load {
    uint32_t len;          // bytes from the start of its first line, padding included
    uint32_t addr_step;    // from there to the line in which it ends
    uint32_t next_offset;  // the offset operand of the load after it, which counts from 1
  };

  LineWalker() = default;
  LineWalker(uint32_t line_bytes, uint32_t line_stride)
      : m_line_bytes(line_bytes), m_line_stride(line_stride) {}

  uint32_t GetLineBytes() const { return m_line_bytes; }
  uint32_t GetLineStride() const { return m_line_stride; }

  // The load of the next `bytes` valid bytes.
  Load Advance(uint32_t bytes);
  void Rewind() { m_loaded_bytes = 0; }

 private:
  uint32_t m_line_bytes = 0;
  uint32_t m_line_stride = 0;
  uint32_t m_loaded_bytes = 0;
};

}  // namespace tarlen
