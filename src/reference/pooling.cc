// Max and average pooling over the planes of an NCHW map. The output size, and so the rounding of
// the last window, was settled by shape analysis; a global pooling carries the input size as its
// kernel.
#include <algorithm>
#include <limits>
#include <span>
#include <vector>

#include "global/log.h"
#include "reference/activation.h"
#include "reference/forward_steps.h"
#include "reference/forwards.h"
#include "reference/math/hot/hot_kernels.h"

namespace tarlen {
namespace {

constexpr Status kMaxPoolingError{0x80008};
constexpr Status kAvePoolingError{0x80009};

constexpr ProducerGuard kMaxPoolingGuard{
    Needs::kFeatureMap,
    "inner product, spp, proposal or matmul layer is before max pooling layer error!\n"};
constexpr ProducerGuard kAvePoolingGuard{
    Needs::kFeatureMap,
    "inner product, spp, proposal or matmul layer is before ave pooling layer error!\n"};

struct PoolingParam {
  int32_t num, channels, pooled_h, pooled_w, kernel_h, kernel_w, stride_h, stride_w, pad_h, pad_w,
      height, width;

  explicit PoolingParam(const OpNode& node)
      : num(node.m_input_num),
        channels(node.m_input_channel),
        pooled_h(node.m_output_height),
        pooled_w(node.m_output_width),
        kernel_h(node.m_kernel_h),
        kernel_w(node.m_kernel_w),
        stride_h(node.m_stride_h),
        stride_w(node.m_stride_w),
        pad_h(node.m_pad_h),
        pad_w(node.m_pad_w),
        height(node.m_input_height),
        width(node.m_input_width) {}

  size_t Planes() const { return size_t(num) * channels; }
  size_t InputPlane() const { return size_t(height) * width; }
  size_t OutputPlane() const { return size_t(pooled_h) * pooled_w; }
};

// The indices from start up to end, of outputs or of a window's offsets.
struct Span {
  int32_t start, end;
};

// The last window must start inside the picture and its pad. Without a pad nothing is checked.
Status CheckPads(const OpNode& node, const PoolingParam& p, Status status) {
  if (p.pad_h == 0 && p.pad_w == 0) return kOk;
  const char* message = "layer name: [%s]. error: pooling layer pad param error!\n";
  if ((p.pooled_h - 1) * p.stride_h >= p.pad_h + p.height)
    return LOG_FAILURE(status, message, node.GetName().c_str());
  if ((p.pooled_w - 1) * p.stride_w >= p.pad_w + p.width)
    return LOG_FAILURE(status, message, node.GetName().c_str());
  return kOk;
}

Status CheckCount(const PoolingParam& p, Status status) {
  return CheckNegativeNum({p.num, p.channels, p.pooled_h, p.pooled_w}, status);
}

// The windows of a max pooling are found by dividing by the strides. Shape analysis refuses a
// stride below 1, but a node built otherwise must fail here rather than stop the process.
Status CheckStrides(const PoolingParam& p, Status status) {
  RETURN_IF_FAILED(CheckNegativeNum({p.stride_h}, status));
  return CheckNegativeNum({p.stride_w}, status);
}

// The first index i >= 0 with i * stride >= distance, for a distance that may be negative.
int32_t FirstReaching(int32_t distance, int32_t stride) {
  return distance <= 0 ? 0 : (distance + stride - 1) / stride;
}

// Outputs along one axis whose windows take in the same offsets of theirs: those at which they meet
// the picture and not the pad.
struct WindowRun {
  Span outputs;
  Span offsets;
};

// Offset k of window i lies on input i * stride - pad + k. The windows that reach the picture at k
// begin and end ever earlier as k grows, so the offsets at which an output meets the picture are
// a span, which changes only where one of those bounds falls.
std::vector<WindowRun> WindowRuns(int32_t kernel, int32_t stride, int32_t pad, int32_t size,
                                  int32_t outputs) {
  std::vector<Span> reach;
  std::vector<int32_t> bounds = {0, outputs};
  for (int32_t k = 0; k < kernel; ++k) {
    const Span span{FirstReaching(pad - k, stride),
                    std::min(outputs, FirstReaching(size + pad - k, stride))};
    reach.push_back(span);
    for (const int32_t bound : {span.start, span.end}) bounds.push_back(std::min(bound, outputs));
  }
  std::ranges::sort(bounds);
  std::vector<WindowRun> runs;
  for (size_t b = 1; b < bounds.size(); ++b) {
    const Span outputs_run{bounds[b - 1], bounds[b]};
    if (outputs_run.start == outputs_run.end) continue;
    Span offsets{0, 0};
    for (int32_t k = 0; k < kernel; ++k) {
      if (reach[k].start > outputs_run.start || reach[k].end < outputs_run.end) continue;
      if (offsets.start == offsets.end) offsets.start = k;
      offsets.end = k + 1;
    }
    runs.push_back({outputs_run, offsets});
  }
  return runs;
}

// A rectangle of outputs whose windows take in the same offsets of theirs, and where in the input
// plane its first window meets them, in row order.
struct WindowBlock {
  size_t first_output;
  PoolingWindows windows;
  std::vector<size_t> offsets;
};

std::vector<WindowBlock> WindowBlocks(const PoolingParam& p) {
  std::vector<WindowBlock> blocks;
  for (const WindowRun& rows : WindowRuns(p.kernel_h, p.stride_h, p.pad_h, p.height, p.pooled_h)) {
    for (const WindowRun& columns :
         WindowRuns(p.kernel_w, p.stride_w, p.pad_w, p.width, p.pooled_w)) {
      WindowBlock& block = blocks.emplace_back();
      block.first_output = size_t(rows.outputs.start) * p.pooled_w + columns.outputs.start;
      for (int32_t kh = rows.offsets.start; kh < rows.offsets.end; ++kh) {
        const int32_t h = rows.outputs.start * p.stride_h - p.pad_h + kh;
        for (int32_t kw = columns.offsets.start; kw < columns.offsets.end; ++kw) {
          const int32_t w = columns.outputs.start * p.stride_w - p.pad_w + kw;
          block.offsets.push_back(size_t(h) * p.width + w);
        }
      }
      block.windows = {.rows = size_t(rows.outputs.end - rows.outputs.start),
                       .n = size_t(columns.outputs.end - columns.outputs.start),
                       .stride = size_t(p.stride_w),
                       .x_pitch = size_t(p.stride_h) * p.width,
                       .y_pitch = size_t(p.pooled_w),
                       .start = kEmptyMaxWindow,
                       .window_rows = size_t(rows.offsets.end - rows.offsets.start),
                       .window_columns = size_t(columns.offsets.end - columns.offsets.start),
                       .row_pitch = size_t(p.width)};
    }
  }
  // The offsets stay where they are from here on, even when the list moves.
  for (WindowBlock& block : blocks) {
    block.windows.offsets = block.offsets.data();
    block.windows.offset_count = block.offsets.size();
  }
  return blocks;
}

// The windows' maxima as the hot kernel finds them, and the flat position of each in the input
// plane, or -1 for a window that keeps its start.
void MaxWithPositions(const PoolingWindows& windows, const double* x, double* maxima,
                      double* positions) {
  for (size_t row = 0; row < windows.rows; ++row) {
    for (size_t i = 0; i < windows.n; ++i) {
      double maximum = windows.start, position = -1;
      for (const size_t offset : std::span(windows.offsets, windows.offset_count)) {
        const size_t from = offset + row * windows.x_pitch + i * windows.stride;
        if (!(x[from] > maximum)) continue;
        maximum = x[from];
        position = double(from);
      }
      maxima[row * windows.y_pitch + i] = maximum;
      positions[row * windows.y_pitch + i] = position;
    }
  }
}

// A plane of the input inside a border of kEmptyMaxWindow, wide enough that every window lies
// whole in it, and the windows over it as one block. A value replaces a window's maximum only when
// it is greater, and no maximum is ever below the start, so the border never replaces one: each
// window meets the values of the picture in the same order as before, between values that change
// nothing, and keeps the same maximum to the bit. A small plane is then one call where it was a
// block for each way its windows meet the edges, nine for a 3 x 3 window with a pad.
class BorderedPlane {
 public:
  explicit BorderedPlane(const PoolingParam& p)
      : m_height(Extent(p.pad_h, p.height, p.pooled_h, p.stride_h, p.kernel_h)),
        m_width(Extent(p.pad_w, p.width, p.pooled_w, p.stride_w, p.kernel_w)),
        m_first(size_t(p.pad_h) * m_width + p.pad_w),
        m_values(m_height * m_width, kEmptyMaxWindow) {
    for (int32_t kh = 0; kh < p.kernel_h; ++kh) {
      for (int32_t kw = 0; kw < p.kernel_w; ++kw) m_offsets.push_back(kh * m_width + kw);
    }
    m_windows = {.rows = size_t(p.pooled_h),
                 .n = size_t(p.pooled_w),
                 .stride = size_t(p.stride_w),
                 .x_pitch = size_t(p.stride_h) * m_width,
                 .y_pitch = size_t(p.pooled_w),
                 .offsets = m_offsets.data(),
                 .offset_count = m_offsets.size(),
                 .start = kEmptyMaxWindow,
                 .window_rows = size_t(p.kernel_h),
                 .window_columns = size_t(p.kernel_w),
                 .row_pitch = m_width};
  }

  // Only the picture's place is written: the border keeps its start from plane to plane.
  void MaxWindows(const PoolingParam& p, const double* x, double* y) {
    for (int32_t h = 0; h < p.height; ++h) {
      CopyRow(size_t(p.width), x + size_t(h) * p.width, &m_values[m_first + size_t(h) * m_width]);
    }
    Hot().max_windows(m_windows, m_values.data(), y);
  }

  // The border pays where a plane is small enough to stay in the first level of the cache, where
  // the windows meet its edges in more than one way, and where there are as many windows as
  // values to copy: at a stride of 2 the copy took longer than the calls it spared.
  static bool Pays(const PoolingParam& p, size_t blocks) {
    constexpr size_t kLargestValues = 1024;
    if (blocks < 2 || p.pooled_h == 0 || p.pooled_w == 0) return false;
    if (p.stride_h != 1 || p.stride_w != 1) return false;
    return Extent(p.pad_h, p.height, p.pooled_h, p.stride_h, p.kernel_h) *
               Extent(p.pad_w, p.width, p.pooled_w, p.stride_w, p.kernel_w) <=
           kLargestValues;
  }

 private:
  // Four values at a time, the last four overlapping those before: a call of the C library's copy
  // for each row of a small plane took longer than the row.
  static void CopyRow(size_t n, const double* from, double* to) {
    constexpr size_t kChunk = 4;
    if (n < kChunk) {
      for (size_t i = 0; i < n; ++i) to[i] = from[i];
      return;
    }
    for (size_t i = 0; i < n; i += kChunk) {
      const size_t at = std::min(i, n - kChunk);
      __builtin_memcpy(to + at, from + at, kChunk * sizeof(double));
    }
  }

  // Along one axis, for at least one output: the pad before the picture, the picture, and as much
  // beyond it as the last window reaches.
  static size_t Extent(int32_t pad, int32_t size, int32_t outputs, int32_t stride, int32_t kernel) {
    return std::max(size_t(pad) + size, size_t(outputs - 1) * stride + kernel);
  }

  size_t m_height, m_width, m_first;
  std::vector<double> m_values;
  std::vector<size_t> m_offsets;
  PoolingWindows m_windows;
};

// `mask` receives the flat position within its input plane of every maximum, or is empty. The
// windows that lie wholly inside the picture, and those cut alike by its edges, go together, so
// that the loops run along whole rows of them. Each window meets its values in row order, and
// keeps the first of equal ones. Every output belongs to one block and is written once.
void MaxPooling(const PoolingParam& p, ConstValues input, Values output, Values mask) {
  const std::vector<WindowBlock> blocks = WindowBlocks(p);
  if (mask.empty() && BorderedPlane::Pays(p, blocks.size())) {
    BorderedPlane bordered(p);
    for (size_t plane = 0; plane < p.Planes(); ++plane) {
      bordered.MaxWindows(p, &input[plane * p.InputPlane()], &output[plane * p.OutputPlane()]);
    }
    return;
  }
  for (size_t plane = 0; plane < p.Planes(); ++plane) {
    const double* x = &input[plane * p.InputPlane()];
    for (const WindowBlock& block : blocks) {
      const size_t cell = plane * p.OutputPlane() + block.first_output;
      if (mask.empty()) {
        Hot().max_windows(block.windows, x, &output[cell]);
      } else {
        MaxWithPositions(block.windows, x, &output[cell], &mask[cell]);
      }
    }
  }
}

// The divisor counts the padding cells of a window but not those beyond the padding.
void AvePooling(const PoolingParam& p, ConstValues input, Values output) {
  for (size_t plane = 0; plane < p.Planes(); ++plane) {
    const ConstValues in = Row(input, plane, p.InputPlane());
    const Values out = Row(output, plane, p.OutputPlane());
    for (int32_t ph = 0; ph < p.pooled_h; ++ph) {
      const int32_t hstart = ph * p.stride_h - p.pad_h;
      const int32_t hend = std::min(hstart + p.kernel_h, p.height + p.pad_h);
      for (int32_t pw = 0; pw < p.pooled_w; ++pw) {
        const int32_t wstart = pw * p.stride_w - p.pad_w;
        const int32_t wend = std::min(wstart + p.kernel_w, p.width + p.pad_w);
        const int32_t pool_size = (hend - hstart) * (wend - wstart);
        double sum = 0;
        for (int32_t h = std::max(hstart, 0); h < std::min(hend, p.height); ++h) {
          for (int32_t w = std::max(wstart, 0); w < std::min(wend, p.width); ++w)
            sum += in[size_t(h) * p.width + w];
        }
        out[size_t(ph) * p.pooled_w + pw] = sum / pool_size;
      }
    }
  }
}

Status MaxPoolingCheck(const OpNode& node, const PoolingParam& p) {
  if (node.m_prev_nodes.size() != 1) {
    return LOG_FAILURE(kMaxPoolingError,
                       "layer name: [%s]. error: max pooling layer bottom size error!\n",
                       node.GetName().c_str());
  }
  RETURN_IF_FAILED(CheckProducers(node, kMaxPoolingGuard));
  return CheckPads(node, p, kMaxPoolingError);
}

}  // namespace

Status MaxPoolingForward(ForwardContext& /*context*/, OpNode& node) {
  const PoolingParam p(node);
  RETURN_IF_FAILED(MaxPoolingCheck(node, p));
  RETURN_IF_FAILED(CheckCount(p, kMaxPoolingError));
  RETURN_IF_FAILED(CheckStrides(p, kMaxPoolingError));
  RETURN_IF_FAILED(BlobsCheck(node, 1, 1, 1, 2));
  const int64_t count = int64_t(p.Planes()) * p.OutputPlane();

  // The positions survive only as a second output, where an unpooling layer can read them.
  Values mask;
  if (node.m_output_data.size() > 1) {
    RETURN_IF_FAILED(AllocateOutputForOverwrite(node, count, 1));
    mask = node.m_output_data[1];
  }
  ConstValues input;
  RETURN_IF_FAILED(FirstInput(node, input));
  RETURN_IF_FAILED(RequireValues(input, int64_t(p.Planes()) * p.InputPlane()));
  RETURN_IF_FAILED(AllocateOutputForOverwrite(node, count));

  MaxPooling(p, input, node.m_output_data[0], mask);
  return SingleInstActivate(node);
}

// Window i along an axis takes the inputs from i * stride - pad, kernel of them, that lie in the
// picture: the first window meets it where the kernel is longer than the pad, and the others begin
// in it as the last does.
bool EveryMaxWindowMeetsPicture(const OpNode& node) {
  const PoolingParam p(node);
  const auto meets = [](int32_t kernel, int32_t stride, int32_t pad, int32_t size,
                        int32_t outputs) {
    return outputs > 0 && stride > 0 && kernel > pad &&
           (outputs - 1) * int64_t{stride} - pad < size;
  };
  return meets(p.kernel_h, p.stride_h, p.pad_h, p.height, p.pooled_h) &&
         meets(p.kernel_w, p.stride_w, p.pad_w, p.width, p.pooled_w);
}

Status AveragePoolingForward(ForwardContext& /*context*/, OpNode& node) {
  RETURN_IF_FAILED(BlobsCheck(node, 1, 1, 1, 1));
  RETURN_IF_FAILED(CheckProducers(node, kAvePoolingGuard));
  const PoolingParam p(node);
  RETURN_IF_FAILED(CheckCount(p, kAvePoolingError));
  RETURN_IF_FAILED(CheckPads(node, p, kAvePoolingError));

  ConstValues input;
  RETURN_IF_FAILED(FirstInput(node, input));
  RETURN_IF_FAILED(RequireValues(input, int64_t(p.Planes()) * p.InputPlane()));
  RETURN_IF_FAILED(AllocateOutputForOverwrite(node, int64_t(p.Planes()) * p.OutputPlane()));

  AvePooling(p, input, node.m_output_data[0]);
  return SingleInstActivate(node);
}

}  // namespace tarlen
