// The blocks of windows of a max pooling, one call of the kernel for each block of each plane, as
// the forward took them before.
#include "max_pooling_before.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "reference/forwards.h"
#include "reference/math/hot/hot_kernels.h"

namespace tarlen {
namespace {

// Half-open: end is excluded, and equal ends mean an empty span.
struct Span {
  int32_t start, end;
};

// Neighbouring outputs along one axis whose windows keep the same kernel offsets inside the input.
struct WindowRun {
  Span outputs;
  Span offsets;
};

// The smallest index i from 0 up with i * stride >= distance, for a positive stride: distance 5
// and stride 2 give 3.
int32_t FirstReaching(int32_t distance, int32_t stride) {
  return distance <= 0 ? 0 : (distance + stride - 1) / stride;
}

// Cuts one axis wherever a kernel offset enters or leaves the input. With kernel 3, stride 2, pad
// 1, size 5 and 3 outputs, the offsets 0, 1 and 2 reach outputs [0 + 1, 3), [0, 3) and [0, 2), so
// the runs are [0, 1), [1, 2) and [2, 3) with offsets [1, 3), [0, 3) and [0, 2).
std::vector<WindowRun> WindowRuns(int32_t kernel, int32_t stride, int32_t pad, int32_t size,
                                  int32_t outputs) {
  std::vector<Span> reach;
  std::vector<int32_t> bounds = {0, outputs};
  for (int32_t k = 0; k < kernel; ++k) {
    // Output i reads position i * stride - pad + k, which must lie in [0, size).
    const Span span{FirstReaching(pad - k, stride),
                    std::min(outputs, FirstReaching(size + pad - k, stride))};
    reach.push_back(span);
    for (const int32_t bound : {span.start, span.end}) bounds.push_back(std::min(bound, outputs));
  }
  std::ranges::sort(bounds);
  std::vector<WindowRun> runs;
  for (size_t b = 1; b < bounds.size(); ++b) {
    const Span outputs_run{bounds[b - 1], bounds[b]};
    // Equal bounds are common after the sort and would give empty runs.
    if (outputs_run.start == outputs_run.end) continue;
    Span offsets{0, 0};
    for (int32_t k = 0; k < kernel; ++k) {
      // Each span's ends are among the bounds, so a run lies wholly inside a span or wholly
      // outside it.
      if (reach[k].start > outputs_run.start || reach[k].end < outputs_run.end) continue;
      if (offsets.start == offsets.end) offsets.start = k;
      offsets.end = k + 1;
    }
    runs.push_back({outputs_run, offsets});
  }
  return runs;
}

struct WindowBlock {
  size_t first_output;
  PoolingWindows windows;
  std::vector<size_t> offsets;
};

}  // namespace

void MaxPoolingBefore(const OpNode& node, const double* input, double* output) {
  const int32_t height = node.m_input_height, width = node.m_input_width;
  const int32_t pooled_h = node.m_output_height, pooled_w = node.m_output_width;
  std::vector<WindowBlock> blocks;
  for (const WindowRun& rows :
       WindowRuns(node.m_kernel_h, node.m_stride_h, node.m_pad_h, height, pooled_h)) {
    for (const WindowRun& columns :
         WindowRuns(node.m_kernel_w, node.m_stride_w, node.m_pad_w, width, pooled_w)) {
      WindowBlock& block = blocks.emplace_back();
      block.first_output = size_t(rows.outputs.start) * pooled_w + columns.outputs.start;
      for (int32_t kh = rows.offsets.start; kh < rows.offsets.end; ++kh) {
        // Input row of the block's first output; being within reach, it is never negative, so the
        // cast below holds.
        const int32_t h = rows.outputs.start * node.m_stride_h - node.m_pad_h + kh;
        for (int32_t kw = columns.offsets.start; kw < columns.offsets.end; ++kw) {
          const int32_t w = columns.outputs.start * node.m_stride_w - node.m_pad_w + kw;
          block.offsets.push_back(size_t(h) * width + w);
        }
      }
      block.windows = {.rows = size_t(rows.outputs.end - rows.outputs.start),
                       .n = size_t(columns.outputs.end - columns.outputs.start),
                       .stride = size_t(node.m_stride_w),
                       .x_pitch = size_t(node.m_stride_h) * width,
                       .y_pitch = size_t(pooled_w),
                       .start = kEmptyMaxWindow,
                       .window_rows = size_t(rows.offsets.end - rows.offsets.start),
                       .window_columns = size_t(columns.offsets.end - columns.offsets.start),
                       .row_pitch = size_t(width)};
    }
  }
  // The pointers are taken once the lists are complete, because push_back can move their storage.
  for (WindowBlock& block : blocks) {
    block.windows.offsets = block.offsets.data();
    block.windows.offset_count = block.offsets.size();
  }
  const size_t planes = size_t(node.m_input_num) * node.m_input_channel;
  const size_t input_plane = size_t(height) * width, output_plane = size_t(pooled_h) * pooled_w;
  // Offsets count from the start of a plane, so the same blocks serve every plane.
  for (size_t plane = 0; plane < planes; ++plane) {
    for (const WindowBlock& block : blocks) {
      Hot().max_windows(block.windows, input + plane * input_plane,
                        output + plane * output_plane + block.first_output);
    }
  }
}

}  // namespace tarlen
