/*
 * Transforms 3 x 3 kernels into the weights of the tile convolution, first along each kernel's
 * rows and then down the columns of the result. The values are stored by point, and within a point
 * by pair of plane and channel, so one kernel's values lie `pairs` apart. One entry takes two
 * kernels at a time and finishes an odd one alone, the other takes them singly; both fill the same
 * layout.
 */
#include "tile_weights_before.h"

#include <array>

namespace tarlen {
namespace {

constexpr ptrdiff_t kKernelSize = 3;
constexpr ptrdiff_t kKernelValues = kKernelSize * kKernelSize;

// Of doubles, or of two kernels side by side.
template <typename Lanes>
using Column = std::array<Lanes, 6>;

// The small form sets four values and leaves the last two zero: taps 1, 2, 3 give 1, 3, 1, 3. The
// other form gives 1/4, -1, -1/3, 17/24, 9/24, 3.
template <typename Lanes>
Column<Lanes> TransformTaps(TileForm form, Lanes a, Lanes b, Lanes c) {
  if (form.outputs == kSmallTiles.outputs) return {a, (a + b + c) * 0.5, (a - b + c) * 0.5, c};
  return {a * 0.25,
          -(a + b + c) / 6,
          -(a - b + c) / 6,
          (a + 2 * b + 4 * c) / 24,
          (a - 2 * b + 4 * c) / 24,
          c};
}

void TransformKernel(TileForm form, ConstValues g, ptrdiff_t pair, ptrdiff_t pairs,
                     Values transformed) {
  const ptrdiff_t points = form.Points();
  std::array<Column<double>, kKernelSize> rows;
  for (ptrdiff_t r = 0; r < kKernelSize; ++r) {
    rows[r] =
        TransformTaps(form, g[kKernelSize * r], g[kKernelSize * r + 1], g[kKernelSize * r + 2]);
  }
  for (ptrdiff_t j = 0; j < points; ++j) {
    const Column<double> u = TransformTaps(form, rows[0][j], rows[1][j], rows[2][j]);
    // With 4 points and 6 pairs, pair 2 at i = 1, j = 3 goes to (1 * 4 + 3) * 6 + 2 = 44.
    for (ptrdiff_t i = 0; i < points; ++i) transformed[(i * points + j) * pairs + pair] = u[i];
  }
}

// Two kernels side by side, as the library had them before they went through a chunk of a cache
// line of each matrix: each matrix takes two values at a time.
using KernelLanes [[gnu::vector_size(2 * sizeof(double))]] = double;

// Each store writes the places `pair` and `pair + 1`, so `pair + 1` must be below `pairs`.
void TransformKernelPair(TileForm form, const double* kernels, ptrdiff_t pair, ptrdiff_t pairs,
                         Values transformed) {
  const auto tap = [&](ptrdiff_t index) {
    return KernelLanes{kernels[index], kernels[kKernelValues + index]};
  };
  const ptrdiff_t points = form.Points();
  std::array<Column<KernelLanes>, kKernelSize> rows;
  for (ptrdiff_t r = 0; r < kKernelSize; ++r) {
    rows[r] = TransformTaps(form, tap(kKernelSize * r), tap(kKernelSize * r + 1),
                            tap(kKernelSize * r + 2));
  }
  for (ptrdiff_t j = 0; j < points; ++j) {
    const Column<KernelLanes> u = TransformTaps(form, rows[0][j], rows[1][j], rows[2][j]);
    for (ptrdiff_t i = 0; i < points; ++i)
      __builtin_memcpy(&transformed[(i * points + j) * pairs + pair], &u[i], sizeof(KernelLanes));
  }
}

}  // namespace

WeightMatrices TransformTileWeightsPairByPair(ConstValues weights, ptrdiff_t planes,
                                              ptrdiff_t channels, TileForm form) {
  const ptrdiff_t pairs = planes * channels;
  // The number of groups follows from the size: 540 weights for 5 planes and 6 channels make 540 /
  // (30 * 9) = 2. Neither planes nor channels may be 0.
  const ptrdiff_t groups = std::ssize(weights) / (pairs * kKernelValues);
  const ptrdiff_t values = form.Values();
  WeightMatrices transformed(groups * pairs * values);
  for (ptrdiff_t g = 0; g < groups; ++g) {
    const Values group = Row(transformed, g, pairs * values);
    const double* kernels = &weights[g * pairs * kKernelValues];
    ptrdiff_t pair = 0;
    for (; pair + 2 <= pairs; pair += 2)
      TransformKernelPair(form, kernels + pair * kKernelValues, pair, pairs, group);
    // Takes the kernel left over when `pairs` is odd: of 5, the loop above takes 0 to 3 and this
    // one 4.
    for (; pair < pairs; ++pair)
      TransformKernel(form, Row(weights, g * pairs + pair, kKernelValues), pair, pairs, group);
  }
  return transformed;
}

WeightMatrices TransformTileWeightsOneByOne(ConstValues weights, ptrdiff_t planes,
                                            ptrdiff_t channels, TileForm form) {
  const ptrdiff_t pairs = planes * channels;
  const ptrdiff_t groups = std::ssize(weights) / (pairs * kKernelValues);
  const ptrdiff_t values = form.Values();
  WeightMatrices transformed(groups * pairs * values);
  for (ptrdiff_t g = 0; g < groups; ++g) {
    const Values group = Row(transformed, g, pairs * values);
    for (ptrdiff_t pair = 0; pair < pairs; ++pair)
      TransformKernel(form, Row(weights, g * pairs + pair, kKernelValues), pair, pairs, group);
  }
  return transformed;
}

}  // namespace tarlen
