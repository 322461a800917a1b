// The numbers of a permute program, worked out before any instruction is emitted.
//
// The input buffer is taken as 16 RAMs, each with 1024 lines of 16 bytes in each of its two halves.
// Order 0231 spreads the positions of an input row over the RAMs, each position holding its
// channels side by side; order 0312 keeps the input rows as they are and transposes on the way out.
#pragma once

#include <cstdint>

#include "global/status.h"

namespace tarlen {

inline constexpr uint32_t kPermuteRams = 16;
inline constexpr uint32_t kPermuteHalfLines = 1024;  // in each RAM, per half
inline constexpr uint32_t kPermuteMaxWidth = 16384;

struct PermuteShape {
  uint32_t channel, height, width;
};

struct PermutePlan {
  PermuteShape in;
  PermuteShape out;
  uint32_t in_align = 16, out_align = 16;
  uint32_t in_elem_bytes = 1, out_elem_bytes = 1;
  uint32_t work_elem_bytes = 1;  // inside the input buffer

  uint32_t in_row_bytes = 0, in_row_stride = 0, in_plane_stride = 0;
  uint32_t out_row_bytes = 0, out_row_stride = 0, out_plane_stride = 0;
  uint32_t lines_per_position = 0;  // of one position's channels (0231), of one input row (0312)
  uint32_t lines_per_row = 0;       // of an input row with all channels (0231), of a channel (0312)
  uint32_t lanes_per_line = 0;      // elements in a 16-byte line
  uint32_t load_lanes = 0;

  // Order 0231: channels per chunk, and input rows per window.
  uint32_t slice_size = 0;
  uint32_t window_rows = 0;

  // Order 0312.
  uint32_t calc_mode = 0;  // 1 for 16-bit work in the pooling engines
  uint32_t matrix_engines = 0;
  bool whole_map = false;
  uint32_t full_slices = 0, last_slice_size = 0;  // input columns; the last slice is not full
  uint32_t in_total_bytes = 0, out_total_bytes = 0;

  // The 16-byte units of padding behind an aligned output row.
  uint32_t OutRestUnits() const;
};

// `in` and `out` are the shapes; the element sizes and alignments must be set in `plan`.
PermutePlan Plan0231(PermutePlan plan);
// Fails with 1 when one slice of the map would not hold a single input column.
Status Plan0312(PermutePlan& plan);

}  // namespace tarlen
