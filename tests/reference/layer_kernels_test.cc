/*
 * Runs the layer kernels on small arrays and compares the results with literals or with the same
 * arithmetic written out in the test. Outputs are mostly preset or oversized on purpose, so that a
 * place left unwritten or a wrong length shows. The sum with its leaky ReLU is compared bit by bit
 * at each CPU level the processor has; the recurrent steps are compared within a tolerance. The
 * recurrent kernels work in place on shared arrays, so their calls must keep their order.
 */
#include <cmath>
#include <cstring>

#include "layer_fixture.h"
#include "random_values.h"
#include "reference/eltwise_kernel.h"
#include "reference/math/hot/hot_kernels.h"
#include "reference/movement_kernels.h"
#include "reference/recurrent_kernels.h"

namespace tarlen {
namespace {

using ::testing::ElementsAre;

TEST(EltwiseKernel, CombinesItsInputs) {
  const struct {
    EltwiseParams params;
    std::vector<Vector> inputs;
    Vector expected;
  } cases[] = {
      {{EltwiseOperation::kSum}, {{1, 2}, {3, 4}}, {4, 6}},
      {{EltwiseOperation::kSum, {2, -1}}, {{1, 2}, {3, 5}}, {-1, -1}},
      {{EltwiseOperation::kProd}, {{2}, {3}, {4}}, {24}},
      {{EltwiseOperation::kProd}, {{2, 3}}, {2, 3}},
      {{EltwiseOperation::kMax}, {{-1, 5, NAN}, {-2, 7, NAN}}, {-1, 7, -3.4028234663852886e38}},
  };
  // The second case, for instance, expects 2 * 1 - 1 * 3 = -1 and 2 * 2 - 1 * 5 = -1. In the last,
  // a place where both inputs are NaN yields the lowest finite float rather than NaN.
  for (const auto& [params, arrays, expected] : cases) {
    const std::vector<ConstValues> inputs(arrays.begin(), arrays.end());
    // Starts at 9, so that a kernel adding to the old output instead of overwriting it fails.
    Vector output(expected.size(), 9);
    EXPECT_EQ(kernel::Eltwise(params, inputs, output), kOk);
    EXPECT_EQ(output, expected);
  }
}

// The sum of the first n values of a and b and then the leaky ReLU, against both written out: the
// values and their largest magnitude, also with the output in place of the first input.
void ExpectRectifiedSum(const Vector& coeffs, double slope, const Vector& a, const Vector& b,
                        size_t n) {
  Vector expected(n);
  double largest = 0;
  for (size_t i = 0; i < n; ++i) {
    const double sum =
        (a[i] * (coeffs.empty() ? 1 : coeffs[0]) + 0.0) + (coeffs.empty() ? 1 : coeffs[1]) * b[i];
    // A NaN sum fails both comparisons and so becomes 0. A sum of -infinity with a slope of 0
    // becomes NaN, since infinity times 0 is NaN.
    expected[i] = (sum > 0 ? sum : 0) + (sum < 0 ? sum : 0) * slope;
    // The comparison is false for NaN, so a NaN output never becomes the largest magnitude.
    if (std::abs(expected[i]) > largest) largest = std::abs(expected[i]);
  }
  Vector output(n, 9);
  // The inputs may be longer than n; the output's size is what limits the count.
  EXPECT_EQ(kernel::RectifiedSum(coeffs, a, b, slope, output), largest);
  // Compares bytes, because == would call equal NaNs different and zeros of opposite sign equal.
  EXPECT_EQ(std::memcmp(output.data(), expected.data(), n * sizeof(double)), 0);
  Vector in_place(a.begin(), a.begin() + n);
  EXPECT_EQ(kernel::RectifiedSum(coeffs, in_place, b, slope, in_place), largest);
  EXPECT_EQ(std::memcmp(in_place.data(), expected.data(), n * sizeof(double)), 0);
}

// At every level: with and without coefficients and a slope, over lengths that end within a vector
// and beyond, with zeros of both signs, infinities and NaN, and with the largest magnitude at each
// place in turn.
TEST(EltwiseKernel, SumsAndRectifiesInOnePass) {
  const Vector a = RandomValues(203, 3), b = RandomValues(203, 4);
  Vector special_a = a, special_b = b;
  const double specials[] = {-0.0, 0.0, NAN, INFINITY, -INFINITY, 1e300};
  // Places 10 to 15 have a special value in a alone, 20 to 25 in b alone and 30 to 35 in both, so
  // a length of 37 already meets them all. With the coefficients 0.5 and -2, two infinities of one
  // sign cancel to NaN.
  for (size_t i = 0; i < std::size(specials); ++i) {
    special_a[10 + i] = specials[i];
    special_b[20 + i] = specials[i];
    special_a[30 + i] = special_b[30 + i] = specials[i];
  }
  for (const CpuLevel level : {CpuLevel::kPlain, CpuLevel::kV3, CpuLevel::kV4}) {
    // The levels are listed in ascending order, so the first one beyond the processor ends the
    // loop.
    if (level > HighestCpuLevel()) break;
    UseCpuLevel(level);
    for (const Vector& coeffs : {Vector{}, Vector{0.5, -2}}) {
      for (const double slope : {0.0, 0.1}) {
        for (const size_t n : {size_t{3}, size_t{37}, a.size()}) {
          SCOPED_TRACE(testing::Message()
                       << "level " << int(level) << ", slope " << slope << ", n " << n);
          ExpectRectifiedSum(coeffs, slope, special_a, special_b, n);
          for (size_t at = 0; at < n; ++at) {
            SCOPED_TRACE(testing::Message() << "largest at " << at);
            // Copies the plain b, since the infinities of special_b would outdo the planted value.
            // The planted term is 4 without coefficients and -2 * -4 = 8 with them.
            Vector planted = b;
            planted[at] = coeffs.empty() ? 4 : -4;  // a positive sum, which the ReLU keeps
            ExpectRectifiedSum(coeffs, slope, a, planted, n);
          }
        }
      }
    }
  }
  // The level is state outside this test and would otherwise carry over to the tests after it.
  UseCpuLevel(HighestCpuLevel());
}

// The 2 is the number of rows; the width of each part follows from its array's size. Here the row
// 1, 2, 3 splits into 1 and 2, 3.
TEST(MovementKernels, SliceCutsEveryRowAndConcatUndoesIt) {
  const Vector whole{1, 2, 3, 4, 5, 6};
  Vector left(2), right(4), joined(6);
  kernel::Slice(2, whole, std::vector<Values>{left, right});
  EXPECT_THAT(left, ElementsAre(1, 4));
  EXPECT_THAT(right, ElementsAre(2, 3, 5, 6));
  kernel::Concat(2, std::vector<ConstValues>{left, right}, joined);
  EXPECT_EQ(joined, whole);
}

TEST(MovementKernels, PermuteMovesChannelsLastAndBack) {
  const Vector input = RandomValues(size_t{2} * 3 * 4 * 5, 1);
  Vector moved(input.size()), back(input.size());
  kernel::Permute(std::vector{2, 3, 4, 5}, std::vector{0, 2, 3, 1}, input, moved);
  // An image has 3 * 4 * 5 = 60 values and a plane 20. Value 107 is point 7 of channel 2 in image
  // 1, so it moves to 60 + 7 * 3 + 2 = 83.
  for (size_t i = 0; i < input.size(); ++i)
    ASSERT_EQ(moved[i / 60 * 60 + i % 20 * 3 + i / 20 % 3], input[i]);
  kernel::Permute(std::vector{2, 4, 5, 3}, std::vector{0, 3, 1, 2}, moved, back);
  EXPECT_EQ(back, input);
}

// The eight gate values are four pairs. Accumulating comes first, as the activation overwrites the
// sums in place: it makes the last pair 0.5 and -0.25, which then goes through tanh. The cell adds
// 0.1 and 0.2 as they are, without the second pair's sigmoid, and the hidden state needs the
// finished cell.
TEST(RecurrentKernels, MakeOneLstmStep) {
  Vector gates{1, 2, 3, 4, 5, 6, 0, 0}, cell(2), hidden(2);
  kernel::WayAccumulate(3, Vector{0.5, -0.25}, gates);
  kernel::LstmGateActivate(gates);
  kernel::LstmCell(gates, Vector{0.1, 0.2}, cell);
  kernel::LstmHidden(gates, cell, hidden);

  const auto sigmoid = [](double x) { return 1 / (1 + std::exp(-x)); };
  EXPECT_NEAR(gates[2], sigmoid(3), 1e-12);
  EXPECT_THAT(cell,
              IsNear({sigmoid(1) * std::tanh(0.5) + 0.1, sigmoid(2) * std::tanh(-0.25) + 0.2}));
  EXPECT_THAT(hidden, IsNear({std::tanh(cell[0]) * sigmoid(5), std::tanh(cell[1]) * sigmoid(6)}));
}

// The sum runs 0.5 + 1 = 1.5, then 1.5 + 2 - 4 = -0.5, and the last call adds 0.25 before the
// tanh. An empty second array adds nothing.
TEST(RecurrentKernels, MakeOneRnnStep) {
  Vector sum{0.5}, state(1);
  kernel::RnnAccumulate(Vector{1}, {}, sum);
  kernel::RnnAccumulate(Vector{2}, Vector{-4}, sum);
  kernel::RecurTanhSum(sum, Vector{0.25}, state);
  EXPECT_THAT(state, IsNear({std::tanh(-0.25)}));
}

}  // namespace
}  // namespace tarlen

namespace tarlen {
namespace {

TEST(MovementKernels, CopyToHostRefusesMissingOrShortArrays) {
  Workspace workspace;
  const Vector source{1, 2, 3};
  Vector destination(3);
  EXPECT_EQ(kernel::CopyToHost(source, destination), kOk);
  EXPECT_EQ(destination, source);
  EXPECT_EQ(kernel::CopyToHost({}, destination), Status{0x8F001});
  EXPECT_THAT(workspace.Errors(), ::testing::HasSubstr("input null point error!"));
  // Three source values cannot fill four places, so the copy reports failure.
  Vector longer(4);
  EXPECT_EQ(kernel::CopyToHost(source, longer), kFailure);
}

}  // namespace
}  // namespace tarlen
