#include "reference/math/hot/hot_kernels.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <tuple>
#include <vector>

#include "../cpu_levels.h"
#include "../random_values.h"
#include "reference/math/convolve.h"

namespace tarlen {
namespace {

using ::testing::DoubleNear;
using ::testing::Pointwise;

class HigherLevel : public ::testing::TestWithParam<CpuLevel> {
 protected:
  void SetUp() override {
    if (GetParam() > HighestCpuLevel()) GTEST_SKIP() << "this processor lacks the level";
  }

  const HotKernels& m_plain = HotKernelsFor(CpuLevel::kPlain);
  const HotKernels& m_higher = HotKernelsFor(GetParam());
};

TEST_P(HigherLevel, MultipliesAsThePlainOne) {
  const ptrdiff_t shapes[][3] = {{1, 70, 33}, {70, 1, 33}, {3, 4, 2}, {61, 53, 410}};
  for (const auto [m, n, k] : shapes) {
    for (int transposes = 0; transposes < 4; ++transposes) {
      const auto a = RandomValues(m * k, 1), b = RandomValues(k * n, 2);
      const auto multiply = [&, m = m, n = n, k = k](const HotKernels& kernels) {
        auto c = RandomValues(m * (n + 3), 3);
        kernels.accumulate_product({a.data(), b.data(), c.data(), (transposes & 1) != 0,
                                    (transposes & 2) != 0, m, n, k, transposes & 2 ? k : n, n + 3,
                                    -0.5});
        return c;
      };
      EXPECT_THAT(multiply(m_higher), Pointwise(DoubleNear(1e-12), multiply(m_plain)));
    }
  }
  for (const auto [m, n, k] : shapes) {
    for (const bool transposed : {false, true}) {
      const auto a = RandomValues(m * n, 1), x = RandomValues(transposed ? m : n, 2);
      const auto multiply = [&, m = m, n = n](const HotKernels& kernels) {
        auto y = RandomValues(transposed ? n : m, 3);
        kernels.accumulate_matrix_vector({a.data(), x.data(), y.data(), transposed, m, n, -0.5});
        return y;
      };
      EXPECT_THAT(multiply(m_higher), Pointwise(DoubleNear(1e-12), multiply(m_plain)));
    }
  }
}

// Weights packed by any level, multiplied at any level, give that level's plain products to the
// bit: over one block of the depth and several (the blocks are 248 deep at x86-64-v3, 504 at the
// plain level and 576 at x86-64-v4), rows past the last panel of four, columns past the kernel's
// panels, one row or column, the small products that Eigen takes apart, either layout of b, and
// alpha other than 1. A product by weights packed in blocks of another depth goes by the plain
// matrix, which the pairs of unlike levels take.
TEST(EveryLevel, PackedWeightsMultiplyToThePlainBits) {
  const ptrdiff_t shapes[][3] = {{61, 53, 1300}, {37, 49, 300}, {64, 16, 64}, {6, 289, 96},
                                 {30, 1, 20},    {1, 30, 20},   {2, 3, 4},    {13, 40, 7}};
  const auto bits = [](const std::vector<double>& values) {
    std::vector<uint64_t> all;
    for (const double value : values) all.push_back(std::bit_cast<uint64_t>(value));
    return all;
  };
  for (const CpuLevel packing : LevelsOfThisProcessor()) {
    for (const CpuLevel multiplying : LevelsOfThisProcessor()) {
      const HotKernels& kernels = HotKernelsFor(multiplying);
      for (const auto [m, n, k] : shapes) {
        std::vector<double> a = RandomValues(m * k, 1);
        for (double& value : a) value *= 1.000000123456789;  // so that the sums round
        WeightMatrices packed(m * k);
        const ptrdiff_t block = HotKernelsFor(packing).pack_weights(a.data(), m, k, packed.data());
        for (const bool trans_b : {false, true}) {
          for (const double alpha : {1.0, -0.5}) {
            SCOPED_TRACE(testing::Message()
                         << m << " x " << k << " by " << n << ", packed at " << int(packing)
                         << ", multiplied at " << int(multiplying) << (trans_b ? ", b^T" : "")
                         << ", alpha " << alpha);
            const ptrdiff_t b_row_stride = (trans_b ? k : n) + 5;
            const auto b = RandomValues((trans_b ? n : k) * b_row_stride, 2);
            const auto multiply = [&, m = m, n = n, k = k](const double* weights,
                                                           ptrdiff_t depth_block) {
              auto c = RandomValues(m * (n + 3), 3);
              kernels.accumulate_product({.a = weights,
                                          .b = b.data(),
                                          .c = c.data(),
                                          .trans_b = trans_b,
                                          .m = m,
                                          .n = n,
                                          .k = k,
                                          .b_row_stride = b_row_stride,
                                          .c_row_stride = n + 3,
                                          .alpha = alpha,
                                          .a_depth_block = depth_block});
              return c;
            };
            EXPECT_EQ(bits(multiply(packed.data(), block)), bits(multiply(a.data(), 0)));
          }
        }
      }
    }
  }
}

// The results of every loop on `x`, one after the other.
std::vector<double> RunLoops(const HotKernels& kernels, const std::vector<double>& x) {
  const size_t n = x.size() - 5;
  std::vector<double> y = RandomValues(6 * n, 5);
  kernels.affine(n, 0.3, -0.7, x.data(), y.data());
  kernels.axpy(n, 0.3, x.data(), &y[n]);
  std::vector<double> sums(n);
  kernels.affine_axpy(n, {.a = 0.3, .b = 0.0, .alpha = -0.7}, x.data(), &x[5], sums.data());
  y.insert(y.end(), sums.begin(), sums.end());
  y.push_back(kernels.leaky_relu(n, 0.1, x.data(), &y[2 * n]));
  for (const bool rectify : {false, true}) {
    std::vector<double> finished(n);
    const ChannelSteps steps{
        .bias = 0.3, .factor = -1.7, .addend = 0.2, .rectify = rectify, .slope = 0.1};
    y.push_back(kernels.channel_steps(n, steps, x.data(), finished.data()));
    y.insert(y.end(), finished.begin(), finished.end());
  }
  const Tap taps[] = {{0, 0.3}, {5, -0.7}, {2, 0.9}};
  kernels.sum_taps(n, taps, 3, x.data(), &y[3 * n]);

  // One bucket for each of the octaves from 0.25 and 0.5.
  const int64_t steps[] = {std::bit_cast<int64_t>(0.3), std::bit_cast<int64_t>(0.7),
                           std::bit_cast<int64_t>(0.4), std::bit_cast<int64_t>(0.6)};
  const double values[] = {1, 2, 3, 4, 5, 6, 7, 8};
  const uint16_t table_codes[] = {11, 12, 13, 14, 15, 16, 17, 18};
  const StepTable table{52, 1021, 1022, steps, values, table_codes};
  std::vector<uint16_t> codes(n);
  // The lookups also meet infinities and subnormals of both signs, at the end of their arrays.
  const double specials[] = {INFINITY, -INFINITY, 5e-324, -1e-310};
  const size_t special_count = std::min(n, std::size(specials));
  for (const size_t copy : {4, 5}) {
    std::copy_n(x.begin(), n, &y[copy * n]);
    std::copy_n(specials, special_count, &y[(copy + 1) * n - special_count]);
  }
  kernels.look_up_steps(n, table, &y[4 * n], nullptr);
  kernels.look_up_steps(n, table, &y[5 * n], codes.data());
  y.insert(y.end(), codes.begin(), codes.end());
  y.push_back(kernels.abs_max(n, x.data()));
  for (const size_t stride : {1, 2, 3}) {
    // Three rows a third of x apart, of as many values as a row holds at that stride.
    const StridedRows rows{.rows = 3,
                           .n = n / 3 / stride,
                           .stride = stride,
                           .x_pitch = n / 3,
                           .y_pitch = n / 3 / stride + 1};
    std::vector<double> taken = RandomValues(3 * rows.y_pitch, 8);
    kernels.take_every(rows, x.data(), taken.data());
    y.insert(y.end(), taken.begin(), taken.end());
  }
  for (const size_t stride : {1, 2, 3}) {
    // Two rows of windows of two rows of three values, a third of x apart. The first window meets
    // -0 and NaN.
    const size_t pitch = n / 3, offsets[] = {0, 1, 2, pitch / 2, pitch / 2 + 1, pitch / 2 + 2};
    const PoolingWindows windows{.rows = 2,
                                 .n = pitch < 4 ? 0 : (pitch / 2 - 2) / stride,
                                 .stride = stride,
                                 .x_pitch = pitch,
                                 .y_pitch = n / 4,
                                 .offsets = offsets,
                                 .offset_count = std::size(offsets),
                                 .start = -0.5};
    std::vector<double> maxima = RandomValues(2 * windows.y_pitch, 6);
    kernels.max_windows(windows, x.data(), maxima.data());
    y.insert(y.end(), maxima.begin(), maxima.end());
  }

  // One row of tiles over the even and the odd columns of four rows of x, and back onto a plane of
  // an odd width.
  const size_t pitch = n / 8;
  if (pitch < 2) return y;
  const TileBand band{.rows = 1, .columns = pitch - 1, .plane_pitch = pitch, .stride = pitch - 1};
  std::vector<double> tiles(16 * band.columns), scratch(4 * band.columns);
  kernels.transform_tiles(band, x.data(), &x[4 * pitch], tiles.data());
  const TileOutput output{.height = 2, .width = 2 * band.columns - 1, .pitch = 2 * band.columns};
  std::vector<double> plane = RandomValues(2 * output.pitch, 7);
  kernels.write_tile_outputs(band, output, tiles.data(), plane.data(), scratch.data());
  y.insert(y.end(), tiles.begin(), tiles.end());
  y.insert(y.end(), plane.begin(), plane.end());

  // One row of large tiles over the four phases of six rows of x, and back onto three rows of a
  // plane whose width leaves three outputs of the last tile.
  const size_t large_pitch = n / 24;
  if (large_pitch < 2) return y;
  const TileBand large{.rows = 1,
                       .columns = large_pitch - 1,
                       .plane_pitch = large_pitch,
                       .stride = large_pitch - 1,
                       .phase_stride = 6 * large_pitch};
  std::vector<double> large_tiles(36 * large.columns), large_scratch(16 * large.columns);
  kernels.transform_large_tiles(large, x.data(), large_tiles.data());
  const TileOutput large_output{
      .height = 3, .width = 4 * large.columns - 1, .pitch = 4 * large.columns};
  std::vector<double> large_plane = RandomValues(3 * large_output.pitch, 8);
  kernels.write_large_tile_outputs(large, large_output, large_tiles.data(), large_plane.data(),
                                   large_scratch.data());
  y.insert(y.end(), large_tiles.begin(), large_tiles.end());
  y.insert(y.end(), large_plane.begin(), large_plane.end());
  return y;
}

TEST_P(HigherLevel, LoopsGiveTheBitsOfThePlainOne) {
  for (const size_t size : {8, 37, 38, 205, 500}) {
    auto x = RandomValues(size, 4);
    x[1] = -0.0;
    x[2] = NAN;
    const auto plain = RunLoops(m_plain, x), higher = RunLoops(m_higher, x);
    EXPECT_EQ(std::memcmp(plain.data(), higher.data(), plain.size() * sizeof(double)), 0) << size;
  }
}

TEST(EveryLevel, CanBeChosenForTheForwards) {
  UseCpuLevel(CpuLevel::kPlain);
  EXPECT_EQ(&Hot(), &HotKernelsFor(CpuLevel::kPlain));
  UseCpuLevel(HighestCpuLevel());
  EXPECT_EQ(&Hot(), &HotKernelsFor(HighestCpuLevel()));
}

// Every level gives the bits of the C library's pow, also where it works the power out otherwise:
// over the bases of the common networks, over many octaves, over a run of neighbouring doubles, at
// powers of two and beside them, at the ends of the range and at the special values, with the
// output in place of the bases or of the factors, and over lengths that end within a vector, a
// group of vectors and a run of them.
TEST(EveryLevel, ScalesByThePowerOfTheLibrary) {
  std::mt19937_64 random(11);
  std::uniform_real_distribution<double> unit(0, 1);
  std::vector<double> bases;
  for (int i = 0; i < 40000; ++i) {
    const double t = unit(random);
    bases.push_back(1 + 8 * t * t * t);
    bases.push_back(std::exp2(unit(random) * 240 - 120));
  }
  // The bases whose powers are powers of two, the ends of the range that the vectors work out, the
  // bounds of the doubles, and the doubles next to each.
  std::vector<double> edges = {0x1p-100, 0x1p100, std::numeric_limits<double>::max(),
                               std::numeric_limits<double>::min(),
                               std::numeric_limits<double>::denorm_min()};
  for (int octave = -120; octave <= 121; ++octave) edges.push_back(std::ldexp(1.0, octave));
  for (const double edge : edges) {
    bases.push_back(std::nextafter(edge, 0.0));
    bases.push_back(edge);
    bases.push_back(std::nextafter(edge, INFINITY));
  }
  const size_t first_neighbour = bases.size();
  for (int64_t bits = std::bit_cast<int64_t>(1.7); bases.size() < 100000; ++bits)
    bases.push_back(std::bit_cast<double>(bits));
  for (const double base : std::initializer_list<double>{0.0, -0.0, -1.0, 1.0, 16.0, 0x1p-100,
                                                         0x1p100, 0x1p-104, 0x1p104, 5e-324, 1e-310,
                                                         INFINITY, -INFINITY, NAN, 81.0, 0.0625})
    bases.push_back(base);
  const auto x = RandomValues(bases.size(), 12);
  for (const double beta : {0.75, 0.6}) {
    std::vector<double> expected(bases.size());
    for (size_t i = 0; i < bases.size(); ++i) expected[i] = std::pow(bases[i], -beta) * x[i];
    for (const CpuLevel level : LevelsOfThisProcessor()) {
      for (const size_t n : {bases.size(), bases.size() - 3, size_t{259}, size_t{17}, size_t{3}}) {
        // The last values of each length are the special ones.
        const size_t from = bases.size() - n;
        double largest = 0;
        for (size_t i = from; i < bases.size(); ++i)
          largest = std::max(largest, std::abs(expected[i]));
        SCOPED_TRACE(testing::Message()
                     << "level " << int(level) << ", beta " << beta << ", n " << n);
        std::vector<double> y(bases.begin() + from, bases.end());
        EXPECT_EQ(HotKernelsFor(level).scale_by_power(n, beta, y.data(), &x[from], y.data()),
                  largest);
        EXPECT_EQ(std::memcmp(y.data(), &expected[from], n * sizeof(double)), 0);
        y.assign(x.begin() + from, x.end());
        EXPECT_EQ(HotKernelsFor(level).scale_by_power(n, beta, &bases[from], y.data(), y.data()),
                  largest);
        EXPECT_EQ(std::memcmp(y.data(), &expected[from], n * sizeof(double)), 0);
      }
    }
  }
  // A base of 1, which LRN's windows of zeros give, and each kind of factor beside it, among
  // neighbours of 1 that the vectors keep.
  const double one_factors[] = {0.0, -0.0,       INFINITY, -INFINITY,
                                NAN, 5e-324,     -1.5,     std::numeric_limits<double>::max(),
                                0.3, -0x1p-1000, 7.0,      -2.0};
  std::vector<double> ones(std::size(one_factors), 1.0);
  for (size_t i = 1; i < ones.size(); i += 3) ones[i] = std::nextafter(1.0, 2.0);
  for (const CpuLevel level : LevelsOfThisProcessor()) {
    std::vector<double> y(ones.size()), expected(ones.size());
    for (size_t i = 0; i < ones.size(); ++i)
      expected[i] = std::pow(ones[i], -0.75) * one_factors[i];
    HotKernelsFor(level).scale_by_power(ones.size(), 0.75, ones.data(), one_factors, y.data());
    EXPECT_EQ(std::memcmp(y.data(), expected.data(), y.size() * sizeof(double)), 0)
        << "level " << int(level);
  }
  // The infinities of the special values hide the largest magnitude of the rest. So it is planted
  // at each place in turn of lengths from the run of neighbours, where the vectors measure some
  // lanes and the library's pow gives others, with a NaN factor in the same lane of the next
  // vector, which must not take its place.
  for (const CpuLevel level : LevelsOfThisProcessor()) {
    for (const size_t n : {size_t{259}, size_t{17}}) {
      for (size_t at = 0; at < n; ++at) {
        SCOPED_TRACE(testing::Message() << "level " << int(level) << ", n " << n << ", at " << at);
        std::vector<double> factors(&x[first_neighbour], &x[first_neighbour + n]), y(n);
        factors[at] = at % 2 == 0 ? 2 : -2;
        factors[(at + 4) % n] = NAN;
        double largest = 0;
        for (size_t i = 0; i < n; ++i)
          largest =
              std::max(largest, std::abs(std::pow(bases[first_neighbour + i], -0.75) * factors[i]));
        EXPECT_EQ(HotKernelsFor(level).scale_by_power(n, 0.75, &bases[first_neighbour],
                                                      factors.data(), y.data()),
                  largest);
      }
    }
  }
}

// The tiles write their outputs where the products' sums were added to a cleared output, and +0
// plus -0 is +0. Tiles of -0 untransform to some -0s, which must come out as +0; the points beyond
// the clipped part of the plane stay as they were.
TEST(EveryLevel, TileOutputsTurnNegativeZerosIntoPositive) {
  for (const CpuLevel level : LevelsOfThisProcessor()) {
    const HotKernels& kernels = HotKernelsFor(level);
    for (const size_t side : {2, 4}) {
      SCOPED_TRACE(testing::Message() << "level " << int(level) << ", tiles of " << side);
      const size_t columns = 5, points = (side + 2) * (side + 2);
      const TileBand band{.rows = 1, .columns = columns, .stride = columns};
      const TileOutput output{
          .height = side - 1, .width = side * columns - 1, .pitch = side * columns + 2};
      const std::vector<double> tiles(points * columns, -0.0);
      std::vector<double> plane(side * output.pitch, NAN), scratch(side * side * columns);
      (side == 2 ? kernels.write_tile_outputs : kernels.write_large_tile_outputs)(
          band, output, tiles.data(), plane.data(), scratch.data());
      for (size_t row = 0; row < side; ++row) {
        for (size_t column = 0; column < output.pitch; ++column) {
          const double value = plane[row * output.pitch + column];
          if (row < output.height && column < output.width) {
            EXPECT_TRUE(value == 0 && !std::signbit(value)) << row << ", " << column;
          } else {
            EXPECT_TRUE(std::isnan(value)) << row << ", " << column;
          }
        }
      }
    }
  }
}

// The levels above compare with the plain one, which is built from the same loops: a slip in a
// loop that every level shares would pass there. So the strided loops, whose strides 1 and 2 take
// roads of their own, are held here against their definitions at each level.
TEST(EveryLevel, StridedLoopsFollowTheirDefinitions) {
  auto x = RandomValues(400, 9);
  x[3] = NAN;
  x[8] = -0.0;
  const size_t offsets[] = {0, 1, 40, 41};
  for (const CpuLevel level : LevelsOfThisProcessor()) {
    const HotKernels& kernels = HotKernelsFor(level);
    for (const size_t stride : {1, 2, 3, 5}) {
      // Rows shorter than a packet, of a packet or two, and with a last packet that overlaps.
      for (const size_t n : {1, 3, 8, 16, 19}) {
        SCOPED_TRACE(testing::Message()
                     << "level " << int(level) << ", stride " << stride << ", " << n << " values");
        const StridedRows rows{.rows = 3, .n = n, .stride = stride, .x_pitch = 97, .y_pitch = 21};
        std::vector<double> taken(3 * rows.y_pitch, 7), expected = taken;
        for (size_t r = 0; r < rows.rows; ++r)
          for (size_t i = 0; i < n; ++i) expected[r * rows.y_pitch + i] = x[r * 97 + i * stride];
        kernels.take_every(rows, x.data(), taken.data());
        EXPECT_EQ(std::memcmp(taken.data(), expected.data(), taken.size() * sizeof(double)), 0);

        // Five rows, so that a block of rows and a single row both run.
        const PoolingWindows windows{.rows = 5,
                                     .n = n,
                                     .stride = stride,
                                     .x_pitch = 53,
                                     .y_pitch = 23,
                                     .offsets = offsets,
                                     .offset_count = std::size(offsets),
                                     .start = -0.5};
        std::vector<double> maxima(5 * windows.y_pitch, 7), naive = maxima;
        for (size_t r = 0; r < windows.rows; ++r) {
          for (size_t i = 0; i < n; ++i) {
            double maximum = windows.start;
            for (const size_t offset : offsets) {
              const double value = x[r * 53 + i * stride + offset];
              if (value > maximum) maximum = value;
            }
            naive[r * windows.y_pitch + i] = maximum;
          }
        }
        kernels.max_windows(windows, x.data(), maxima.data());
        EXPECT_EQ(std::memcmp(maxima.data(), naive.data(), maxima.size() * sizeof(double)), 0);
      }
    }
  }
}

// Each phase's column from the definition, at every level: rows whose packets all lie in the row,
// rows too short for one, leads of zeros that end inside a packet, and phases running past the end.
TEST(EveryLevel, DealtPhasesFollowTheirDefinition) {
  auto x = RandomValues(600, 10);
  x[5] = NAN;
  x[9] = -0.0;
  x[14] = 5e-324;
  x[20] = -INFINITY;
  for (const CpuLevel level : LevelsOfThisProcessor()) {
    for (const size_t phases : {2, 3, 4}) {
      for (const size_t width : {0, 1, 5, 8, 17, 33, 56}) {
        for (const size_t lead : {0, 1, 2, 3, 5}) {
          const size_t ends[] = {1, 3, 9, (lead + width) / phases, (lead + width + 7) / phases};
          for (const size_t columns : ends) {
            SCOPED_TRACE(testing::Message()
                         << "level " << int(level) << ", " << phases << " phases, width " << width
                         << ", lead " << lead << ", " << columns << " columns");
            const PhaseRows rows{.rows = 3,
                                 .phases = phases,
                                 .columns = columns,
                                 .lead = lead,
                                 .width = width,
                                 .x_pitch = 61,
                                 .y_pitch = columns + 2,
                                 .phase_stride = 3 * (columns + 2) + 1};
            std::vector<double> dealt(phases * rows.phase_stride, 7), expected = dealt;
            for (size_t r = 0; r < rows.rows; ++r) {
              for (size_t p = 0; p < phases; ++p) {
                for (size_t j = 0; j < columns; ++j) {
                  const size_t at = phases * j + p;
                  expected[p * rows.phase_stride + r * rows.y_pitch + j] =
                      at >= lead && at < lead + width ? x[r * 61 + at - lead] : 0.0;
                }
              }
            }
            HotKernelsFor(level).deal_phases(rows, x.data(), dealt.data());
            EXPECT_EQ(std::memcmp(dealt.data(), expected.data(), dealt.size() * sizeof(double)), 0);
          }
        }
      }
    }
  }
}

// Windows of three rows whose rows of windows share rows of x, one or two rows apart, which the
// kernels take once for both: against one scan of each window in row order, to the bit. The values
// hold NaN, zeros of both signs that are the maxima of many windows and of their rows, the start
// itself and values below it, so that a row whose maximum is the start, or the first of equal
// zeros, shows.
TEST(EveryLevel, MaxWindowsOfThreeRowsScanInRowOrder) {
  constexpr size_t kPitch = 61;
  constexpr double kStart = -0.5;
  auto x = RandomValues(40 * kPitch, 11);
  const auto signs = RandomValues(x.size(), 12);
  for (size_t i = 0; i < x.size(); ++i) {
    x[i] = -std::abs(x[i]);
    if (i % 3 == 0) x[i] = std::copysign(0.0, signs[i]);
    if (i % 11 == 0) x[i] = NAN;
    if (i % 13 == 0) x[i] = kStart;
  }
  for (const CpuLevel level : LevelsOfThisProcessor()) {
    const HotKernels& kernels = HotKernelsFor(level);
    for (const size_t row_stride : {1, 2}) {
      for (const size_t stride : {1, 2, 3}) {
        // Rows of two and three values go by a count fixed when the kernel is built, the others
        // by the count read as it runs.
        for (const size_t columns : {1, 2, 3, 4}) {
          std::vector<size_t> offsets;
          for (size_t row = 0; row < 3; ++row)
            for (size_t column = 0; column < columns; ++column)
              offsets.push_back(kPitch + 1 + row * kPitch + column);
          // One row of windows and more, in one band of rows and in several, whole or with a
          // shorter last one; a column or two of windows as at the picture's edges, rows shorter
          // than a packet, of a packet or two, and with a last packet that overlaps.
          for (const size_t rows : {1, 2, 3, 8, 10, 16}) {
            for (const size_t n : {1, 2, 3, 4, 8, 9, 16, 19}) {
              SCOPED_TRACE(testing::Message()
                           << "level " << int(level) << ", rows " << row_stride << " apart, stride "
                           << stride << ", " << columns << " columns, " << rows << " x " << n);
              const PoolingWindows windows{.rows = rows,
                                           .n = n,
                                           .stride = stride,
                                           .x_pitch = row_stride * kPitch,
                                           .y_pitch = 23,
                                           .offsets = offsets.data(),
                                           .offset_count = offsets.size(),
                                           .start = kStart,
                                           .window_rows = 3,
                                           .window_columns = columns,
                                           .row_pitch = kPitch};
              // Two rows more than the windows': nothing may be written past them.
              std::vector<double> maxima((rows + 2) * windows.y_pitch, 7), naive = maxima;
              for (size_t r = 0; r < rows; ++r) {
                for (size_t i = 0; i < n; ++i) {
                  double maximum = kStart;
                  for (const size_t offset : offsets) {
                    const double value = x[r * windows.x_pitch + i * stride + offset];
                    if (value > maximum) maximum = value;
                  }
                  naive[r * windows.y_pitch + i] = maximum;
                }
              }
              kernels.max_windows(windows, x.data(), maxima.data());
              EXPECT_EQ(std::memcmp(maxima.data(), naive.data(), maxima.size() * sizeof(double)),
                        0);
            }
          }
        }
      }
    }
  }
}

// Squares and the sums of a sliding window, of values or of squares worked out on the way, against
// their definitions written out: the values and, as the largest magnitude, that of the squared
// input, of the sum that is written and of the values whose squares enter.
void ExpectMeasuringLoops(const HotKernels& kernels, size_t n, const std::vector<double>& x,
                          const std::vector<double>& entering, const std::vector<double>& leaving) {
  std::vector<double> expected(n), expected_sums(n), expected_of_squares(n);
  double largest_input = 0, largest_sum = 0, largest_of_squares = 0, largest_entering = 0;
  for (size_t i = 0; i < n; ++i) {
    expected[i] = x[i] * x[i];
    if (std::abs(x[i]) > largest_input) largest_input = std::abs(x[i]);
    const double moved = x[i] + 0.3 * entering[i];
    expected_sums[i] = moved + -0.3 * leaving[i];
    if (std::abs(expected_sums[i]) > largest_sum) largest_sum = std::abs(expected_sums[i]);
    const double entering_square = entering[i] * entering[i];
    const double leaving_square = leaving[i] * leaving[i];
    const double moved_by_square = x[i] + 0.3 * entering_square;
    expected_of_squares[i] = moved_by_square + -0.3 * leaving_square;
    if (std::abs(expected_of_squares[i]) > largest_of_squares)
      largest_of_squares = std::abs(expected_of_squares[i]);
    if (std::abs(entering[i]) > largest_entering) largest_entering = std::abs(entering[i]);
  }
  for (const bool in_place : {false, true}) {
    std::vector<double> sums(n);
    if (in_place) sums.assign(x.begin(), x.begin() + n);
    double entering_magnitude = -1;
    EXPECT_EQ(
        kernels.slide_sum_of_squares(n, 0.3, in_place ? sums.data() : x.data(), entering.data(),
                                     leaving.data(), sums.data(), &entering_magnitude),
        largest_of_squares);
    EXPECT_EQ(entering_magnitude, largest_entering);
    EXPECT_EQ(std::memcmp(sums.data(), expected_of_squares.data(), n * sizeof(double)), 0);
  }
  std::vector<double> squares(n), sums(n);
  EXPECT_EQ(kernels.square(n, x.data(), squares.data()), largest_input);
  EXPECT_EQ(std::memcmp(squares.data(), expected.data(), n * sizeof(double)), 0);
  squares.assign(x.begin(), x.begin() + n);
  EXPECT_EQ(kernels.square(n, squares.data(), squares.data()), largest_input);
  EXPECT_EQ(std::memcmp(squares.data(), expected.data(), n * sizeof(double)), 0);
  EXPECT_EQ(kernels.slide_sum(n, 0.3, x.data(), entering.data(), leaving.data(), sums.data()),
            largest_sum);
  EXPECT_EQ(std::memcmp(sums.data(), expected_sums.data(), n * sizeof(double)), 0);
  sums.assign(x.begin(), x.begin() + n);
  EXPECT_EQ(kernels.slide_sum(n, 0.3, sums.data(), entering.data(), leaving.data(), sums.data()),
            largest_sum);
  EXPECT_EQ(std::memcmp(sums.data(), expected_sums.data(), n * sizeof(double)), 0);
}

// The passes that write a value for each input and measure what they write, and the measure alone,
// against their definitions written out. NaN is no maximum, and gives 0 where rectified. Beyond the
// n values of the input and the output lie larger ones, which no pass may measure or overwrite.
void ExpectWritingLoops(const HotKernels& kernels, size_t n, const std::vector<double>& x,
                        const std::vector<double>& z) {
  const auto rectified = [](double v, double slope) {
    return (v > 0 ? v : 0.0) + (v < 0 ? v : 0.0) * slope;
  };
  const auto largest = [](const std::vector<double>& values) {
    double magnitude = 0;
    for (const double value : values) {
      if (std::abs(value) > magnitude) magnitude = std::abs(value);
    }
    return magnitude;
  };
  std::vector<double> leaky(n), sum(n);
  for (size_t i = 0; i < n; ++i) {
    leaky[i] = rectified(x[i], 0.1);
    sum[i] = rectified((x[i] * 0.3 + -0.5) + -0.7 * z[i], 0.2);
  }
  const std::vector<double> input(x.begin(), x.begin() + n);
  constexpr size_t kGuard = 32;  // four vectors at the widest level
  constexpr double kBeyond = 1e6;
  std::vector<double> guarded = input;
  guarded.resize(n + kGuard, kBeyond);
  const auto guard_kept = [n](const std::vector<double>& values) {
    return std::all_of(values.begin() + n, values.end(), [](double v) { return v == kBeyond; });
  };
  EXPECT_EQ(kernels.abs_max(n, guarded.data()), largest(input));
  std::vector<double> y(n + kGuard, kBeyond);
  // A bias, a batch norm and both; a bias or an addend of -0 and a factor of 1 do nothing, and
  // some roads leave them out. An addend of +0 turns -0 into +0.
  const ChannelSteps step_rows[] = {
      {.bias = 0.3, .factor = -1.7, .addend = 0.2},  {.bias = 0.3, .factor = 1, .addend = -0.0},
      {.bias = -0.0, .factor = -1.7, .addend = 0.2}, {.bias = -0.0, .factor = 1, .addend = 0.2},
      {.bias = 0.3, .factor = 1, .addend = 0.0},     {.bias = -0.0, .factor = 1, .addend = -0.0},
      {.bias = 0.0, .factor = 2, .addend = -0.0}};
  for (const ChannelSteps& steps : step_rows) {
    SCOPED_TRACE(testing::Message()
                 << "steps " << steps.bias << " " << steps.factor << " " << steps.addend);
    // Read at run time, so that the compiler does not fold x + -0 into x here, which would let a
    // signalling NaN through where every operation quietens it.
    const volatile double bias = steps.bias, factor = steps.factor, addend = steps.addend;
    std::vector<double> affine(n), channel_rectified(n);
    for (size_t i = 0; i < n; ++i) {
      affine[i] = (x[i] + bias) * factor + addend;
      channel_rectified[i] = rectified(affine[i], 0.1);
    }
    EXPECT_EQ(kernels.channel_steps(n, steps, guarded.data(), y.data()), largest(affine));
    EXPECT_EQ(std::memcmp(y.data(), affine.data(), n * sizeof(double)), 0);
    EXPECT_TRUE(guard_kept(y));
    y = guarded;
    EXPECT_EQ(kernels.channel_steps(n, {steps.bias, steps.factor, steps.addend, true, 0.1},
                                    y.data(), y.data()),
              largest(channel_rectified));
    EXPECT_EQ(std::memcmp(y.data(), channel_rectified.data(), n * sizeof(double)), 0);
    EXPECT_TRUE(guard_kept(y));
  }
  y = guarded;
  EXPECT_EQ(kernels.leaky_relu(n, 0.1, y.data(), y.data()), largest(leaky));
  EXPECT_EQ(std::memcmp(y.data(), leaky.data(), n * sizeof(double)), 0);
  EXPECT_TRUE(guard_kept(y));
  y = guarded;
  EXPECT_EQ(kernels.rectified_affine_axpy(n, {.a = 0.3, .b = -0.5, .alpha = -0.7}, 0.2, y.data(),
                                          z.data(), y.data()),
            largest(sum));
  EXPECT_EQ(std::memcmp(y.data(), sum.data(), n * sizeof(double)), 0);
  EXPECT_TRUE(guard_kept(y));
}

// The passes that measure on the way, at each level, over lengths within a vector and
// beyond: with NaN, zeros of both signs and infinities, with the largest magnitude at each place in
// turn, alone and followed by NaN, in the input and in what enters a window, and with the output
// in place of the input.
TEST(EveryLevel, MeasuringLoopsFollowTheirDefinitions) {
  const auto x = RandomValues(203, 13), entering = RandomValues(203, 14),
             leaving = RandomValues(203, 15);
  auto special = x, special_entering = entering, special_leaving = leaving;
  special[3] = NAN;
  special[8] = -0.0;
  special[13] = std::numeric_limits<double>::signaling_NaN();
  special[20] = 0.0;
  special[30] = INFINITY;
  special[40] = -INFINITY;
  special_entering[5] = NAN;
  special_leaving[9] = INFINITY;
  for (const CpuLevel level : LevelsOfThisProcessor()) {
    const HotKernels& kernels = HotKernelsFor(level);
    // Past the last whole four vectors, these leave none to three vectors and a tail of none to
    // three values, in most of the pairings, at x86-64-v3 and at the plainest level.
    for (const size_t n : {3, 10, 15, 16, 20, 24, 28, 37, 62, 203}) {
      SCOPED_TRACE(testing::Message() << "level " << int(level) << ", n " << n);
      ExpectMeasuringLoops(kernels, n, special, special_entering, special_leaving);
      ExpectWritingLoops(kernels, n, special, special_entering);
      for (size_t at = 0; at < n; ++at) {
        SCOPED_TRACE(testing::Message() << "largest at " << at);
        auto planted = x;
        planted[at] = at % 2 == 0 ? 4 : -4;
        ExpectMeasuringLoops(kernels, n, planted, entering, leaving);
        ExpectWritingLoops(kernels, n, planted, entering);
        // NaN after the largest, in its lane and in the tail, must not take its place.
        std::fill(planted.begin() + at + 1, planted.end(), NAN);
        ExpectMeasuringLoops(kernels, n, planted, entering, leaving);
        ExpectWritingLoops(kernels, n, planted, entering);
        // Likewise in the values whose squares enter a window, which are measured too.
        auto planted_entering = entering;
        planted_entering[at] = at % 2 == 0 ? 4 : -4;
        ExpectMeasuringLoops(kernels, n, x, planted_entering, leaving);
        std::fill(planted_entering.begin() + at + 1, planted_entering.end(), NAN);
        ExpectMeasuringLoops(kernels, n, x, planted_entering, leaving);
      }
    }
  }
}

// The residual sum and its rectifier, at each level, against the definition with every operation
// done: for the factors of the common networks, which add once, and for others; for slopes of
// either sign, infinite and NaN; over pairs of special values at the same place, sums that
// overflow, halve a denormal or cancel to zeros of either sign; over lengths within a vector and
// beyond, with the output apart or in place of the branch, and with the largest sum at each place.
TEST(EveryLevel, ResidualSumsFollowTheirDefinition) {
  const double inf = INFINITY, nan = NAN, snan = std::numeric_limits<double>::signaling_NaN();
  const double max = std::numeric_limits<double>::max(), tiny = 4.9406564584124654e-324;
  const std::pair<double, double> pairs[] = {
      {-0.0, -0.0},  {-0.0, 0.0},       {0.0, -0.0}, {0.0, 0.0},   {1.5, -1.5}, {-1.5, 1.5},
      {nan, 1.0},    {1.0, -nan},       {snan, 2.0}, {-2.0, snan}, {inf, -inf}, {-inf, 1.0},
      {1.0, -inf},   {inf, 3.0},        {max, max},  {-max, -max}, {tiny, 0.0}, {-tiny, -0.0},
      {tiny, -tiny}, {3 * tiny, -tiny}, {-max, max}, {nan, -inf}};
  const size_t sizes[] = {1, 3, 37, 203, 4099};
  const AffineAxpy factor_rows[] = {
      {.a = 1, .b = 0, .alpha = 1},    {.a = 1, .b = -0.0, .alpha = 1},
      {.a = 1, .b = 0, .alpha = -0.7}, {.a = 1, .b = 0.25, .alpha = 1},
      {.a = -0.7, .b = 0, .alpha = 1}, {.a = 0.3, .b = -0.5, .alpha = -0.7}};
  const double slopes[] = {0, -0.0, 0.1, -0.3, inf, -inf, nan};
  const auto x = RandomValues(sizes[std::size(sizes) - 1] + 1, 21), z = RandomValues(x.size(), 22);
  for (const CpuLevel level : LevelsOfThisProcessor()) {
    const HotKernels& kernels = HotKernelsFor(level);
    for (const size_t n : sizes) {
      for (const size_t offset : {size_t{0}, size_t{1}}) {  // of the output in a larger array
        std::vector<double> branch(x.begin() + offset, x.begin() + offset + n),
            shortcut(z.begin(), z.begin() + n);
        for (size_t i = 0; i < std::size(pairs) && 7 * i < n; ++i) {
          std::tie(branch[7 * i], shortcut[7 * i]) = pairs[i];
          std::tie(branch[n - 1 - 7 * i], shortcut[n - 1 - 7 * i]) = pairs[i];
        }
        for (const AffineAxpy& factors : factor_rows) {
          for (const double slope : slopes) {
            SCOPED_TRACE(testing::Message()
                         << "level " << int(level) << ", n " << n << ", offset " << offset << ", a "
                         << factors.a << ", b " << factors.b << ", slope " << slope);
            // Read at run time, so that the compiler folds none of the operations here.
            const volatile double a = factors.a, b = factors.b, alpha = factors.alpha, s = slope;
            std::vector<double> expected(n);
            double largest = 0;
            for (size_t i = 0; i < n; ++i) {
              const double sum = (branch[i] * a + b) + alpha * shortcut[i];
              expected[i] = (sum > 0 ? sum : 0.0) + (sum < 0 ? sum : 0.0) * s;
              if (std::abs(expected[i]) > largest) largest = std::abs(expected[i]);
            }
            std::vector<double> y(n + 1, 7.0);
            EXPECT_EQ(kernels.rectified_affine_axpy(n, factors, slope, branch.data(),
                                                    shortcut.data(), y.data() + offset),
                      largest);
            EXPECT_EQ(std::memcmp(y.data() + offset, expected.data(), n * sizeof(double)), 0);
            EXPECT_EQ(y[offset == 0 ? n : 0], 7.0);
            std::vector<double> in_place = branch;
            EXPECT_EQ(kernels.rectified_affine_axpy(n, factors, slope, in_place.data(),
                                                    shortcut.data(), in_place.data()),
                      largest);
            EXPECT_EQ(std::memcmp(in_place.data(), expected.data(), n * sizeof(double)), 0);
          }
        }
      }
    }
    for (const size_t n : {size_t{37}, size_t{203}}) {
      for (size_t at = 0; at < n; ++at) {
        SCOPED_TRACE(testing::Message()
                     << "level " << int(level) << ", n " << n << ", largest at " << at);
        std::vector<double> branch(x.begin(), x.begin() + n), y(n);
        branch[at] = -9;  // the sum lies in (-10, -8]
        EXPECT_EQ(kernels.rectified_affine_axpy(n, {.a = 1, .b = 0, .alpha = 1}, -0.5,
                                                branch.data(), z.data(), y.data()),
                  0.5 * (9 - z[at]));
      }
    }
  }
}

// The look for NaN against a plain scan: each kind of NaN (quiet and signalling, of either sign,
// with a payload) alone at each place of arrays that end in every lane of the chains and in the
// tail, among infinities, zeros of both signs, denormals and the largest doubles, which are not,
// and not one just past the end.
TEST(EveryLevel, LookForNanFindsEachNan) {
  const double nans[] = {NAN, -NAN, std::numeric_limits<double>::signaling_NaN(),
                         std::bit_cast<double>(uint64_t{0xFFF0'0000'0000'0001})};
  const double others[] = {INFINITY,
                           -INFINITY,
                           0.0,
                           -0.0,
                           std::numeric_limits<double>::denorm_min(),
                           -std::numeric_limits<double>::max(),
                           1.5};
  std::vector<double> x(83);
  for (size_t i = 0; i < x.size(); ++i) x[i] = others[i % std::size(others)];
  for (const CpuLevel level : LevelsOfThisProcessor()) {
    const HotKernels& kernels = HotKernelsFor(level);
    for (size_t n = 0; n <= x.size(); ++n) {
      SCOPED_TRACE(testing::Message() << "level " << int(level) << ", n " << n);
      EXPECT_FALSE(kernels.has_nan(n, x.data()));
      if (n < x.size()) {
        auto beyond = x;
        beyond[n] = NAN;
        EXPECT_FALSE(kernels.has_nan(n, beyond.data())) << "just past the end";
      }
      for (size_t at = 0; at < n; ++at) {
        for (const double nan : nans) {
          auto planted = x;
          planted[at] = nan;
          EXPECT_TRUE(kernels.has_nan(n, planted.data())) << "at " << at;
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Levels, HigherLevel, ::testing::Values(CpuLevel::kV3, CpuLevel::kV4));

}  // namespace
}  // namespace tarlen
