#include "reference/math/convolve.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <tuple>
#include <utility>

#include "../cpu_levels.h"
#include "../random_values.h"
#include "reference/math/hot/hot_kernels.h"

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

// Scratch arrays as a calibration hands them on, full of what earlier layers left: NaN, which any
// value read before it is written carries into the output.
ScratchArrays LeftOverScratch() {
  ScratchArrays scratch;
  for (size_t slot = 0; slot < ScratchArrays::kSlots; ++slot)
    CnnSet(NAN, scratch.Get(slot, 1 << 16));
  return scratch;
}

// An image of random values with a NaN, zeros of both signs, infinities and a large value planted,
// so that outputs of each kind reach the steps.
Vector EdgeValues(size_t count, unsigned seed) {
  Vector image = RandomValues(count, seed);
  const double planted[] = {NAN, -0.0, 0.0, INFINITY, -INFINITY, 1e300};
  for (size_t k = 0; k < std::size(planted); ++k) image[(k * 7 + 3) % count] = planted[k];
  return image;
}

// What follows the products on each plane, in turn: a bias and a ReLU, a batch norm, both, a
// negative slope, and nothing but -0, 1 and -0, which the steps leave out.
std::vector<ChannelSteps> StepsOfPlanes(ptrdiff_t planes) {
  const ChannelSteps kinds[] = {
      {.bias = 0.25, .factor = 1, .addend = -0.0, .rectify = true},
      {.bias = -0.0, .factor = -1.5, .addend = 0.5},
      {.bias = 0.5, .factor = 3, .addend = -0.25, .rectify = true},
      {.bias = -0.5, .factor = 2, .addend = 0.0, .rectify = true, .slope = 0.125},
      {.bias = -0.0, .factor = 1, .addend = -0.0}};
  std::vector<ChannelSteps> steps;
  for (ptrdiff_t o = 0; o < planes; ++o) steps.push_back(kinds[o % std::size(kinds)]);
  return steps;
}

// The convolution with its steps taken band by band gives the bits, and the largest magnitude, of
// the convolution followed by a pass of the steps over each whole plane.
void ExpectStepsInBandsAsAfter(const std::function<void(Values, PlaneSteps*)>& convolve,
                               ptrdiff_t planes, ptrdiff_t spatial) {
  const std::vector<ChannelSteps> steps = StepsOfPlanes(planes);
  Vector after(planes * spatial, NAN), in_bands = after;
  convolve(after, nullptr);
  PlaneSteps pass{.steps = steps}, bands{.steps = steps};
  for (ptrdiff_t o = 0; o < planes; ++o) pass.ApplyTo(o, Row(after, o, spatial));
  convolve(in_bands, &bands);
  EXPECT_EQ(std::memcmp(in_bands.data(), after.data(), after.size() * sizeof(double)), 0);
  EXPECT_EQ(bands.magnitude, pass.magnitude);
}

class Convolve : public ::testing::TestWithParam<Im2colParam> {
 protected:
  ScratchArrays m_scratch = LeftOverScratch();
  const Im2colParam m_param = GetParam();
  const ptrdiff_t m_taps = m_param.kernel_h * m_param.kernel_w;
  const ptrdiff_t m_spatial = m_param.OutputSpatial();
  const Vector m_image = RandomValues(m_param.channels * m_param.PlaneSize(), 1);
  const Vector m_weights = RandomValues(kPlanes * m_param.KernelDim(), 2);
};

// The output is written whole, whatever it held.
TEST_P(Convolve, AgreesWithTheDirectSum) {
  Vector expected(kPlanes * m_spatial), output(expected.size(), NAN);
  for (ptrdiff_t i = 0; i < kPlanes * m_param.channels; ++i) {
    AddNaively(Row(m_image, i % m_param.channels, m_param.PlaneSize()), Row(m_weights, i, m_taps),
               m_param, Row(expected, i / m_param.channels, m_spatial));
  }
  ConvolveByColumns(m_image, m_weights, m_param, output, m_scratch);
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
  ConvolveByColumns(m_image, m_weights, m_param, forward, m_scratch);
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

TEST_P(Convolve, TakesTheStepsInBandsAsAfter) {
  const Vector image = EdgeValues(m_image.size(), 7);
  ExpectStepsInBandsAsAfter(
      [&](Values output, PlaneSteps* steps) {
        ConvolveByColumns(image, m_weights, m_param, output, m_scratch, steps);
      },
      kPlanes, m_spatial);
}

// channels, height, width, then the pairs kernel, pad, stride and dilation. A 1 x 1 window of
// stride 1 and no padding reads the image as its column matrix, as the first two do; the next six
// miss that in one way each.
const Im2colParam kGeometries[] = {
    {4, 6, 7, 1, 1},
    {3, 25, 30, 1, 1},
    {4, 6, 7, 1, 1, 1, 0},
    {4, 6, 7, 1, 1, 0, 1},
    {3, 9, 8, 1, 1, 0, 0, 2, 1},
    {3, 8, 9, 1, 1, 0, 0, 1, 2},
    {3, 6, 7, 1, 2},
    {3, 7, 6, 2, 1},
    {2, 9, 8, 1, 1, 0, 0, 2, 3},
    {3, 7, 7, 3, 3, 1, 1},
    {3, 14, 13, 3, 3, 1, 1, 2, 2},
    {2, 11, 16, 2, 5, 0, 3, 3, 2, 4, 2},
    {2, 2, 2, 3, 3, 0, 0, 2, 2},        // the only window hangs over the edge
    {1, 3, 2, 3, 3, 7, 7, 1, 2, 6, 7},  // taps that see nothing but padding
    {10, 53, 47, 3, 3, 1, 1},           // several bands, the last one shorter
    {10, 101, 90, 3, 3, 1, 0, 2, 2},
    {3, 400, 1, 3, 1, 1, 0},  // one column, in several bands
};

INSTANTIATE_TEST_SUITE_P(Geometries, Convolve, ::testing::ValuesIn(kGeometries));

// The phases of a plane at once, against one sampling of each phase, at each level: grids that
// start in the padding, on the plane's first column and right of it, rows above and below the
// plane, rows one and two apart, and phases that run past its end. Between the phases nothing is
// written.
TEST(SamplePhases, AreTheSamplesOfEachPhase) {
  constexpr std::pair<ptrdiff_t, ptrdiff_t> kPadsAndRowStrides[] = {{0, 1}, {1, 1}, {2, 1},
                                                                    {5, 1}, {0, 2}, {1, 2}};
  Vector plane = EdgeValues(19 * 37, 3);
  plane[30] = 5e-324;
  for (const CpuLevel level : LevelsOfThisProcessor()) {
    UseCpuLevel(level);
    for (const ptrdiff_t phases : {2, 3, 4}) {
      for (const auto& [pad, stride_h] : kPadsAndRowStrides) {
        for (const ptrdiff_t width : {1, 6, 19, 37}) {
          const Im2colParam param{.channels = 1,
                                  .height = std::ssize(plane) / 37,
                                  .width = width,
                                  .kernel_h = 3,
                                  .kernel_w = 3,
                                  .pad_h = pad,
                                  .pad_w = pad,
                                  .stride_h = stride_h,
                                  .stride_w = phases};
          for (const SampleGrid grid : {SampleGrid{0, 0, 8, (width + 2 * pad + 3) / phases},
                                        SampleGrid{pad + 2, pad, 30, width / phases + 3},
                                        SampleGrid{15, pad + 4, 3, 5}, SampleGrid{30, 0, 4, 9}}) {
            SCOPED_TRACE(testing::Message()
                         << "level " << int(level) << ", " << phases << " phases, rows " << stride_h
                         << " apart, pad " << pad << ", width " << width << ", grid from "
                         << grid.top << ", " << grid.left);
            const ptrdiff_t points = grid.rows * grid.columns, stride = points + 3;
            Vector samples(phases * stride, NAN), expected = samples;
            for (ptrdiff_t p = 0; p < phases; ++p) {
              SampleGrid phase = grid;
              phase.left += p;
              SamplePlane(plane, param, phase, Values(expected).subspan(p * stride, points));
            }
            SamplePhases(plane, param, grid, stride, samples);
            EXPECT_EQ(std::memcmp(samples.data(), expected.data(), samples.size() * 8), 0);
          }
        }
      }
    }
  }
  UseCpuLevel(HighestCpuLevel());
}

// A 3 x 3 window of stride 1 over `window.channels` planes, giving `planes` planes.
struct TileCase {
  Im2colParam window;
  ptrdiff_t planes;
};

class Tiles : public ::testing::TestWithParam<std::tuple<TileCase, ptrdiff_t>> {
 protected:
  // Both roads into outputs of NaN, so that a value either leaves unwritten shows.
  std::pair<Vector, Vector> BothRoads(const Vector& image, const Vector& weights) {
    Vector by_columns(m_planes * m_param.OutputSpatial(), NAN), by_tiles = by_columns;
    ConvolveByColumns(image, weights, m_param, by_columns, m_scratch);
    ConvolveByTiles(image, TransformTileWeights(weights, m_planes, m_param.channels, m_form),
                    m_param, by_tiles, m_scratch, m_form);
    return {by_columns, by_tiles};
  }

  Vector SmallIntegers(size_t count, unsigned seed) const {
    std::mt19937 engine(seed);
    std::uniform_int_distribution<int> distribution(-8, 8);
    Vector values(count);
    for (double& value : values) value = distribution(engine);
    return values;
  }

  ScratchArrays m_scratch = LeftOverScratch();
  const Im2colParam m_param = std::get<0>(GetParam()).window;
  const ptrdiff_t m_planes = std::get<0>(GetParam()).planes;
  const TileForm m_form{std::get<1>(GetParam())};
  const size_t m_image_size = m_param.channels * m_param.PlaneSize();
  const size_t m_weight_count = m_planes * m_param.KernelDim();
};

// The roads add in different orders, so they may differ by a few roundings of the largest terms.
TEST_P(Tiles, AgreeWithTheColumnMatrix) {
  const auto [by_columns, by_tiles] =
      BothRoads(RandomValues(m_image_size, 1), RandomValues(m_weight_count, 2));
  const ptrdiff_t spatial = m_param.OutputSpatial();
  for (ptrdiff_t plane = 0; plane < m_planes; ++plane) {
    const ConstValues row = Row(by_columns, plane, spatial);
    double magnitude = 0;
    for (const double value : row) magnitude = std::max(magnitude, std::abs(value));
    EXPECT_THAT(Row(by_tiles, plane, spatial), Pointwise(DoubleNear(1e-13 * magnitude), row))
        << "plane " << plane;
  }
}

// Halves of small integers are exact, and so is every sum of them. The large tiles divide a kernel
// by up to 24 along each side, which kernels of multiples of 576 take exactly.
TEST_P(Tiles, AreExactForSmallIntegers) {
  Vector weights = SmallIntegers(m_weight_count, 4);
  if (m_form.outputs == kLargeTiles.outputs) {
    for (double& weight : weights) weight *= 576;
  }
  const auto [by_columns, by_tiles] = BothRoads(SmallIntegers(m_image_size, 3), weights);
  EXPECT_EQ(by_tiles, by_columns);
}

TEST_P(Tiles, AgreeWithTheDirectSum) {
  const Vector image = SmallIntegers(m_image_size, 5);
  Vector weights = SmallIntegers(m_weight_count, 6);
  if (m_form.outputs == kLargeTiles.outputs) {
    for (double& weight : weights) weight *= 576;
  }
  Vector expected(m_planes * m_param.OutputSpatial()), output(expected.size(), NAN);
  const ptrdiff_t taps = m_param.kernel_h * m_param.kernel_w;
  for (ptrdiff_t i = 0; i < m_planes * m_param.channels; ++i) {
    AddNaively(Row(image, i % m_param.channels, m_param.PlaneSize()), Row(weights, i, taps),
               m_param, Row(expected, i / m_param.channels, m_param.OutputSpatial()));
  }
  ConvolveByTiles(image, TransformTileWeights(weights, m_planes, m_param.channels, m_form), m_param,
                  output, m_scratch, m_form);
  EXPECT_EQ(output, expected);
}

// Weights packed once give the bits of the plain ones, by tiles and by the column matrix alike;
// matrices that do not pack stay plain, and give them too.
// Weights packed into an array of their own or in place are the same, and the few past the last
// whole matrix, which groups that do not divide the output channels leave, stay as they lie.
TEST(PackedWeights, PackWholeMatricesAloneEitherWay) {
  const Vector weights = RandomValues(2 * 8 * 12 + 5, 1);
  const PackedWeights apart = PackWeightMatrices(weights, 8, 12);
  const PackedWeights in_place =
      PackWeightMatrices(WeightMatrices(weights.begin(), weights.end()), 8, 12);
  ASSERT_NE(apart.depth_block, 0);
  EXPECT_EQ(in_place.depth_block, apart.depth_block);
  EXPECT_THAT(in_place.values, testing::ElementsAreArray(apart.values));
  EXPECT_THAT(Vector(apart.values.end() - 5, apart.values.end()),
              testing::ElementsAreArray(weights.end() - 5, weights.end()));
}

TEST_P(Tiles, PackedWeightsGiveThePlainBits) {
  const Vector image = EdgeValues(m_image_size, 7), weights = RandomValues(m_weight_count, 2);
  const ptrdiff_t depth = m_param.KernelDim();
  const auto tile_weights = TransformTileWeights(weights, m_planes, m_param.channels, m_form);
  const PackedWeights packed_tiles =
      PackWeightMatrices(TransformTileWeights(weights, m_planes, m_param.channels, m_form),
                         m_planes, m_param.channels);
  const PackedWeights packed = PackWeightMatrices(weights, m_planes, depth);
  ASSERT_EQ(packed_tiles.depth_block != 0, PacksWeightMatrices(m_planes, m_param.channels));
  ASSERT_EQ(packed.depth_block != 0, PacksWeightMatrices(m_planes, depth));
  const size_t outputs = m_planes * m_param.OutputSpatial();
  Vector plain(outputs, NAN), by_packed(outputs, NAN);
  ConvolveByTiles(image, tile_weights, m_param, plain, m_scratch, m_form);
  ConvolveByTiles(image, packed_tiles.values, m_param, by_packed, m_scratch, m_form, nullptr,
                  packed_tiles.depth_block);
  EXPECT_EQ(std::memcmp(by_packed.data(), plain.data(), outputs * sizeof(double)), 0);
  ConvolveByColumns(image, weights, m_param, plain, m_scratch);
  ConvolveByColumns(image, packed.values, m_param, by_packed, m_scratch, nullptr,
                    packed.depth_block);
  EXPECT_EQ(std::memcmp(by_packed.data(), plain.data(), outputs * sizeof(double)), 0);
}

TEST_P(Tiles, TakeTheStepsInBandsAsAfter) {
  const Vector image = EdgeValues(m_image_size, 7), weights = RandomValues(m_weight_count, 2);
  const auto tile_weights = TransformTileWeights(weights, m_planes, m_param.channels, m_form);
  ExpectStepsInBandsAsAfter(
      [&](Values output, PlaneSteps* steps) {
        ConvolveByTiles(image, tile_weights, m_param, output, m_scratch, m_form, steps);
      },
      m_planes, m_param.OutputSpatial());
}

// The weights of a layer are transformed several kernels at a time: each kernel's transform, as
// the kernel alone gives it, must land in its own place, group by group, whatever the number of
// pairs of planes and channels.
TEST_P(Tiles, TransformEachKernelAsAlone) {
  const Vector weights = RandomValues(2 * m_weight_count, 3);  // two groups
  const auto transformed = TransformTileWeights(weights, m_planes, m_param.channels, m_form);
  const ptrdiff_t pairs = m_planes * m_param.channels, values = m_form.Values();
  ASSERT_EQ(std::ssize(transformed), 2 * pairs * values);
  for (ptrdiff_t kernel = 0; kernel < 2 * pairs; ++kernel) {
    const ConstValues alone = ConstValues(weights).subspan(kernel * 9, 9);
    const auto expected = TransformTileWeights(alone, 1, 1, m_form);
    const ptrdiff_t group = kernel / pairs, pair = kernel % pairs;
    for (ptrdiff_t v = 0; v < values; ++v) {
      const double got = transformed[(group * values + v) * pairs + pair];
      EXPECT_EQ(std::memcmp(&got, &expected[v], sizeof(double)), 0) << kernel << " " << v;
    }
  }
}

// channels, height, width, kernel, pad; then the output planes
const TileCase kTileCases[] = {
    {{1, 6, 6, 3, 3}, 1},         // no padding: the tiles cover the plane exactly
    {{1, 7, 9, 3, 3, 1, 1}, 2},   // odd outputs: the last tiles are half outside
    {{3, 8, 5, 3, 3, 2, 2}, 3},   // wide padding, some tiles see only zeros
    {{2, 2, 2, 3, 3, 1, 1}, 4},   // a plane smaller than one tile
    {{1, 1, 1, 3, 3, 1, 1}, 1},   // one point
    {{4, 3, 11, 3, 3, 0, 1}, 5},  // one output row, padding at the sides only
    {{64, 14, 14, 3, 3, 1, 1}, 32},
    {{17, 29, 40, 3, 3, 1, 1}, 9},  // several bands, the last one shorter
    {{8, 57, 3, 3, 3, 1, 0}, 6},    // narrow and tall: many tile rows to a band
    {{3, 10, 13, 3, 3, 1, 1}, 2},   // outputs of each remainder modulo 4 beyond the last tile
    {{2, 9, 11, 3, 3, 0, 0}, 3},
    {{2, 60, 40, 3, 3, 1, 1}, 3},  // several bands of large tiles too, the last one shorter
    // rows of large tiles longer than a packet and not a whole number of packets, whose last tile
    // and last row of tiles are cut short by the plane
    {{2, 30, 23, 3, 3, 1, 1}, 3},
};

INSTANTIATE_TEST_SUITE_P(Geometries, Tiles,
                         ::testing::Combine(::testing::ValuesIn(kTileCases),
                                            ::testing::Values(kSmallTiles.outputs,
                                                              kLargeTiles.outputs)));

// A 5 x 5 window of stride 1 over `window.channels` planes, giving `planes` planes in each of
// `groups` groups, through the tiles of its four 3 x 3 quadrants.
struct StackedCase {
  Im2colParam window;
  ptrdiff_t planes;
  ptrdiff_t groups = 1;
};

class StackedTiles : public ::testing::TestWithParam<std::tuple<StackedCase, ptrdiff_t>> {
 protected:
  // Each group's output by the stacked tiles, into outputs of NaN.
  Vector ByStackedTiles(const Vector& image, const Vector& weights) {
    const auto tile_weights = TransformTileWeights(StackWeights(weights, m_param.channels),
                                                   m_planes, 4 * m_param.channels, m_form);
    Vector output(m_groups * m_planes * m_spatial, NAN);
    for (ptrdiff_t g = 0; g < m_groups; ++g) {
      ConvolveByStackedTiles(Row(image, g, m_image_size),
                             Row(tile_weights, g, std::ssize(tile_weights) / m_groups), m_param,
                             Row(output, g, m_planes * m_spatial), m_scratch, m_form);
    }
    return output;
  }

  // The direct sum of each group.
  Vector Naively(const Vector& image, const Vector& weights) const {
    Vector expected(m_groups * m_planes * m_spatial);
    const ptrdiff_t channels = m_param.channels, taps = 25;
    for (ptrdiff_t g = 0; g < m_groups; ++g) {
      for (ptrdiff_t i = 0; i < m_planes * channels; ++i) {
        const ptrdiff_t o = g * m_planes + i / channels;
        AddNaively(Row(image, g * channels + i % channels, m_param.PlaneSize()),
                   Row(weights, g * m_planes * channels + i, taps), m_param,
                   Row(expected, o, m_spatial));
      }
    }
    return expected;
  }

  ScratchArrays m_scratch = LeftOverScratch();
  const Im2colParam m_param = std::get<0>(GetParam()).window;
  const ptrdiff_t m_planes = std::get<0>(GetParam()).planes;
  const ptrdiff_t m_groups = std::get<0>(GetParam()).groups;
  const TileForm m_form{std::get<1>(GetParam())};
  const ptrdiff_t m_spatial = m_param.OutputSpatial();
  const ptrdiff_t m_image_size = m_param.channels * m_param.PlaneSize();
  const ptrdiff_t m_weight_count = m_groups * m_planes * m_param.KernelDim();
};

// Small integers, times 576 for the large tiles' weights as above, keep every sum exact, so that
// the quadrants must give the direct sum to the bit.
TEST_P(StackedTiles, AreTheDirectSumForSmallIntegers) {
  std::mt19937 engine(8);
  std::uniform_int_distribution<int> distribution(-8, 8);
  Vector image(m_groups * m_image_size), weights(m_weight_count);
  for (double& value : image) value = distribution(engine);
  for (double& weight : weights)
    weight = distribution(engine) * (m_form.outputs == kLargeTiles.outputs ? 576 : 1);
  EXPECT_EQ(ByStackedTiles(image, weights), Naively(image, weights));
}

// Other values round otherwise, by a few roundings of the largest terms.
TEST_P(StackedTiles, AgreeWithTheColumnMatrix) {
  const Vector image = RandomValues(m_groups * m_image_size, 1);
  const Vector weights = RandomValues(m_weight_count, 2);
  const Vector by_tiles = ByStackedTiles(image, weights);
  for (ptrdiff_t g = 0; g < m_groups; ++g) {
    Vector by_columns(m_planes * m_spatial, NAN);
    ConvolveByColumns(Row(image, g, m_image_size), Row(weights, g, m_planes * m_param.KernelDim()),
                      m_param, by_columns, m_scratch);
    for (ptrdiff_t plane = 0; plane < m_planes; ++plane) {
      const ConstValues row = Row(by_columns, plane, m_spatial);
      double magnitude = 0;
      for (const double value : row) magnitude = std::max(magnitude, std::abs(value));
      EXPECT_THAT(Row(by_tiles, g * m_planes + plane, m_spatial),
                  Pointwise(DoubleNear(1e-13 * magnitude), row))
          << "group " << g << ", plane " << plane;
    }
  }
}

// The tiles of the 3 x 3 window over the stacked planes, written out as the form states them:
// the same bits, NaN and infinities, zeros of both signs and the tiles that overhang the output,
// which read zeros beyond the stacked planes, included.
TEST_P(StackedTiles, AreTheTilesOfTheStackedPlanesToTheBit) {
  const Vector image = EdgeValues(m_groups * m_image_size, 5);
  const Vector weights = RandomValues(m_weight_count, 6);
  const Im2colParam stacked = StackedWindow(m_param);
  const ptrdiff_t channels = m_param.channels, plane = stacked.PlaneSize();
  Vector planes(m_groups * stacked.channels * plane, NAN);
  for (ptrdiff_t g = 0; g < m_groups; ++g) {
    for (ptrdiff_t q = 0; q < 4; ++q) {
      for (ptrdiff_t c = 0; c < channels; ++c) {
        for (ptrdiff_t u = 0; u < stacked.height; ++u) {
          for (ptrdiff_t v = 0; v < stacked.width; ++v) {
            const ptrdiff_t y = u + 3 * (q / 2) - m_param.pad_h;
            const ptrdiff_t x = v + 3 * (q % 2) - m_param.pad_w;
            const bool inside = y >= 0 && y < m_param.height && x >= 0 && x < m_param.width;
            planes[((g * 4 + q) * channels + c) * plane + u * stacked.width + v] =
                inside ? image[(g * channels + c) * m_param.PlaneSize() + y * m_param.width + x]
                       : 0.0;
          }
        }
      }
    }
  }
  const auto tile_weights =
      TransformTileWeights(StackWeights(weights, channels), m_planes, 4 * channels, m_form);
  const ptrdiff_t group_weights = std::ssize(tile_weights) / m_groups;
  Vector by_copy(m_groups * m_planes * m_spatial, NAN);
  for (ptrdiff_t g = 0; g < m_groups; ++g) {
    ConvolveByTiles(Row(planes, g, stacked.channels * plane), Row(tile_weights, g, group_weights),
                    stacked, Row(by_copy, g, m_planes * m_spatial), m_scratch, m_form);
  }
  const Vector by_stacked_tiles = ByStackedTiles(image, weights);
  ASSERT_EQ(by_stacked_tiles.size(), by_copy.size());
  for (size_t k = 0; k < by_copy.size(); ++k) {
    EXPECT_EQ(std::memcmp(&by_stacked_tiles[k], &by_copy[k], sizeof(double)), 0)
        << "output " << k << ": " << by_stacked_tiles[k] << " against " << by_copy[k];
  }
}

TEST_P(StackedTiles, PackedWeightsGiveThePlainBits) {
  const Vector image = EdgeValues(m_image_size, 7);
  const Vector weights = RandomValues(m_planes * m_param.KernelDim(), 2);
  const ptrdiff_t channels = 4 * m_param.channels;
  const auto tile_weights =
      TransformTileWeights(StackWeights(weights, m_param.channels), m_planes, channels, m_form);
  const PackedWeights packed = PackWeightMatrices(
      TransformTileWeights(StackWeights(weights, m_param.channels), m_planes, channels, m_form),
      m_planes, channels);
  ASSERT_EQ(packed.depth_block != 0, PacksWeightMatrices(m_planes, channels));
  Vector plain(m_planes * m_spatial, NAN), by_packed = plain;
  ConvolveByStackedTiles(image, tile_weights, m_param, plain, m_scratch, m_form);
  ConvolveByStackedTiles(image, packed.values, m_param, by_packed, m_scratch, m_form, nullptr,
                         packed.depth_block);
  EXPECT_EQ(std::memcmp(by_packed.data(), plain.data(), plain.size() * sizeof(double)), 0);
}

TEST_P(StackedTiles, TakeTheStepsInBandsAsAfter) {
  const Vector image = EdgeValues(m_image_size, 7);
  const Vector weights = RandomValues(m_planes * m_param.KernelDim(), 2);
  const auto tile_weights = TransformTileWeights(StackWeights(weights, m_param.channels), m_planes,
                                                 4 * m_param.channels, m_form);
  ExpectStepsInBandsAsAfter(
      [&](Values output, PlaneSteps* steps) {
        ConvolveByStackedTiles(image, tile_weights, m_param, output, m_scratch, m_form, steps);
      },
      m_planes, m_spatial);
}

// channels, height, width, kernel, pad; then the output planes and the groups
const StackedCase kStackedCases[] = {
    {{1, 1, 1, 5, 5, 2, 2}, 1},  // one point: only the centre tap sees the input
    {{2, 2, 3, 5, 5, 2, 2}, 2},
    {{3, 3, 3, 5, 5, 2, 2}, 1},
    {{1, 4, 7, 5, 5, 2, 2}, 3},
    {{2, 5, 5, 5, 5, 0, 0}, 2},  // no padding: one output
    {{2, 6, 9, 5, 5, 1, 1}, 2},  // narrower padding
    {{3, 7, 8, 5, 5, 2, 2}, 4},
    {{2, 9, 9, 5, 5, 2, 2}, 3, 2},  // two groups
    {{1, 8, 11, 5, 5, 3, 0}, 2},    // padding wider than the quadrants reach, and none
    {{16, 28, 28, 5, 5, 2, 2}, 8},
    {{8, 14, 14, 5, 5, 2, 2}, 6, 2},
    {{4, 7, 7, 5, 5, 2, 2}, 5},
    // odd sizes under each pad, where the tiles that overhang the output reach rows and columns
    // of the input beyond the stacked planes (pads 0 and 1) or none of it (pad 3)
    {{2, 11, 9, 5, 5, 0, 1}, 3},
    {{3, 9, 13, 5, 5, 1, 0}, 2},
    {{2, 7, 11, 5, 5, 3, 3}, 2},
    {{2, 13, 7, 5, 5, 1, 3}, 3},
    {{1, 5, 9, 5, 5, 2, 0}, 2},
    // outputs of 6 rows: the large tiles of the last row overhang it by two, and read two rows
    // beyond the stacked planes, where the input goes on under a pad of 0 or 1
    {{2, 10, 7, 5, 5, 0, 2}, 3},
    {{2, 8, 9, 5, 5, 1, 2}, 2},
};

INSTANTIATE_TEST_SUITE_P(Geometries, StackedTiles,
                         ::testing::Combine(::testing::ValuesIn(kStackedCases),
                                            ::testing::Values(kSmallTiles.outputs,
                                                              kLargeTiles.outputs)));

// The cut-overs as they are stated: the tiles from 32 input channels and 25 small tiles, an output
// of 9 x 9; the stacked tiles of a 5 x 5 window from 4 channels and as many tiles; the large tiles
// from 49 of them, an output of 25 x 25. A tile that an odd side leaves half full counts.
TEST(TileRoads, ChooseByChannelsAndTilesOfTheOutput) {
  struct Case {
    Im2colParam window;  // channels, height, width, kernel, pad; the output is the input's size
    bool tiles_pay;
    bool stacked_tiles_pay;
    bool large;
  };
  const Case cases[] = {
      {{32, 9, 9, 3, 3, 1, 1}, true, false, false},
      {{31, 9, 9, 3, 3, 1, 1}, false, false, false},
      {{32, 9, 8, 3, 3, 1, 1}, false, false, false},
      {{32, 8, 9, 3, 3, 1, 1}, false, false, false},
      {{32, 10, 9, 3, 3, 1, 1}, true, false, false},
      {{32, 25, 25, 3, 3, 1, 1}, true, false, true},
      {{32, 24, 25, 3, 3, 1, 1}, true, false, false},
      {{32, 25, 24, 3, 3, 1, 1}, true, false, false},
      {{32, 26, 26, 3, 3, 1, 1}, true, false, true},
      {{4, 9, 9, 5, 5, 2, 2}, false, true, false},
      {{3, 9, 9, 5, 5, 2, 2}, false, false, false},
      {{4, 9, 8, 5, 5, 2, 2}, false, false, false},
      {{4, 8, 9, 5, 5, 2, 2}, false, false, false},
      {{4, 25, 25, 5, 5, 2, 2}, false, true, true},
  };
  for (const Case& c : cases) {
    const Im2colParam& w = c.window;
    SCOPED_TRACE(::testing::Message() << w.channels << " channels, " << w.height << " x " << w.width
                                      << ", kernel " << w.kernel_h);
    EXPECT_EQ(TilesApply(w), w.kernel_h == 3);
    EXPECT_EQ(StackedTilesApply(w), w.kernel_h == 5);
    if (TilesApply(w)) {
      EXPECT_EQ(TilesPay(w), c.tiles_pay);
    } else {
      EXPECT_EQ(StackedTilesPay(w), c.stacked_tiles_pay);
    }
    EXPECT_EQ(TileFormFor(w).outputs, c.large ? kLargeTiles.outputs : kSmallTiles.outputs);
  }
}

using LongValues = std::vector<long double>;

// The roads of a convolution, each with its bound on an output's distance from the exact sum, as
// docs/calibration.md gives it: in units of 2^-53 times the output's scale, the sum over the input
// channels of the magnitudes of the output plane's weights times the largest magnitude of the
// channel. Each bound is the roundings on the longest way from an input to the output times the
// growth of the magnitudes on that way: the direct sum and the column matrix, whole (the plain
// loop) or in bands, round once a product (the channels times the taps), and grow nothing; the
// tiles round once a channel and a few times in their transforms, which grow the magnitudes by 16
// for the small tiles and 861 for the large ones.
struct Road {
  const char* name;
  ptrdiff_t kernel;
  using Convolve =
      std::function<void(ConstValues, ConstValues, const Im2colParam&, Values, ScratchArrays&)>;
  Convolve run;
  std::function<double(ptrdiff_t channels)> bound;
};

const double kUnitRoundoff = std::ldexp(1.0, -53);

const Road::Convolve kByColumns = [](ConstValues image, ConstValues weights, const Im2colParam& p,
                                     Values output, ScratchArrays& scratch) {
  ConvolveByColumns(image, weights, p, output, scratch);
};

// The tiles of a 3 x 3 window, or of the quarters of a 5 x 5 one over stacked planes.
Road::Convolve ByTiles(TileForm form, bool stacked) {
  return [=](ConstValues image, ConstValues weights, const Im2colParam& p, Values output,
             ScratchArrays& scratch) {
    const ptrdiff_t planes = std::ssize(weights) / p.KernelDim();
    if (!stacked) {
      ConvolveByTiles(image, TransformTileWeights(weights, planes, p.channels, form), p, output,
                      scratch, form);
      return;
    }
    ConvolveByStackedTiles(image,
                           TransformTileWeights(StackWeights(weights, p.channels), planes,
                                                kQuadrants * p.channels, form),
                           p, output, scratch, form);
  };
}

const Road kRoads[] = {
    {"direct sum", 3,
     [](ConstValues image, ConstValues weights, const Im2colParam& p, Values output,
        ScratchArrays&) {
       const ptrdiff_t taps = p.kernel_h * p.kernel_w, spatial = p.OutputSpatial();
       std::fill(output.begin(), output.end(), 0.0);
       for (ptrdiff_t i = 0; i < std::ssize(output) / spatial * p.channels; ++i) {
         AddNaively(Row(image, i % p.channels, p.PlaneSize()), Row(weights, i, taps), p,
                    Row(output, i / p.channels, spatial));
       }
     },
     [](ptrdiff_t channels) { return 9.0 * channels; }},
    {"column matrix", 3, kByColumns, [](ptrdiff_t channels) { return 9.0 * channels; }},
    {"plain loop, one product", 3,
     [](ConstValues image, ConstValues weights, const Im2colParam& p, Values output,
        ScratchArrays& scratch) { ConvolveInOneProduct(image, weights, p, output, scratch); },
     [](ptrdiff_t channels) { return 9.0 * channels; }},
    {"small tiles", 3, ByTiles(kSmallTiles, false),
     [](ptrdiff_t channels) { return 16.0 * (channels + 12); }},
    {"large tiles", 3, ByTiles(kLargeTiles, false),
     [](ptrdiff_t channels) { return 861.0 * (channels + 24); }},
    {"5 x 5 column matrix", 5, kByColumns, [](ptrdiff_t channels) { return 25.0 * channels; }},
    {"stacked small tiles", 5, ByTiles(kSmallTiles, true),
     [](ptrdiff_t channels) { return 16.0 * (kQuadrants * channels + 12); }},
    {"stacked large tiles", 5, ByTiles(kLargeTiles, true),
     [](ptrdiff_t channels) { return 861.0 * (kQuadrants * channels + 24); }},
};

// The inputs: doubles of every bit; small dyadic values, whose every sum a double holds exactly;
// and the doubles with a value of 1e8 in each plane, which the outputs beside it do not read but
// the tiles that hold it transform with theirs.
enum class Inputs { kDoubles, kDyadic, kOneLarge };

Vector InputsOf(Inputs kind, size_t count, ptrdiff_t plane, unsigned seed) {
  std::mt19937 engine(seed);
  Vector values(count);
  std::uniform_real_distribution<double> doubles(-1, 1);
  std::uniform_int_distribution<int> integers(-64, 64);
  for (double& value : values)
    value = kind == Inputs::kDyadic ? std::ldexp(integers(engine), -6) : doubles(engine);
  if (kind == Inputs::kOneLarge) {
    for (size_t at = plane / 2; at < count; at += plane) values[at] = 1e8;
  }
  return values;
}

// A convolution of 8 output planes over 25 x 25 points, its exact sums in long double and the
// scale of each output.
struct ExactCase {
  ExactCase(ptrdiff_t kernel, ptrdiff_t channels, Inputs inputs)
      : param{channels, 25, 25, kernel, kernel, kernel / 2, kernel / 2},
        image(InputsOf(inputs, channels * param.PlaneSize(), param.PlaneSize(), 11 + channels)),
        weights(InputsOf(inputs == Inputs::kDyadic ? inputs : Inputs::kDoubles,
                         kOutputPlanes * param.KernelDim(), kernel * kernel, 12 + channels)),
        exact(kOutputPlanes * param.OutputSpatial()),
        scale(exact.size()) {
    const ptrdiff_t spatial = param.OutputSpatial(), taps = kernel * kernel;
    for (ptrdiff_t c = 0; c < channels; ++c) {
      const ConstValues plane = Row(image, c, param.PlaneSize());
      long double largest = 0;
      for (const double x : plane) largest = std::max<long double>(largest, std::abs(x));
      for (ptrdiff_t o = 0; o < kOutputPlanes; ++o) {
        const ConstValues kernel_values = Row(weights, o * channels + c, taps);
        long double weight_sum = 0;
        for (const double w : kernel_values) weight_sum += std::abs(w);
        for (ptrdiff_t i = 0; i < spatial; ++i) {
          scale[o * spatial + i] += weight_sum * largest;
          for (ptrdiff_t tap = 0; tap < taps; ++tap) {
            exact[o * spatial + i] +=
                static_cast<long double>(kernel_values[tap]) * SampleNaively(plane, param, tap, i);
          }
        }
      }
    }
  }

  static constexpr ptrdiff_t kOutputPlanes = 8;
  const Im2colParam param;
  const Vector image, weights;
  LongValues exact, scale;
};

TEST(ConvolutionRoads, StayWithinTheirBoundsOfTheExactSum) {
  const RestoresHighestCpuLevel restores;
  for (const ptrdiff_t kernel : {3, 5}) {
    for (const Inputs inputs : {Inputs::kDoubles, Inputs::kDyadic, Inputs::kOneLarge}) {
      for (const ptrdiff_t channels : {1, 32, 64}) {
        const ExactCase c(kernel, channels, inputs);
        for (const CpuLevel level : LevelsOfThisProcessor()) {
          UseCpuLevel(level);
          for (const Road& road : kRoads) {
            if (road.kernel != kernel) continue;
            ScratchArrays scratch = LeftOverScratch();
            Vector output(c.exact.size(), NAN);
            road.run(c.image, c.weights, c.param, output, scratch);
            double worst = 0;
            for (size_t i = 0; i < output.size(); ++i) {
              const long double error = std::abs(output[i] - c.exact[i]);
              worst = std::max(worst, static_cast<double>(error / (kUnitRoundoff * c.scale[i])));
            }
            EXPECT_LE(worst, road.bound(channels))
                << road.name << ", level " << int(level) << ", inputs " << int(inputs) << ", "
                << channels << " channels";
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace tarlen
