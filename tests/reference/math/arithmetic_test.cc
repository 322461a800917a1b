/*
 * Checks the elementwise, matrix-matrix and matrix-vector routines against hand-worked numbers or
 * plain loops. Comparisons are exact where the arithmetic allows it, by bits where NaN or the sign
 * of zero matters, and within a tolerance where the order of adding may change the rounding.
 */
#include <gmock/gmock.h>

#include <cmath>
#include <cstring>

#include "../random_values.h"
#include "reference/math/elementwise.h"
#include "reference/math/gemm.h"
#include "support/workspace.h"

namespace tarlen {
namespace {

using ::testing::DoubleNear;
using ::testing::ElementsAre;
using ::testing::Pointwise;
using Vector = std::vector<double>;

// The limit applies to the magnitude: -1e-6 still divides, 1e-7 does not. Quotients before the
// stop stay written, and the 9s after it show that the rest is untouched, even for the valid
// divisor 4.
TEST(Elementwise, DivisionStopsAtTheFirstTinyDivisor) {
  const Workspace workspace;
  Vector y{9, 9, 9, 9};
  EXPECT_EQ(CnnDiv(Vector{1, 1e-6, 1, 1}, Vector{2, -1e-6, 1e-7, 4}, y), Status{0x8F002});
  EXPECT_THAT(y, ElementsAre(0.5, -1, 9, 9));
}

TEST(Elementwise, ZerosKeepOrLoseTheirSignAsDocumented) {
  Vector y{1};
  CnnSet(-0.0, y);
  // Looks at the sign bit, since -0.0 == 0.0 would hide the difference.
  EXPECT_FALSE(std::signbit(y[0]));
  CnnScal(-1, y);
  CnnLeftShift(y, y);
  EXPECT_TRUE(std::signbit(y[0]));
}

TEST(Elementwise, AnAffineAndAnAxpyInOnePassGiveTheBitsOfBoth) {
  Vector x = RandomValues(37, 1);
  const Vector z = RandomValues(37, 2);
  x[1] = -0.0;
  x[2] = NAN;
  for (const double b : {0.0, -0.0, 0.25}) {
    Vector apart(x.size()), together(x.size());
    CnnAffine(1.5, b, x, apart);
    CnnAxpy(-0.75, z, apart);
    CnnAffineAxpy(1.5, b, x, -0.75, z, together);
    // Compares bytes, as the planted NaN would never equal itself.
    EXPECT_EQ(std::memcmp(apart.data(), together.data(), apart.size() * sizeof(double)), 0) << b;
  }
}

// The third argument is the number of values per channel. With 2, the values 3 and 4 take channel
// 1, giving 3 * -1 + 20 = 17 and 16, and 5 starts again at channel 0 with 5 * 2 + 10 = 20. Empty
// factors count as 1 and empty addends as 0.
TEST(Elementwise, ChannelsWrapAroundForEachImage) {
  const Vector x{1, 2, 3, 4, 5, 6, 7, 8}, a{2, -1}, b{10, 20};
  Vector y(x.size());
  ChannelAffine(a, b, 2, x, y);
  EXPECT_THAT(y, ElementsAre(12, 14, 17, 16, 20, 22, 13, 12));
  ChannelAffine(a, {}, 1, x, y);
  EXPECT_THAT(y, ElementsAre(2, -2, 6, -4, 10, -6, 14, -8));
  ChannelAffine({}, b, 4, x, y);
  EXPECT_THAT(y, ElementsAre(11, 12, 13, 14, 25, 26, 27, 28));
}

TEST(Gemm, AgreesWithTheTripleLoop) {
  const GemmParam cases[] = {
      {false, false, 17, 29, 31, 1, 0}, {true, false, 17, 29, 31, -2, 1},
      {false, true, 1, 29, 31, 1, 0.5}, {true, true, 17, 1, 31, 3, 0},
      {false, true, 2, 3, 4, 2, 2},     {false, false, 3, 2, 0, 1, 2},
      {false, false, 0, 40, 3, 1, 0},
  };
  for (const GemmParam& p : cases) {
    const Vector a = RandomValues(p.m * p.k, 1), b = RandomValues(p.k * p.n, 2);
    // With a beta of 0 the old c must not be read at all: NaN times 0 is still NaN and would spoil
    // the result.
    Vector c = p.beta == 0 ? Vector(p.m * p.n, NAN) : RandomValues(p.m * p.n, 3);
    Vector expected;
    // Must run before the call, which overwrites the c that beta scales. A transposed a is stored
    // as k rows of m values, hence l * m + i.
    for (ptrdiff_t i = 0; i < p.m; ++i) {
      for (ptrdiff_t j = 0; j < p.n; ++j) {
        double sum = 0;
        for (ptrdiff_t l = 0; l < p.k; ++l)
          sum +=
              a[p.trans_a ? l * p.m + i : i * p.k + l] * b[p.trans_b ? j * p.k + l : l * p.n + j];
        expected.push_back(p.alpha * sum + (p.beta == 0 ? 0 : p.beta * c[i * p.n + j]));
      }
    }
    CnnGemm(a, b, c, p);
    EXPECT_THAT(c, Pointwise(DoubleNear(1e-12), expected));
  }
}

// The first row gives 2 * (1 - 3) + 1 = -3. In the transposed call m and n still describe the
// matrix as stored, so y needs n = 3 values, the first being 1 * 1 + 4 * 10 = 41. The old y does
// not enter there, as beta is left at its default.
TEST(Gemv, MultipliesByTheMatrixOrItsTranspose) {
  const Vector a{1, 2, 3, 4, 5, 6};
  Vector y{1, 1};
  CnnGemv(a, Vector{1, 0, -1}, y, {.m = 2, .n = 3, .alpha = 2, .beta = 1});
  EXPECT_THAT(y, ElementsAre(-3, -3));
  y.resize(3);
  CnnGemv(a, Vector{1, 10}, y, {.trans_a = true, .m = 2, .n = 3});
  EXPECT_THAT(y, ElementsAre(41, 52, 63));
}

// The matrix-vector product scales each whole sum by alpha, once. Sums of small whole numbers are
// exact in any order, so only that last rounding remains, which is the same with or without a
// fused multiply-add.
TEST(Gemv, ScalesEachSumOnceByAlpha) {
  // None of these lengths is a power of two, so alpha = 1 / n is inexact for each, and scaling
  // term by term could round differently from scaling the sum.
  for (const ptrdiff_t n : {3, 5, 7, 10, 13, 40, 200}) {
    SCOPED_TRACE(n);
    const ptrdiff_t m = 6;
    Vector a(m * n);
    // Gives whole numbers from -3 to 7; i = 5, for instance, gives 35 % 11 - 3 = -1.
    for (size_t i = 0; i < a.size(); ++i) a[i] = double(i * 7 % 11) - 3;
    const double alpha = 1.0 / n;
    Vector rows(m), columns(n);
    CnnGemv(a, Vector(n, 1.0), rows, {.m = m, .n = n, .alpha = alpha});
    CnnGemv(a, Vector(m, 1.0), columns, {.trans_a = true, .m = m, .n = n, .alpha = alpha});
    for (ptrdiff_t r = 0; r < m; ++r) {
      double sum = 0;
      for (ptrdiff_t j = 0; j < n; ++j) sum += a[r * n + j];
      EXPECT_EQ(rows[r], alpha * sum) << "row " << r;
    }
    for (ptrdiff_t j = 0; j < n; ++j) {
      double sum = 0;
      for (ptrdiff_t r = 0; r < m; ++r) sum += a[r * n + j];
      EXPECT_EQ(columns[j], alpha * sum) << "column " << j;
    }
  }
}

}  // namespace
}  // namespace tarlen
