// Max and average pooling over the planes of an NCHW map. The output size, and so the rounding of
// the last window, was settled by shape analysis; a global pooling carries the input size as its
// kernel.
#include <algorithm>
#include <limits>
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

// An empty window keeps this value, the most negative float.
constexpr double kNoMaximum = std::numeric_limits<float>::lowest();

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

// The rows or columns of one window, before and after clipping to the picture.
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

// The first index i >= 0 with i * stride >= distance, for a distance that may be negative.
int32_t FirstReaching(int32_t distance, int32_t stride) {
  return distance <= 0 ? 0 : (distance + stride - 1) / stride;
}

// For each offset k in a window of `kernel`, the outputs i whose windows take input i * stride -
// pad + k: those for which it lies in the picture.
std::vector<Span> Reaching(int32_t kernel, int32_t stride, int32_t pad, int32_t size,
                           int32_t outputs) {
  std::vector<Span> reach;
  reach.reserve(size_t(kernel));
  for (int32_t k = 0; k < kernel; ++k)
    reach.push_back(
        {FirstReaching(pad - k, stride), std::min(outputs, FirstReaching(size + pad - k, stride))});
  return reach;
}

// A value that is not at most the maximum replaces it, so NaN does too. `positions` follows.
void FoldWithPositions(const FoldedRows& rows, const double* x, double* maxima, double* positions,
                       size_t first_position) {
  for (size_t row = 0; row < rows.rows; ++row) {
    for (size_t i = 0; i < rows.n; ++i) {
      const size_t from = row * rows.x_pitch + i * rows.stride;
      const size_t to = row * rows.y_pitch + i;
      if (x[from] <= maxima[to]) continue;
      maxima[to] = x[from];
      positions[to] = double(first_position + from);
    }
  }
}

// `mask` receives the flat position within its input plane of every maximum, or is empty. All
// windows of a plane take in the same offset of theirs at a time, so that the loops run along
// whole rows. Each window still meets its values in row order, and keeps the first of equal ones.
void MaxPooling(const PoolingParam& p, ConstValues input, Values output, Values mask) {
  const std::vector<Span> rows = Reaching(p.kernel_h, p.stride_h, p.pad_h, p.height, p.pooled_h);
  const std::vector<Span> columns = Reaching(p.kernel_w, p.stride_w, p.pad_w, p.width, p.pooled_w);
  for (size_t plane = 0; plane < p.Planes(); ++plane) {
    for (int32_t kh = 0; kh < p.kernel_h; ++kh) {
      for (int32_t kw = 0; kw < p.kernel_w; ++kw) {
        const auto [top, bottom] = rows[kh];
        const auto [left, right] = columns[kw];
        if (top >= bottom || left >= right) continue;
        const FoldedRows folded{.rows = size_t(bottom - top),
                                .n = size_t(right - left),
                                .stride = size_t(p.stride_w),
                                .x_pitch = size_t(p.stride_h) * p.width,
                                .y_pitch = size_t(p.pooled_w)};
        const size_t position = size_t(top * p.stride_h - p.pad_h + kh) * p.width +
                                size_t(left) * p.stride_w - p.pad_w + kw;
        const size_t cell = plane * p.OutputPlane() + size_t(top) * p.pooled_w + left;
        const double* x = &input[plane * p.InputPlane() + position];
        if (mask.empty()) {
          Hot().fold_max(folded, x, &output[cell]);
        } else {
          FoldWithPositions(folded, x, &output[cell], &mask[cell], position);
        }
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
  RETURN_IF_FAILED(BlobsCheck(node, 1, 1, 1, 2));
  const int64_t count = int64_t(p.Planes()) * p.OutputPlane();

  // The positions survive only as a second output, where an unpooling layer can read them.
  Values mask;
  if (node.m_output_data.size() > 1) {
    RETURN_IF_FAILED(AllocateOutputForOverwrite(node, count, 1));
    mask = node.m_output_data[1];
    CnnSet(-1.0, mask);
  }
  ConstValues input;
  RETURN_IF_FAILED(FirstInput(node, input));
  RETURN_IF_FAILED(RequireValues(input, int64_t(p.Planes()) * p.InputPlane()));
  RETURN_IF_FAILED(AllocateOutputForOverwrite(node, count));
  const Values output = node.m_output_data[0];
  CnnSet(kNoMaximum, output);

  MaxPooling(p, input, output, mask);
  return SingleInstActivate(node);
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
