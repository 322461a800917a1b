#include "reference/math/convolve.h"

#include <gmock/gmock.h>

#include "../random_values.h"

namespace tarlen {
namespace {

using ::testing::DoubleNear;
using ::testing::Pointwise;
using Vector = std::vector<double>;

constexpr ptrdiff_t kPlanes = 3;

// Point i of tap `tap`'s sampling of a plane, straight from the definition.
double SampleNaively(ConstValues plane, const Im2colParam& p, ptrdiff_t tap, ptrdiff_t i) {
  const ptrdiff_t y = i / p.OutputW() * p.stride_h + tap / p.kernel_w * p.dilation_h - p.pad_h;
  const ptrdiff_t x = i % p.OutputW() * p.stride_w + tap % p.kernel_w * p.dilation_w - p.pad_w;
  return y >= 0 && y < p.height && x >= 0 && x < p.width ? plane[y * p.width + x] : 0;
}

// One output plane of one input plane.
void AddNaively(ConstValues plane, ConstValues kernel, const Im2colParam& p, Values output) {
  for (ptrdiff_t i = 0; i < p.OutputSpatial(); ++i) {
    for (ptrdiff_t tap = 0; tap < p.kernel_h * p.kernel_w; ++tap)
      output[i] += kernel[tap] * SampleNaively(plane, p, tap, i);
  }
}

class Convolve : public ::testing::TestWithParam<Im2colParam> {
 protected:
  const Im2colParam m_param = GetParam();
  const ptrdiff_t m_taps = m_param.kernel_h * m_param.kernel_w;
  const ptrdiff_t m_spatial = m_param.OutputSpatial();
  const Vector m_image = RandomValues(m_param.channels * m_param.PlaneSize(), 1);
  const Vector m_weights = RandomValues(kPlanes * m_param.KernelDim(), 2);
};

TEST_P(Convolve, AgreesWithTheDirectSum) {
  Vector expected(kPlanes * m_spatial), output = expected;
  for (ptrdiff_t i = 0; i < kPlanes * m_param.channels; ++i) {
    AddNaively(Row(m_image, i % m_param.channels, m_param.PlaneSize()), Row(m_weights, i, m_taps),
               m_param, Row(expected, i / m_param.channels, m_spatial));
  }
  AddConvolution(m_image, m_weights, m_param, output);
  EXPECT_THAT(output, Pointwise(DoubleNear(1e-12), expected));
}

TEST_P(Convolve, DepthwiseEqualsTheDirectSum) {
  Vector expected(m_param.channels * m_spatial), output(expected.size(), 7);
  for (ptrdiff_t c = 0; c < m_param.channels; ++c) {
    AddNaively(Row(m_image, c, m_param.PlaneSize()), Row(m_weights, c, m_taps), m_param,
               Row(expected, c, m_spatial));
  }
  ConvolveDepthwise(m_image, m_weights, m_param, output);
  EXPECT_EQ(output, expected);
}

TEST_P(Convolve, DeconvolutionIsItsAdjoint) {
  const Vector probe = RandomValues(kPlanes * m_spatial, 3);
  Vector forward(probe.size()), backward(m_image.size(), 7);
  AddConvolution(m_image, m_weights, m_param, forward);
  Deconvolve(probe, m_weights, m_param, backward);
  EXPECT_NEAR(CnnDot(forward, probe), CnnDot(m_image, backward), 1e-9);
}

// The column buffer is reused, so every entry must be written, the padding's zeros too.
TEST_P(Convolve, ColumnMatrixOverwritesEveryEntry) {
  Vector expected(m_param.KernelDim() * m_spatial);
  for (ptrdiff_t row = 0; row < m_param.KernelDim(); ++row) {
    for (ptrdiff_t i = 0; i < m_spatial; ++i) {
      expected[row * m_spatial + i] =
          SampleNaively(Row(m_image, row / m_taps, m_param.PlaneSize()), m_param, row % m_taps, i);
    }
  }
  Vector columns(expected.size(), NAN);
  Im2col(m_image, columns, m_param);
  EXPECT_EQ(columns, expected);
}

// channels, height, width, then the pairs kernel, pad, stride and dilation
const Im2colParam kGeometries[] = {
    {4, 6, 7, 1, 1},
    {3, 25, 30, 1, 1},
    {4, 6, 7, 1, 1, 1, 0},
    {2, 9, 8, 1, 1, 0, 0, 2, 3},
    {3, 7, 7, 3, 3, 1, 1},
    {3, 14, 13, 3, 3, 1, 1, 2, 2},
    {2, 11, 16, 2, 5, 0, 3, 3, 2, 4, 2},
    {2, 2, 2, 3, 3, 0, 0, 2, 2},        // the only window hangs over the edge
    {1, 3, 2, 3, 3, 7, 7, 1, 2, 6, 7},  // taps that see nothing but padding
    {10, 53, 47, 3, 3, 1, 1},           // several bands, the last one shorter
    {10, 101, 90, 3, 3, 1, 0, 2, 2},
};

INSTANTIATE_TEST_SUITE_P(Geometries, Convolve, ::testing::ValuesIn(kGeometries));

}  // namespace
}  // namespace tarlen
