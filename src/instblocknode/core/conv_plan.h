// The numbers that a convolution has beyond those of every window layer: which strides are folded
// into the channels, and in what portions the kernels reach the engines.
#pragma once

#include <cstdint>

#include "global/status.h"
#include "instblocknode/framework/window_plan.h"

namespace tarlen {

// The window of a convolution or deconvolution. Settles the node's stride mode on the way.
Window ConvWindowOf(OpNode& node);

// The taps of a kernel, once the folded ones count as channels.
struct KernelTaps {
  static KernelTaps Of(const OpNode& node, const Window& window);

  uint32_t width, height;
};

// `count` portions, of which the last may be smaller.
struct Portions {
  static Portions Cut(uint32_t total, uint32_t size);

  uint32_t First() const { return count > 1 ? size : last; }

  uint32_t count, size, last;
};

// A group is the kernels that the engines apply together, one each. Groups come into the parameter
// RAM in loads, and each is found through a record of the compress index: its address and length.
// The records come into the GPR RAM in compress blocks.
struct KernelPlan {
  static constexpr uint32_t kRecordBytes = 8;

  // The groups of a hand-over must fill whole words of the consumer, `word_groups` to a word; that
  // is 1 without a hand-over.
  static Status Make(const OpNode& node, const Window& window, const InputLayout& input,
                     uint32_t word_groups, KernelPlan& plan);

  uint32_t kernel_bytes;
  uint32_t group_rows;  // in the parameter RAM
  uint32_t groups;
  Portions loads;            // in groups
  Portions compress_blocks;  // in groups, and each an even number of loads but for the last
  uint32_t word_groups;
  uint32_t hand_over_loads;  // the loads whose results the consumer receives in one go
};

}  // namespace tarlen
