#include "instblocknode/framework/row_blocks.h"

#include <algorithm>

#include "global/public_functions/ceil.h"

namespace tarlen {

RowBlocks RowBlocks::Cut(uint32_t total_rows, uint32_t width, uint32_t block_points) {
  const uint32_t rows = block_points / std::max(width, 1u);
  if (total_rows <= rows) return {.count = 1, .rows = total_rows, .last_rows = total_rows};
  const uint32_t count = CeilDiv(total_rows, rows);
  return {.count = count, .rows = rows, .last_rows = total_rows - rows * (count - 1)};
}

LineWalker::Load LineWalker::Advance(uint32_t bytes) {
  const uint32_t first_line = m_loaded_bytes / m_line_bytes;
  m_loaded_bytes += bytes;
  const uint32_t addr_step = (m_loaded_bytes / m_line_bytes - first_line) * m_line_stride;
  const uint32_t into_last_line = m_loaded_bytes % m_line_bytes;
  return {
      .len = addr_step + into_last_line, .addr_step = addr_step, .next_offset = into_last_line + 1};
}

}  // namespace tarlen
