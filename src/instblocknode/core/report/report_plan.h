// The shape of a reported result, and how it is cut into slices that fit the input buffer.
#pragma once

#include <cstdint>

#include "opgraph/op_node.h"

namespace tarlen {

inline constexpr Status kReportRowTooWide{0xB2D03};
inline constexpr Status kReportBitModeError{0xB2D04};

// What a report of a recurrent network copies in one pass of its batch loop.
enum class SequenceReport {
  kNone,
  kOneStream,    // a time step of the only stream
  kStreamSteps,  // a time step of each stream of the batch that is still running
  kStreamStates  // the final state of each stream of the batch
};

struct ReportPlan {
  explicit ReportPlan(const OpNode& node);

  // Fills in the slices; the box road needs none.
  Status Slice();

  bool IsRecurrent() const { return sequence != SequenceReport::kNone; }
  uint32_t Rows() const { return channels * height; }

  uint32_t width, height, channels;  // of a batch of streams: the channels of one stream
  uint32_t vector_length;
  uint32_t element_bytes;
  uint32_t align;
  SequenceReport sequence = SequenceReport::kNone;
  bool is_vector;
  bool by_lines;  // decoded boxes, and rows too wide for a slice, go line by line

  // A slice counts elements of a vector and rows of a tensor.
  uint32_t slice_size = 0;
  uint32_t slice_num = 0;
  uint32_t last_slice_size = 0;
  uint32_t ibd_row_bytes = 0;
};

}  // namespace tarlen
