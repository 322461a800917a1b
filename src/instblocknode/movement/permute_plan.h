// The numbers of a permute program, worked out before any instruction is emitted.
//
// The input buffer is taken as 16 RAMs, each with 1024 lines of 16 bytes in each of its two halves.
// Order 0231 spreads the positions of an input row over the RAMs, each position holding its
// channels side by side; order 0312 keeps the input rows as they are and transposes on the way out.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "global/status.h"

namespace tarlen {

inline constexpr uint32_t kPermuteRams = 16;
inline constexpr uint32_t kPermuteHalfLines = 1024;  // in each RAM, per half
inline constexpr uint32_t kPermuteMaxWidth = 16384;
inline constexpr uint32_t kPermuteAllEngines = 4;  // of the pooling engines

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

// A column store of order 0312: the passes over the input columns that lie at one byte lane of
// the buffer lines, each pass a line position further on. The engines that are on for a pass each
// write an output channel, one plane apart.
struct ColumnStorePlan {
  uint32_t element = 0;  // of the lane in its line: the first input column
  uint32_t passes = 0;
  uint32_t last_channels = 0;           // that the last pass covers
  uint32_t engines = 0;                 // on for each pass but the last
  std::optional<uint32_t> last_switch;  // the engines that the last pass switches on, if it does
  uint32_t last_engines = 0;            // on for the last pass
};

// The lanes that a pooling pass of order 0312 reads from each line: an element of 8-bit work and
// its three neighbours, which the four engines take apart, or the two bytes of a 16-bit element.
uint32_t PoolMask(const PermutePlan& plan);
// The lanes from one column store to the next: those of its pass.
uint32_t LaneStep(const PermutePlan& plan);
// The lanes of the column stores that write `columns` input columns: one store for each lane step
// of the elements of a line.
std::vector<uint32_t> SweepLanes(const PermutePlan& plan, uint32_t columns);
// `slice` for a store of one slice's output row, else of a window of whole channels.
ColumnStorePlan PlanColumnStore(const PermutePlan& plan, uint32_t columns, uint32_t lane,
                                bool slice);
// Whether every column store of the program stays inside the channels that it writes: its lane's
// element is one of them, and every engine that is on writes one of them.
bool ColumnStoresStayInside(const PermutePlan& plan);

// `in` and `out` are the shapes; the element sizes and alignments must be set in `plan`.
PermutePlan Plan0231(PermutePlan plan);
// Fails with 1 when one slice of the map would not hold a single input column.
Status Plan0312(PermutePlan& plan);

}  // namespace tarlen
