#include "reference/math/convolve.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "reference/math/gemm.h"
#include "reference/math/hot/hot_kernels.h"

namespace tarlen {
namespace {

// The whole column matrix of a large image takes gigabytes, so it is made and multiplied in bands.
// This width keeps a band in the cache, and still repays Eigen's packing of the weights for it.
constexpr ptrdiff_t kBandColumns = 288;

bool ImageIsItsColumnMatrix(const Im2colParam& p) {
  return p.kernel_h == 1 && p.kernel_w == 1 && p.stride_h == 1 && p.stride_w == 1 && p.pad_h == 0 &&
         p.pad_w == 0;
}

// A strided convolution of a plane is a sum of shifted copies of its phases, the sub-planes that
// start at each offset below the stride. With all phases and the sums on one row pitch, each shift
// is a single flat offset, and even the narrowest plane is one long run for the vector unit.
class PlaneConvolver {
 public:
  explicit PlaneConvolver(const Im2colParam& param)
      : m_param(param),
        m_phases_h(std::min(param.stride_h, param.DilatedKernelH())),
        m_phases_w(std::min(param.stride_w, param.DilatedKernelW())),
        m_rows(param.OutputH() + (param.DilatedKernelH() - 1) / param.stride_h),
        m_pitch(param.OutputW() + (param.DilatedKernelW() - 1) / param.stride_w),
        m_phases(m_phases_h * m_phases_w * m_rows * m_pitch),
        m_sums((param.OutputH() - 1) * m_pitch + param.OutputW()) {
    for (ptrdiff_t r = 0; r < param.kernel_h; ++r) {
      for (ptrdiff_t s = 0; s < param.kernel_w; ++s)
        m_taps.push_back({.offset = OffsetOf(r * param.dilation_h, s * param.dilation_w)});
    }
  }

  void Convolve(ConstValues plane, ConstValues weights, Values output) {
    for (ptrdiff_t top = 0; top < m_phases_h; ++top) {
      for (ptrdiff_t left = 0; left < m_phases_w; ++left) {
        SamplePlane(plane, m_param, {top, left, m_rows, m_pitch},
                    Row(m_phases, top * m_phases_w + left, m_rows * m_pitch));
      }
    }
    for (size_t i = 0; i < m_taps.size(); ++i) m_taps[i].weight = weights[i];
    Hot().sum_taps(m_sums.size(), m_taps.data(), m_taps.size(), m_phases.data(), m_sums.data());

    const size_t width = m_param.OutputW();
    for (size_t row = 0; row * width < output.size(); ++row)
      CnnCopy(ConstValues(m_sums).subspan(row * m_pitch), Row(output, row, width));
  }

 private:
  // Where point (y, x) of the padded plane lies in `m_phases`.
  size_t OffsetOf(ptrdiff_t y, ptrdiff_t x) const {
    const ptrdiff_t phase = y % m_param.stride_h * m_phases_w + x % m_param.stride_w;
    return (phase * m_rows + y / m_param.stride_h) * m_pitch + x / m_param.stride_w;
  }

  Im2colParam m_param;
  ptrdiff_t m_phases_h;
  ptrdiff_t m_phases_w;
  ptrdiff_t m_rows;
  ptrdiff_t m_pitch;
  std::vector<double> m_phases;
  std::vector<double> m_sums;
  std::vector<Tap> m_taps;
};

}  // namespace

void AddConvolution(ConstValues image, ConstValues weights, const Im2colParam& param,
                    Values output) {
  const ptrdiff_t spatial = param.OutputSpatial();
  const ptrdiff_t planes = std::ssize(output) / spatial;
  const ptrdiff_t depth = param.KernelDim();
  const auto add_band = [&](ConstValues columns, ptrdiff_t stride, ptrdiff_t first,
                            ptrdiff_t count) {
    Hot().accumulate_product({.a = weights.first(planes * depth).data(),
                              .b = columns.first((depth - 1) * stride + count).data(),
                              .c = &output[first],
                              .m = planes,
                              .n = count,
                              .k = depth,
                              .b_row_stride = stride,
                              .c_row_stride = spatial,
                              .alpha = 1});
  };

  if (ImageIsItsColumnMatrix(param)) {
    for (ptrdiff_t first = 0; first < spatial; first += kBandColumns)
      add_band(image.subspan(first), spatial, first, std::min(kBandColumns, spatial - first));
    return;
  }

  const ptrdiff_t width = param.OutputW();
  const ptrdiff_t band_rows = std::min((kBandColumns + width - 1) / width, param.OutputH());
  const auto buffer = std::make_unique_for_overwrite<double[]>(depth * band_rows * width);
  for (ptrdiff_t row = 0; row < param.OutputH(); row += band_rows) {
    const ptrdiff_t count = std::min(band_rows, param.OutputH() - row) * width;
    const Values columns(buffer.get(), depth * count);
    Im2col(image, columns, param, row);
    add_band(columns, count, row * width, count);
  }
}

void Deconvolve(ConstValues image, ConstValues weights, const Im2colParam& param, Values output) {
  const ptrdiff_t spatial = param.OutputSpatial();
  std::vector<double> columns(param.KernelDim() * spatial);
  CnnGemm(weights, image, columns,
          {.trans_a = true,
           .m = param.KernelDim(),
           .n = spatial,
           .k = std::ssize(image) / spatial,
           .beta = 1});
  Col2im(columns, output, param);
}

void ConvolveDepthwise(ConstValues image, ConstValues weights, const Im2colParam& param,
                       Values output) {
  PlaneConvolver convolver(param);
  for (ptrdiff_t c = 0; c < param.channels; ++c) {
    convolver.Convolve(Row(image, c, param.PlaneSize()),
                       Row(weights, c, param.kernel_h * param.kernel_w),
                       Row(output, c, param.OutputSpatial()));
  }
}

}  // namespace tarlen
