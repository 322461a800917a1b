/*
 * Pins down the quantization kernels and the delta functions with small inputs whose codes can be
 * worked out by hand. The kernels for linear and logarithmic codes also overwrite their data with
 * the values the codes stand for, so those tests check both codes and data.
 */
#include "reference/quant_kernels.h"

#include <cmath>

#include "layer_fixture.h"
#include "reference/delta.h"

namespace tarlen {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Codes = std::vector<uint16_t>;

// Four fractional bits make a step of 1/16: 8 becomes 128 and saturates at 127, which reads back
// as 7.9375. 0.03 is 0.48 steps and gives 0, while 0.03125 is exactly half a step and gives 1.
TEST(LinearCodes, RoundAwayFromZeroAndSaturateSymmetrically) {
  Vector data{8, -100, 0.03, 0.03125, -0.03125, INFINITY, NAN};
  EXPECT_THAT(kernel::LinearQuantization(8, 4, data), ElementsAre(127, -127, 0, 1, -1, 127, 0));
  EXPECT_THAT(data, ElementsAre(7.9375, -7.9375, 0, 0.0625, -0.0625, 7.9375, 0));
  EXPECT_EQ(LinearQuantizeScalar(32, 10, 0.3), 307);
  EXPECT_EQ(LinearQuantizeScalar(32, 10, -1e300), -INT32_MAX);
}

// Index i stands for 2^((i - 64) / 16), so 1 has index 64. 0x80 means zero, which leaves no
// negative index 0: -lowest moves up to index 1, and -0.51 * lowest becomes zero although its
// positive twin gets index 0.
TEST(LogarithmicCodes, CarrySignAndIndex) {
  const double lowest = 0x1p-4, next = std::pow(2, -63 / 16.0), top = std::pow(2, 63 / 16.0);
  Vector data{1, -1, 0, 1e9, -INFINITY, NAN, lowest / 2, 0.51 * lowest, -0.51 * lowest, -lowest};
  Codes codes(data.size());
  EXPECT_EQ(kernel::NonlinearQuantization(kCodes8, -64, data, codes), kOk);
  EXPECT_THAT(codes, ElementsAre(64, 0xC0, 0x80, 127, 0xFF, 0x80, 0x80, 0, 0x80, 0x81));
  EXPECT_THAT(data, IsNear({1, -1, 0, top, -top, 0, 0, lowest, 0, -next}));
}

// 2 has index 128, as an octave has 128 steps here; shifted left by two it is 0x200, with the sign
// in bit 15.
TEST(LogarithmicCodes, TwelveBitsMoveToTheHighLayout) {
  Vector data{2, -2, 0, 1e9};
  Codes codes(data.size());
  EXPECT_EQ(kernel::NonlinearQuantization(kCodes12, 0, data, codes), kOk);
  kernel::PadWeightHigh(codes);
  EXPECT_THAT(codes, ElementsAre(0x200, 0x8200, 0x8000, 1407 << 2));
}

TEST(LogarithmicCodes, RefuseOtherWordLengths) {
  const Workspace workspace;
  Vector data{3};
  EXPECT_EQ(kernel::NonlinearQuantization({16, 4}, 0, data), Status{0x8001A});
  EXPECT_THAT(data, ElementsAre(3));
}

TEST(TernaryWeights, AreRecognisedAndCoded) {
  const Vector weights{0, 0.5, -0.5000005};
  // The tiny difference between the two magnitudes is tolerated. All zeros give 0.0, which is
  // distinct from the empty result for mixed magnitudes.
  EXPECT_EQ(kernel::IsBinaryOrTernaryMode(weights), 0.5);
  EXPECT_EQ(kernel::IsBinaryOrTernaryMode(Vector{0, 0}), 0.0);
  EXPECT_EQ(kernel::IsBinaryOrTernaryMode(Vector{0.5, 0.6}), std::nullopt);

  Codes codes(3);
  kernel::QuantBinaryOrTernaryMode(weights, codes);
  EXPECT_THAT(codes, ElementsAre(0x80, 0x10, 0x90));
  kernel::QuantBinaryOrTernaryModeHigh(weights, codes);
  EXPECT_THAT(codes, ElementsAre(0x8000, 0x200, 0x8200));
}

// The first argument is no magnitude limit: 0.5 exceeds every weight, yet only 0.1 is cleared.
TEST(Sparsify, ClearsOnlyWhatLiesBelowTheThreshold) {
  Vector weights{0.1, -0.4, -0.2, 0.3};
  kernel::SparsifyWeight(0.2, weights);
  EXPECT_THAT(weights, ElementsAre(0.1, -0.4, -0.2, 0.3));
  kernel::SparsifyWeight(0.5, weights);
  EXPECT_THAT(weights, ElementsAre(0, -0.4, -0.2, 0.3));
}

TEST(AbsMax, FindsTheLargestAnywhereAndSkipsNan) {
  for (size_t position = 0; position < 70; ++position) {
    Vector values(70, NAN);
    values[(position + 32) % 70] = 2;
    values[position] = -3;
    EXPECT_EQ(kernel::GetAbsMax(values), 3);
  }
}

// For 1000, 16 log2(1000) is 159.5, rounded down to 159, and less the top index 127 that is 32.
// 2^40 would give 640 - 127 = 513 and is held at 511.
TEST(Delta, PutsTheLargestCodeAtOrBelowTheMaximum) {
  const Workspace workspace;
  PlainContext context;
  context.m_dump_enabled = true;
  const struct {
    CodeFormat format;
    double value;
    int32_t delta;
  } cases[] = {{kCodes8, 0, -511},     {kCodes12, 0, -4095},   {kCodes8, -1, -127},
               {kCodes8, 1000, 32},    {kCodes8, 0.999, -128}, {kCodes12, 2, 128 - 1407},
               {kCodes8, 0x1p40, 511}, {kCodes8, NAN, -511},   {kCodes12, -INFINITY, 4095}};
  for (const auto& [format, value, expected] : cases) {
    int32_t delta = 0;
    EXPECT_EQ(ComputeNonlinearQuantizationDelta(context, format, Vector{value}, delta), kOk);
    EXPECT_EQ(delta, expected) << value;
  }
  EXPECT_THAT(workspace.DebugLog(), HasSubstr("delta[513] > delta_max[511], set it to delta_max."));
}

TEST(Delta, ScaleReadsOnlyTheBitsOfTheScope) {
  EXPECT_EQ(DeltaToScale(-64, kCodes8), 0.0625);
  // 528 keeps only its low nine bits, 16, which is one octave.
  EXPECT_EQ(DeltaToScale(512 + 16, kCodes8), 2);
  EXPECT_DOUBLE_EQ(DeltaToScale(-4095, kCodes12), std::pow(2, -4095 / 128.0));
}

}  // namespace
}  // namespace tarlen
