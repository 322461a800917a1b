// How many input channels of a layer the accelerator's buffers hold at once.
#pragma once

#include <cstdint>

#include "opgraph/op_node.h"

namespace tarlen {

inline constexpr Status kSliceKernelError{0x61001};
inline constexpr Status kSliceDataError{0x61002};

// The first slice carries the remainder.
struct SplitInfo {
  int32_t channels_per_slice = 0;
  int32_t slice_count = 1;
  int32_t last_channels = 0;

  bool IsNeeded() const { return slice_count > 1; }
  int32_t Channels(int32_t slice) const { return slice == 0 ? last_channels : channels_per_slice; }
  int32_t FirstChannel(int32_t slice) const {
    return slice == 0 ? 0 : last_channels + (slice - 1) * channels_per_slice;
  }
};

// The stricter of the limits that the weights and the rows under the kernel set.
Status SplitCheck(const OpNode& conv, SplitInfo& split);

// A pooling that no slicing would help stays whole.
SplitInfo PoolingSplitCheck(const OpNode& pool);

}  // namespace tarlen
