#include "reference/math/hot/short_product.h"

#if defined(__AVX2__) && defined(__FMA__) && !defined(__AVX512F__)

#include <immintrin.h>

#include <Eigen/Core>
#include <algorithm>
#include <cmath>
#include <vector>

namespace tarlen::TARLEN_CPU_LEVEL {
namespace {

// Products of more columns spend little of their time packing.
constexpr ptrdiff_t kMaxColumns = 1024;

// Columns of b laid out at a time, a whole number of runs of 12.
constexpr ptrdiff_t kPartColumns = 96;

// Below this sum of the three sizes Eigen multiplies coefficient by coefficient.
constexpr ptrdiff_t kBlockedMinSizes = 20;

constexpr ptrdiff_t kRows = 4;  // of the result, in each pass over a block of the depth

// Eigen's kernel sees the row-major product c = a b as its transpose: the columns of c are the rows
// that it takes in packets of 12, 8, 4 and 2 and one at a time, and the rows of c come four at a
// time. This is the part of the product of one block of the depth that a run of `lanes` columns
// takes, four rows of c by those columns, with the sums in the same order.
struct Block {
  const double* a;  // the first row's first weight of the block
  ptrdiff_t a_pitch;
  const double* b;  // row 0 of the block, at the first column
  ptrdiff_t b_pitch;
  double* c;
  ptrdiff_t c_pitch;
  ptrdiff_t depth;
  double alpha;
};

// 12 and 8 columns: one sum for each value, in the order of the depth. One weight is broadcast at
// a time, so that the twelve sums, the three packets of columns and the weight fill the sixteen
// registers.
template <int kPackets>
void SumInOneChain(const Block& s) {
  __m256d sums[kRows][kPackets];
#pragma GCC unroll 4
  for (auto& row : sums) {
#pragma GCC unroll 4
    for (__m256d& sum : row) sum = _mm256_setzero_pd();
  }
  const double* a[kRows] = {s.a, s.a + s.a_pitch, s.a + 2 * s.a_pitch, s.a + 3 * s.a_pitch};
  const double* b = s.b;
  for (ptrdiff_t k = 0; k < s.depth; ++k, b += s.b_pitch) {
    __m256d x[kPackets];
#pragma GCC unroll 4
    for (int p = 0; p < kPackets; ++p) x[p] = _mm256_loadu_pd(b + 4 * p);
#pragma GCC unroll 4
    for (int r = 0; r < kRows; ++r) {
      const __m256d w = _mm256_broadcast_sd(a[r] + k);
#pragma GCC unroll 4
      for (int p = 0; p < kPackets; ++p) sums[r][p] = _mm256_fmadd_pd(x[p], w, sums[r][p]);
    }
  }
  const __m256d alpha = _mm256_set1_pd(s.alpha);
#pragma GCC unroll 4
  for (int r = 0; r < kRows; ++r) {
    double* c = s.c + r * s.c_pitch;
#pragma GCC unroll 4
    for (int p = 0; p < kPackets; ++p) {
      _mm256_storeu_pd(c + 4 * p, _mm256_fmadd_pd(sums[r][p], alpha, _mm256_loadu_pd(c + 4 * p)));
    }
  }
}

// 4 and 2 columns: over the depth in whole steps of 8, the even and the odd ones in two sums,
// added; then the rest of the depth.
struct FourLanes {
  using Vector = __m256d;
  static Vector Zero() { return _mm256_setzero_pd(); }
  static Vector Load(const double* x) { return _mm256_loadu_pd(x); }
  static Vector Broadcast(const double* x) { return _mm256_broadcast_sd(x); }
  static Vector Fmadd(Vector x, Vector y, Vector z) { return _mm256_fmadd_pd(x, y, z); }
  static Vector Add(Vector x, Vector y) { return _mm256_add_pd(x, y); }
  static void Store(double* y, Vector x) { _mm256_storeu_pd(y, x); }
};

struct TwoLanes {
  using Vector = __m128d;
  static Vector Zero() { return _mm_setzero_pd(); }
  static Vector Load(const double* x) { return _mm_loadu_pd(x); }
  static Vector Broadcast(const double* x) { return _mm_set1_pd(*x); }
  static Vector Fmadd(Vector x, Vector y, Vector z) { return _mm_fmadd_pd(x, y, z); }
  static Vector Add(Vector x, Vector y) { return _mm_add_pd(x, y); }
  static void Store(double* y, Vector x) { _mm_storeu_pd(y, x); }
};

template <typename Lanes>
void SumInTwoChains(const Block& s) {
  using Vector = typename Lanes::Vector;
  Vector even[kRows], odd[kRows];
#pragma GCC unroll 4
  for (int r = 0; r < kRows; ++r) even[r] = odd[r] = Lanes::Zero();
  const double* a[kRows] = {s.a, s.a + s.a_pitch, s.a + 2 * s.a_pitch, s.a + 3 * s.a_pitch};
  const ptrdiff_t peeled = s.depth & ~ptrdiff_t{7};
  const double* b = s.b;
  ptrdiff_t k = 0;
  for (; k < peeled; k += 2, b += 2 * s.b_pitch) {
    const Vector x0 = Lanes::Load(b);
    const Vector x1 = Lanes::Load(b + s.b_pitch);
#pragma GCC unroll 4
    for (int r = 0; r < kRows; ++r) {
      even[r] = Lanes::Fmadd(x0, Lanes::Broadcast(a[r] + k), even[r]);
      odd[r] = Lanes::Fmadd(x1, Lanes::Broadcast(a[r] + k + 1), odd[r]);
    }
  }
#pragma GCC unroll 4
  for (int r = 0; r < kRows; ++r) even[r] = Lanes::Add(even[r], odd[r]);
  for (; k < s.depth; ++k, b += s.b_pitch) {
    const Vector x = Lanes::Load(b);
#pragma GCC unroll 4
    for (int r = 0; r < kRows; ++r) even[r] = Lanes::Fmadd(x, Lanes::Broadcast(a[r] + k), even[r]);
  }
  const Vector alpha = Lanes::Broadcast(&s.alpha);
#pragma GCC unroll 4
  for (int r = 0; r < kRows; ++r) {
    double* c = s.c + r * s.c_pitch;
    Lanes::Store(c, Lanes::Fmadd(even[r], alpha, Lanes::Load(c)));
  }
}

// One column: over the depth in whole steps of 4, a sum for each remainder modulo 4, added in
// pairs; then the rest of the depth.
void SumInFourChains(const Block& s) {
  const ptrdiff_t quads = s.depth & ~ptrdiff_t{3};
#pragma GCC unroll 4
  for (int r = 0; r < kRows; ++r) {
    const double* a = s.a + r * s.a_pitch;
    double sums[4] = {0, 0, 0, 0};
    const double* b = s.b;
    ptrdiff_t k = 0;
    for (; k < quads; k += 4, b += 4 * s.b_pitch) {
#pragma GCC unroll 4
      for (int q = 0; q < 4; ++q) sums[q] = std::fma(a[k + q], b[q * s.b_pitch], sums[q]);
    }
    double sum = (sums[0] + sums[1]) + (sums[2] + sums[3]);
    for (; k < s.depth; ++k, b += s.b_pitch) sum = std::fma(a[k], *b, sum);
    double& c = s.c[r * s.c_pitch];
    c = std::fma(sum, s.alpha, c);
  }
}

}  // namespace

bool AccumulateShortProduct(const MatrixProduct& p) {
  if (p.trans_a || p.trans_b || p.m < kRows || p.m % kRows != 0 || p.n < 2 || p.k < 1 ||
      p.n > kMaxColumns || p.m + p.n + p.k < kBlockedMinSizes) {
    return false;
  }
  // Eigen's blocks of the transposed product, as its product takes them: the depth in blocks of
  // `depth_block`, and all the columns of c in one block.
  ptrdiff_t depth_block = p.k, column_block = p.n, row_block = p.m;
  Eigen::internal::computeProductBlockingSizes<double, double, 1>(depth_block, column_block,
                                                                  row_block, ptrdiff_t{1});
  if (column_block < p.n) return false;

  const ptrdiff_t n = p.n;
  const ptrdiff_t in_twelves = n / 12 * 12;
  const ptrdiff_t in_eights = in_twelves + (n - in_twelves) / 8 * 8;
  const ptrdiff_t in_fours = in_eights + (n - in_eights) / 4 * 4;
  const ptrdiff_t in_twos = in_fours + (n - in_fours) / 2 * 2;
  const auto width_at = [&](ptrdiff_t column) -> ptrdiff_t {
    if (column < in_twelves) return 12;
    if (column < in_eights) return 8;
    if (column < in_fours) return 4;
    return column < in_twos ? 2 : 1;
  };
  // Each block of b is laid out run by run, a run's columns side by side for each step of the
  // depth, in parts of a few runs that stay in the second-level cache: a part is read once for each
  // four rows of a, whose weights come straight from a.
  const ptrdiff_t part_columns = std::min(n, kPartColumns);
  static thread_local std::vector<double> runs;
  if (runs.size() < static_cast<size_t>(std::min(depth_block, p.k) * part_columns)) {
    runs.resize(std::min(depth_block, p.k) * part_columns);
  }
  for (ptrdiff_t first = 0; first < p.k; first += depth_block) {
    const ptrdiff_t depth = std::min(depth_block, p.k - first);
    for (ptrdiff_t part = 0; part < n; part += kPartColumns) {
      const ptrdiff_t end = std::min(n, part + kPartColumns);
      for (ptrdiff_t j = part; j < end;) {
        const ptrdiff_t width = width_at(j);
        double* run = runs.data() + (j - part) * depth;
        const double* b = p.b + first * p.b_row_stride + j;
        for (ptrdiff_t k = 0; k < depth; ++k, b += p.b_row_stride, run += width) {
          std::copy_n(b, width, run);
        }
        j += width;
      }
      for (ptrdiff_t row = 0; row < p.m; row += kRows) {
        const auto at = [&](ptrdiff_t column, ptrdiff_t width) {
          return Block{.a = p.a + row * p.k + first,
                       .a_pitch = p.k,
                       .b = runs.data() + (column - part) * depth,
                       .b_pitch = width,
                       .c = p.c + row * p.c_row_stride + column,
                       .c_pitch = p.c_row_stride,
                       .depth = depth,
                       .alpha = p.alpha};
        };
        ptrdiff_t j = part;
        for (; j < std::min(end, in_twelves); j += 12) SumInOneChain<3>(at(j, 12));
        for (; j < std::min(end, in_eights); j += 8) SumInOneChain<2>(at(j, 8));
        for (; j < std::min(end, in_fours); j += 4) SumInTwoChains<FourLanes>(at(j, 4));
        for (; j < std::min(end, in_twos); j += 2) SumInTwoChains<TwoLanes>(at(j, 2));
        for (; j < end; ++j) SumInFourChains(at(j, 1));
      }
    }
  }
  return true;
}

}  // namespace tarlen::TARLEN_CPU_LEVEL

#else

namespace tarlen::TARLEN_CPU_LEVEL {

bool AccumulateShortProduct(const MatrixProduct&) { return false; }

}  // namespace tarlen::TARLEN_CPU_LEVEL

#endif
