// The layers that no outside engine has, and the refusals of all.
#include "reference/forwards.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <utility>

#include "cpu_levels.h"
#include "layer_fixture.h"
#include "random_values.h"
#include "reference/delta.h"
#include "reference/forward_steps.h"
#include "reference/math/hot/hot_kernels.h"

namespace tarlen {
namespace {

using ::testing::Contains;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsNan;
using ::testing::Not;

// Planes are paired by channel, and each output is the dot product of a row of the first input
// with a row of the second, which is where the transpose comes in. Channel 0 takes [1, 2] against
// the rows [1, 0], [0, 1], [1, 1] and gives 1, 2, 3; channel 1 takes [3, 4] against [2, 0], [0,
// 2], [1, -1] and gives 6, 8, -1.
TEST(Forwards, MatmulMultipliesEachPlaneByATranspose) {
  TestLayer layer(Blob(1, 2, 1, 2), {1, 2, 3, 4});
  layer.AddInput(Blob(1, 2, 3, 2), {1, 0, 0, 1, 1, 1, 2, 0, 0, 2, 1, -1});
  EXPECT_THAT(layer.Output(MatmulForward), ElementsAre(1, 2, 3, 6, 8, -1));
}

// With the transpose flag the weights are a 3 x 2 matrix, one row for each input: [1, 2], [3, 4],
// [5, 6]. The first row of data, [1, 0, 2], gives 1 + 10 + bias 10 = 21 and 2 + 12 + bias 20 = 34.
// Read output by output, the same weights would give 1 + 6 + 10 = 17 first.
TEST(Forwards, TransposedInnerProductReadsInputMajorWeights) {
  TestLayer layer(Blob(2, 3), {1, 0, 2, 0, 1, 0});
  layer.SetOutput(Blob(2, 2));
  layer.SetWeights({1, 2, 3, 4, 5, 6}, {10, 20});
  layer.node.m_fc.transpose = true;
  EXPECT_THAT(layer.Output(InnerProductForward), ElementsAre(21, 34, 13, 24));
}

// The same eight weights serve both directions, which index them differently inside a group. For
// the image 1, 2, 3, 4 the convolution has a row of two weights for each output: 1*1 + 10*2 = 21,
// and 100*3 + 1*4 = 304 in the second group. The deconvolution has a row for each input: output 0
// is 1*1 + 2*2 = 5, and output 2 is 0*3 + 100*4 = 400.
TEST(Forwards, GroupsSeeOnlyTheirOwnChannels) {
  TestLayer layer(Blob(2, 4, 1, 1), {1, 2, 3, 4, 0, 1, 0, 1});
  layer.node.m_kernel_h = layer.node.m_kernel_w = 1;
  layer.node.m_group = 2;
  layer.SetWeights({1, 10, 2, 0, 0, 3, 100, 1});
  EXPECT_THAT(layer.Output(ConvolutionForward), ElementsAre(21, 2, 12, 304, 10, 0, 3, 1));
  EXPECT_THAT(layer.Output(DeconvolutionForward), ElementsAre(5, 10, 400, 13, 2, 0, 100, 1));
}

// A convolution of many groups over two images takes its bias, merged batch norm and ReLU band by
// band, where the plain road takes them in a pass afterwards: with an output of one band, whose
// products the two roads form alike, the outputs and the magnitude kept are the same to the bit,
// NaN, zeros of both signs and infinities among the inputs.
TEST(Forwards, ConvolutionStepsInBandsGiveTheBitsOfAPassAfter) {
  const Blob shape(2, 8, 9, 7);
  Vector image = RandomValues(shape.Count(), 1);
  const double planted[] = {NAN, -0.0, 0.0, INFINITY, -INFINITY, 1e300, -1e300};
  // The step of 131 lands on 0, 131, 262, 393, 524, 655 and 786 of 1008 values, with no place used
  // twice. An image holds 504 values, so the NaN, both zeros and +infinity fall in the first
  // image, and -infinity and the two huge values in the second.
  for (size_t k = 0; k < std::size(planted); ++k) image[k * 131 % image.size()] = planted[k];
  // The two flags are all that differs between runs: the random values are drawn from fixed seeds,
  // so a difference in the result can only come from the road taken or from the ReLU.
  const auto run = [&](bool plain, bool rectify) {
    TestLayer layer(shape, image);
    OpNode& node = layer.node;
    node.SetOpType(OpType::kConvolution);
    node.m_kernel_h = node.m_kernel_w = 3;
    node.m_pad_h = node.m_pad_w = 1;
    node.m_group = 4;
    layer.SetOutput(Blob(2, 12, 9, 7));
    // Each of the 12 outputs sees 8 / 4 = 2 input channels under 3 x 3 taps, so there are 12 * 2 *
    // 9 weights.
    layer.SetWeights(RandomValues(12 * 2 * 9, 2), RandomValues(12, 3));
    node.m_bn = {.mean_data = RandomValues(12, 4), .var_data = Vector(12, 0.5), .merged = true};
    if (rectify) node.m_af_type = ActivationType::kReLU;
    layer.context.m_plain_accumulation = plain;
    // An ASSERT macro returns without a value and so cannot stand in a function that returns one;
    // hence the EXPECT here.
    EXPECT_EQ(layer.Run(ConvolutionForward), kOk);
    // The values are copied out because the layer, which owns the output arrays, ends with this
    // call.
    return std::pair(Vector(node.m_output_data[0].begin(), node.m_output_data[0].end()),
                     node.m_output_magnitudes);
  };
  for (const bool rectify : {false, true}) {
    const auto [plain, plain_magnitude] = run(true, rectify);
    const auto [in_bands, bands_magnitude] = run(false, rectify);
    // The sizes must agree before the bytes are compared, since memcmp reads plain.size() values
    // from both arrays.
    ASSERT_EQ(in_bands.size(), plain.size());
    // Bytes are compared rather than values because == holds a NaN unequal to itself and takes
    // -0.0 and 0.0 for equal.
    EXPECT_EQ(std::memcmp(in_bands.data(), plain.data(), plain.size() * sizeof(double)), 0);
    EXPECT_EQ(bands_magnitude, plain_magnitude);
    // Makes sure that the planted NaN still reaches the output, also through the ReLU; without one
    // there, the comparison above would say nothing about NaN.
    EXPECT_THAT(plain, Contains(IsNan()));
  }
}

// Tap t of input i lands at column 2 * i + 3 * t - 1, of stride, dilation and pad. Input 0 has its
// first tap at -1, which is cut off, and its second at 2, giving 10. Input 1 puts 2 at column 1
// and 20 at column 4. Input 2 puts 3 at column 3 and its second tap at 6, beyond the width of 2 *
// 2 + 3 + 1 - 2 = 6.
TEST(Forwards, DeconvolutionSpreadsDilatedTaps) {
  TestLayer layer(Blob(1, 1, 1, 3), {1, 2, 3});
  layer.node.m_kernel_h = layer.node.m_pad_w = 1;
  layer.node.m_kernel_w = layer.node.m_stride_w = 2;
  layer.node.m_dilation_w = 3;
  layer.SetWeights({1, 10});
  EXPECT_THAT(layer.Output(DeconvolutionForward), ElementsAre(0, 2, 10, 3, 20, 0));
}

// Output channel = offset in the block * input channels + input channel. Channels 0 and 1 are
// therefore offset (0, 0) of both inputs, 0, 2 and 8, 10; channel 2 is offset (0, 1) of input
// channel 0, the values 1, 3; channel 4 is offset (1, 0), the values 4, 6. The 8 outputs are 2
// channels times a block of 2 x 2.
TEST(Forwards, PassThroughPutsBlockOffsetsBeforeChannels) {
  Vector input(size_t{2} * 2 * 4);
  std::iota(input.begin(), input.end(), 0);
  TestLayer layer(Blob(1, 2, 2, 4), input);
  layer.node.m_pass_through = {.num_output = 8, .block_height = 2, .block_width = 2};
  EXPECT_THAT(layer.Output(PassThroughForward),
              ElementsAre(0, 2, 8, 10, 1, 3, 9, 11, 4, 6, 12, 14, 5, 7, 13, 15));
}

// Axis -2 of four is the height, so height and width are folded together and one value is left for
// each channel. The coefficient of 2 multiplies the result: for 1, -2, 3 the sum 2 becomes 4, the
// absolute sum 6 becomes 12, the squares' sum 14 becomes 28 and the mean 2/3 becomes 4/3.
TEST(Forwards, ReductionFoldsTheTrailingAxes) {
  using enum ReductionOperation;
  const std::pair<ReductionOperation, Vector> cases[] = {
      {kSum, {4, 30}}, {kAsum, {12, 30}}, {kSumSq, {28, 154}}, {kMean, {4.0 / 3, 10}}};
  for (const auto& [operation, expected] : cases) {
    TestLayer layer(Blob(1, 2, 1, 3), {1, -2, 3, 4, 5, 6});
    layer.SetOutput(Blob(1, 2));
    layer.node.m_reduction = {.operation = operation, .axis = -2, .coeff = 2};
    EXPECT_THAT(layer.Output(ReductionForward), IsNear(expected));
  }
}

TEST(Forwards, PointwiseLayersFollowTheirDefinitions) {
  TestLayer layer(Blob(1, 3), {-0.25, 0.5, 1000});
  OpNode& node = layer.node;
  node.m_threshold.threshold = 0.5;
  // A value equal to the threshold counts as below it: 0.5 gives 0.
  EXPECT_THAT(layer.Output(ThresholdForward), ElementsAre(0, 0, 1));
  node.m_log = {.base = 2, .scale = 2, .shift = 1};
  EXPECT_THAT(layer.Output(LogForward), IsNear({-1, 1, std::log2(2001)}));
  // exp(1000) is more than a double can hold, so a plain quotient of exponentials would be
  // infinity over infinity, which is NaN. The expected 1 for the last value requires a form that
  // avoids this.
  EXPECT_THAT(layer.Output(SoftmaxForward), IsNear({0, 0, 1}));
  node.m_elu.alpha = 2;
  EXPECT_THAT(layer.Output(EluForward), IsNear({2 * std::expm1(-0.25), 0.5, 1000}));
  // The expected values are exact: a scale of 1e-7 has to count as 0, leaving 3 squared. Were it
  // applied, 1000 would give 3.0001 squared, about 9.0006.
  node.m_power = {.power = 2, .scale = 1e-7, .shift = 3};
  EXPECT_THAT(layer.Output(PowerForward), ElementsAre(9, 9, 9));
  // A power this near 0 has to count as 0 and give exactly 1, where 2000 to the power 1e-7 would
  // be about 1.00000076.
  node.m_power = {.power = 1e-7, .scale = 2};
  EXPECT_THAT(layer.Output(PowerForward), ElementsAre(1, 1, 1));
  // Power, scale and shift all lie within a millionth of 1, 1 and 0, and the layer has to hand the
  // input through unchanged to the bit rather than compute something close to it.
  node.m_power = {.power = 1.0000005, .scale = 0.9999995, .shift = 1e-7};
  EXPECT_THAT(layer.Output(PowerForward), ElementsAre(-0.25, 0.5, 1000));
}

TEST(Forwards, OnePreluSlopeIsSharedAndAReluMergesNothing) {
  TestLayer layer(Blob(1, 3), {-1, 2, -4});
  layer.node.m_relu = {.negative_slope = 0.25, .prelu_slopes = {0.5}};
  layer.node.m_af_type = ActivationType::kAbs;
  EXPECT_THAT(layer.Output(PreluForward), ElementsAre(0.5, 2, 2));
  EXPECT_THAT(layer.Output(ReluForward), ElementsAre(-0.25, 2, -1));
}

// With alpha / size = 1 the bases are 2 plus the squares in the window: 2 + 1 + 4 = 7, 2 + 1 + 4 +
// 9 = 16 and 2 + 4 + 9 = 15. The second input has a smaller largest base, 2 + 12.25 = 14.25, but a
// larger largest value, 3.5 against 3, so that one run shows one delta held and the other raised.
TEST(Forwards, LrnDeltasOnlyGrow) {
  TestLayer layer(Blob(1, 3, 1, 1), {1, 2, 3});
  layer.node.m_lrn = {.local_size = 3, .alpha = 3, .beta = 1, .k = 2};
  EXPECT_THAT(layer.Output(LrnForward), IsNear({1.0 / 7, 2.0 / 16, 3.0 / 15}));
  layer.producers[0].m_output_data[0] = {0, 0, -3.5};
  layer.Output(LrnForward);
  // A doubling is worth 128 steps: log2(16) is 4, hence 4 * 128, and log2(3.5) is about 1.807,
  // which times 128 is 231.3 and is kept as 231 below.
  EXPECT_EQ(layer.node.m_lrn.scale_delta, 4 * 128 - 1407);  // 16, of the first input
  EXPECT_EQ(layer.node.m_lrn.input_delta, 231 - 1407);      // 3.5, of the second
}

// A sum takes its merged ReLU, of two inputs in the same pass and of three after it, and keeps for
// its readers the largest magnitude of what it leaves, the zeros beyond the inputs' count included.
TEST(Forwards, EltwiseSumRectifiesAndMeasuresItsOutput) {
  const Blob shape(1, 2, 3, 4);
  for (const size_t count : {2, 3}) {
    for (const Vector& coeffs : {Vector{}, Vector{0.5, -2, 1.5}}) {
      for (const double slope : {0.0, 0.25}) {
        SCOPED_TRACE(testing::Message()
                     << count << " inputs, " << coeffs.size() << " coefficients, slope " << slope);
        std::vector<Vector> inputs;
        for (size_t k = 0; k < count; ++k) inputs.push_back(RandomValues(shape.Count(), 30 + k));
        inputs[0][5] = 3;   // the largest, kept by the ReLU
        inputs[1][7] = -4;  // the largest before the ReLU
        TestLayer layer(shape, inputs[0]);
        for (size_t k = 1; k < count; ++k) layer.AddInput(shape, inputs[k]);
        // The output blob counts 30 values against the inputs' 24, so the last 6 have no sums to
        // hold and must be zeros.
        layer.SetOutput(Blob(1, 2, 3, 5));
        // The layer refuses a number of coefficients other than its number of inputs, so only the
        // first `count` of the three are given. With none given, each input counts once.
        if (!coeffs.empty())
          layer.node.m_eltwise.coeffs.assign(coeffs.begin(), coeffs.begin() + count);
        layer.node.m_af_type = ActivationType::kReLU;
        layer.node.m_relu.negative_slope = slope;

        Vector expected(30, 0.0);
        double largest = 0;
        for (size_t i = 0; i < inputs[0].size(); ++i) {
          const auto coeff = [&](size_t k) { return coeffs.empty() ? 1 : coeffs[k]; };
          // The additions stand in a fixed order because floating-point sums depend on it and the
          // result is compared by bits. Adding 0.0 turns a first product of -0.0 into +0.0, as a
          // sum that starts from zero would.
          double sum = (inputs[0][i] * coeff(0) + 0.0) + coeff(1) * inputs[1][i];
          for (size_t k = 2; k < count; ++k) sum += coeff(k) * inputs[k][i];
          // The positive and the negative part are added, so a sum of -2 gives 0 + -2 * 0.25 =
          // -0.5. With slope 0 the negative part becomes -0.0, and 0 + -0.0 is +0.0; returning sum
          // * slope directly would leave a -0.0 that the comparison of bytes tells apart.
          expected[i] = (sum > 0 ? sum : 0) + (sum < 0 ? sum : 0) * slope;
          largest = std::max(largest, std::abs(expected[i]));
        }
        const Vector output = layer.Output(EltwiseForward);
        ASSERT_EQ(output.size(), expected.size());
        EXPECT_EQ(std::memcmp(output.data(), expected.data(), sizeof(double) * 30), 0);
        const std::vector<std::optional<double>>& kept = layer.node.m_output_magnitudes;
        // The two assertions end the test before `front()` of an empty vector or the value of an
        // empty optional is read.
        ASSERT_FALSE(kept.empty());
        ASSERT_TRUE(kept.front());
        EXPECT_EQ(*kept.front(), largest);
      }
    }
  }
}

// The two deltas come from the largest base of the power, k + alpha / n * sum(x^2) over the window
// of each channel, and from the largest input, wherever they lie: in the first channel, where the
// window starts (which alone is the largest only when there is one channel), in a later one, in
// either image. The inputs are small integers, so that the window's sum is exact however it is
// taken, and the largest is planted at each place in turn.
TEST(Forwards, LrnDeltasMeasureEveryChannel) {
  // Four channels put windows at both ends and in the middle; with a single channel the window
  // holds nothing but the channel itself.
  for (const Blob& shape : {Blob(2, 4, 2, 3), Blob(2, 1, 2, 3)}) {
    const int32_t channels = shape.Channels();
    const size_t plane = size_t{2} * 3, image = channels * plane;
    Vector input = RandomValues(shape.Count(), 21);
    // Squares and sums of small integers have no rounding, so a window summed afresh and one slid
    // along the channels come to the same value.
    for (double& value : input) value = std::round(2 * value);
    for (const int32_t size : {3, 5}) {
      for (size_t at = 0; at < input.size(); ++at) {
        SCOPED_TRACE(testing::Message()
                     << channels << " channels, window " << size << ", largest at " << at);
        Vector planted = input;
        // The sign alternates so that the magnitude has to be measured: a negative input must
        // raise the input delta as much as a positive one.
        planted[at] = at % 2 == 0 ? 5 : -5;
        double largest_base = 0, largest_input = 0;
        for (size_t i = 0; i < planted.size(); ++i) {
          // An index splits into image, channel and pixel. With 4 channels of 6 pixels, i = 34
          // lies in the image that starts at 24; 34 % 24 = 10 is channel 1, and 34 % 6 = 4 is its
          // pixel.
          const auto c = static_cast<int32_t>(i % image / plane);
          double sum = 0;
          // The window begins (size - 1) / 2 channels before c and holds `size` channels: c - 1 to
          // c + 1 for 3, c - 2 to c + 2 for 5. Channels outside the image add nothing.
          for (int32_t j = c - (size - 1) / 2; j < c - (size - 1) / 2 + size; ++j) {
            if (j < 0 || j >= channels) continue;
            const double value = planted[i - i % image + j * plane + i % plane];
            sum += value * value;
          }
          largest_base = std::max(largest_base, 2 + sum);
          largest_input = std::max(largest_input, std::abs(planted[i]));
        }
        TestLayer layer(shape, planted);
        // Alpha equals the window size, so alpha / n is exactly 1 and the base is 2 plus the sum,
        // as reckoned above. Any other ratio could bring rounding into the expected value.
        layer.node.m_lrn = {.local_size = size, .alpha = double(size), .beta = 0.75, .k = 2};
        layer.Output(LrnForward);
        int32_t scale_delta = 0, input_delta = 0;
        // The expected deltas come from the same conversion that the codes of this layer use, so
        // that this test checks which magnitudes are measured and not how they are turned into
        // deltas.
        ASSERT_EQ(DeltaOfMagnitude(layer.context, kCodes12, largest_base, scale_delta), kOk);
        ASSERT_EQ(DeltaOfMagnitude(layer.context, kCodes12, largest_input, input_delta), kOk);
        EXPECT_EQ(layer.node.m_lrn.scale_delta, scale_delta) << largest_base;
        EXPECT_EQ(layer.node.m_lrn.input_delta, input_delta) << largest_input;
      }
    }
  }
}

// The squares come in an array that other layers and images have used: the channels beyond either
// end must count as zeros all the same.
TEST(Forwards, LrnWindowReadsNothingLeftInTheScratchArrays) {
  TestLayer layer(Blob(2, 3, 1, 1), {1, 2, 3, 3, 2, 1});
  layer.node.m_lrn = {.local_size = 3, .alpha = 3, .beta = 1, .k = 2};
  // Fills 64 values of scratch array 0 before the layer runs. If one of them were taken for the
  // square of a missing neighbour, the base would be near a million and the output near 0. The
  // second image, the first one reversed, does the same for what the first image leaves behind.
  CnnSet(1e6, layer.context.m_scratch.Get(0, 64));
  EXPECT_THAT(layer.Output(LrnForward),
              IsNear({1.0 / 7, 2.0 / 16, 3.0 / 15, 3.0 / 15, 2.0 / 16, 1.0 / 7}));
}

// LRN as its definition runs it, a step at a time: the image's squares between planes of zeros,
// the first channel's window summed in order, then each channel's from the one before, the
// entering square added before the leaving one is taken off, and the input times the power. Gives
// the output and the largest base and input that are not NaN.
struct LrnByDefinition {
  // Runs the whole definition on construction; the results are then read from the fields. It needs
  // a shape whose count is the size of `input` and a window of at least 1.
  LrnByDefinition(const Blob& shape, const Vector& input, const LrnParams& params) {
    const size_t plane = size_t(shape.Height()) * shape.Width(), channels = shape.Channels();
    const size_t image = channels * plane, window = params.local_size;
    // Planes of zeros before channel 0. An even window reaches one channel further forward than
    // back: size 4 gives 1 behind and 2 ahead.
    const size_t ahead = (window - 1) / 2;
    const double factor = params.alpha / params.local_size;
    output.resize(input.size());
    for (size_t n = 0; n < size_t(shape.Num()); ++n) {
      const double* in = &input[n * image];
      // Channel c lies at plane ahead + c, so the window of channel c is planes c to c + window -
      // 1. The last one read is channels + window - 2, inside the array, and a window wider than
      // all the channels needs no special case. The test on k makes a -0.0 start as +0.0.
      Vector padded((channels + window) * plane, 0.0), scale(image, params.k == 0 ? 0 : params.k);
      for (size_t i = 0; i < image; ++i) padded[ahead * plane + i] = in[i] * in[i];
      for (size_t j = 0; j < window; ++j) {
        for (size_t i = 0; i < plane; ++i) scale[i] += factor * padded[j * plane + i];
      }
      // Each window is made from its neighbour's instead of being summed afresh, since the
      // rounding left by earlier steps is part of the bits to be matched. For a window of 3,
      // channel 1 takes in plane 3 and drops plane 0, which leaves planes 1 to 3.
      for (size_t c = 1; c < channels; ++c) {
        for (size_t i = 0; i < plane; ++i) {
          double& value = scale[c * plane + i];
          value = scale[(c - 1) * plane + i];
          value += factor * padded[(c + window - 1) * plane + i];
          value += -factor * padded[(c - 1) * plane + i];
        }
      }
      for (size_t i = 0; i < image; ++i) {
        output[n * image + i] = std::pow(scale[i], -params.beta) * in[i];
        // A comparison with NaN is false, so a NaN base or input leaves the maximum as it was,
        // while an infinity replaces it.
        if (std::abs(scale[i]) > largest_base) largest_base = std::abs(scale[i]);
        if (std::abs(in[i]) > largest_input) largest_input = std::abs(in[i]);
      }
    }
  }

  Vector output;
  double largest_base = 0, largest_input = 0;
};

// The window over planes of every level's kernels keeps the bits of the definition: at both ends of
// the channels, on local sizes odd and even (the import takes 3, 5 and 7 alone) and reaching beyond
// all the channels, over two images and planes whose length leaves a tail after the vectors. The
// first channels are zeros, so that on k = 1 the base is 1; the largest input lies in the tail of
// the last plane. Then, each in its own pixel, zeros of both signs, a NaN, an infinity, a square
// that overflows and denormals.
TEST(Forwards, LrnKeepsTheBitsOfItsDefinition) {
  // The NaN has its sign bit set and a payload in its low bits, so that the comparison of bytes
  // also sees a NaN replaced by another one. 1e200 is finite but its square is infinite; 5e-324
  // and -2^-1030 are denormals, whose squares are 0.
  const double specials[] = {-0.0,      std::bit_cast<double>(uint64_t{0xFFF8'0000'0000'00A5}),
                             -INFINITY, 1e200,
                             5e-324,    -0x1p-1030,
                             4.0};
  const RestoresHighestCpuLevel restores;
  for (const int32_t channels : {1, 2, 5, 9}) {
    for (const bool with_specials : {false, true}) {
      const Blob shape(2, channels, 5, 7);
      const size_t plane = 35, image = channels * plane;
      Vector input = RandomValues(shape.Count(), 23);
      for (double& value : input) value *= 3;
      // Zeroes up to three leading channels of the first image, hence all of it when there are
      // only 1 or 2 channels.
      std::fill_n(input.begin(), std::min<size_t>(3, channels) * plane, 0.0);
      input[2 * image - 1] = -5.5;
      // The special values go into the last channel of the second image, at pixels 1, 4, 7 up to
      // 19. None shares a pixel with another, and none overwrites the -5.5 at pixel 34. In the
      // last channel they enter windows but do not leave one, so no infinity is subtracted from
      // itself.
      for (size_t k = 0; with_specials && k < std::size(specials); ++k)
        input[image + (channels - 1) * plane + 3 * k + 1] = specials[k];
      for (const int32_t size : {1, 3, 4, 5, 7}) {
        for (const auto& [beta, k] : {std::pair{0.75, 1.0}, {0.75, 2.0}, {0.6, 1.0}}) {
          const LrnParams params{.local_size = size, .alpha = 1.5, .beta = beta, .k = k};
          // The definition does not depend on the processor level, so it is run once and held
          // against each level.
          const LrnByDefinition expected(shape, input, params);
          int32_t scale_delta = 0, input_delta = 0;
          TestLayer layer(shape, input);
          ASSERT_EQ(DeltaOfMagnitude(layer.context, kCodes12, expected.largest_base, scale_delta),
                    kOk);
          ASSERT_EQ(DeltaOfMagnitude(layer.context, kCodes12, expected.largest_input, input_delta),
                    kOk);
          for (const CpuLevel level : LevelsOfThisProcessor()) {
            SCOPED_TRACE(testing::Message()
                         << channels << " channels, specials " << with_specials << ", size " << size
                         << ", beta " << beta << ", k " << k << ", level " << int(level));
            UseCpuLevel(level);
            // A new layer for each level: the deltas of a layer only grow, so one kept from an
            // earlier level would hide a level that measures too little.
            TestLayer run(shape, input);
            run.node.m_lrn = params;
            const Vector output = run.Output(LrnForward);
            ASSERT_EQ(output.size(), expected.output.size());
            EXPECT_EQ(
                std::memcmp(output.data(), expected.output.data(), output.size() * sizeof(double)),
                0);
            EXPECT_EQ(run.node.m_lrn.scale_delta, scale_delta);
            EXPECT_EQ(run.node.m_lrn.input_delta, input_delta);
          }
        }
      }
    }
  }
}

// Without a second input the 2 x 3 map is enlarged to 4 x 6 by repeating each value twice along
// the row and each row twice. With a mask as second input, each value is put at the position that
// the mask gives, and the other places are zeros.
TEST(Forwards, UpsampleEnlargesOrUnpools) {
  TestLayer enlarged(Blob(1, 1, 2, 3), {1, 2, 3, 4, 5, 6});
  enlarged.SetOutput(Blob(1, 1, 4, 6));
  EXPECT_THAT(enlarged.Output(UpsampleForward),
              ElementsAre(1, 1, 2, 2, 3, 3, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 4, 4, 5, 5, 6, 6));

  const Vector unpooled = {1, 0, 0, 2, 0, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 4};
  // Tries the mask as either input and marks it either by its name or by the type of its producer.
  // The new name is given both to the node's input and to the producer's output, because inputs
  // are matched to outputs by name.
  const auto unpool = [&](bool mask_first, const char* mask_name, OpType mask_type) {
    // A position is cut to a whole number: 15.9 means 15, the last place of the 4 x 4 output.
    const Vector data = {1, 2, 3, 4}, mask = {0, 3, 8, 15.9};
    TestLayer layer(Blob(1, 1, 2, 2), mask_first ? mask : data);
    layer.AddInput(Blob(1, 1, 2, 2), mask_first ? data : mask);
    layer.producers[mask_first ? 0 : 1].SetOpType(mask_type);
    layer.node.m_input_names[mask_first ? 0 : 1] = mask_name;
    layer.producers[mask_first ? 0 : 1].m_output_names = {mask_name};
    layer.SetOutput(Blob(1, 1, 4, 4));
    return layer.Output(UpsampleForward);
  };
  EXPECT_THAT(unpool(false, "pool1_mask", OpType::kPoolingMax), ElementsAreArray(unpooled));
  EXPECT_THAT(unpool(true, "pool1_mask", OpType::kPoolingMax), ElementsAreArray(unpooled));
  EXPECT_THAT(unpool(true, "positions", OpType::kMaxPoolingMask), ElementsAreArray(unpooled));

  TestLayer outside(Blob(1, 1, 2, 2), {1, 2, 3, 4});
  // Here neither name nor type marks a mask, and the second input is taken for it. Position 16 is
  // the first one outside the 16 places of the output.
  outside.AddInput(Blob(1, 1, 2, 2), {0, 3, 8, 16});
  outside.SetOutput(Blob(1, 1, 4, 4));
  EXPECT_EQ(outside.Run(UpsampleForward), Status{0x80022});
  EXPECT_THAT(outside.workspace.Errors(),
              HasSubstr("upsample mask[3] = 16.000000 is invalid, it should be [0, 16)."));

  // Each shape is given as channels, height and width.
  TestLayer unlike(Blob(1, 2, 3, 5), Vector(30));
  // The two shapes differ in each of the three dimensions, so a message that exchanged any two of
  // them would not match.
  unlike.AddInput(Blob(1, 3, 2, 4), Vector(24));
  unlike.SetOutput(Blob(1, 2, 6, 10));
  EXPECT_EQ(unlike.Run(UpsampleForward), Status{0x80022});
  EXPECT_THAT(unlike.workspace.Errors(),
              HasSubstr("layer[layer] bottom[0](2 x 3 x 5) and bottom[1](3 x 2 x 4) data shape "
                        "should be the same."));
}

// Positions count within the plane, row by row, not within the window. The first window holds 5,
// 5, 5, 9 and gives 9 at position 4; the second holds only column 2 and gives 2 at position 5; the
// third would start at column 4 and keeps the start value and position -1.
TEST(Forwards, MaxPoolingGivesPositionsAsASecondOutput) {
  // Equal values: the first in row order wins. The last window lies outside the map.
  TestLayer layer(Blob(1, 1, 2, 3), {5, 5, 1, 5, 9, 2});
  OpNode& node = layer.node;
  node.m_kernel_h = node.m_kernel_w = node.m_stride_h = node.m_stride_w = 2;
  layer.SetOutputs({Blob(1, 1, 1, 3), Blob(1, 1, 1, 3)});
  node.m_output_width = 3;
  ASSERT_EQ(layer.Run(MaxPoolingForward), kOk);
  EXPECT_THAT(node.m_output_data[0], ElementsAre(9, 2, std::numeric_limits<float>::lowest()));
  EXPECT_THAT(node.m_output_data[1], ElementsAre(4, 5, -1));
  // Windows now start at columns -1 and 1. The first covers column 0 alone, where 5 stands at
  // positions 0 and 3 and the earlier one is kept; the second covers columns 1 and 2 and finds 9
  // at position 4.
  node.m_pad_w = 1;  // the pad pulls the windows left, onto the first column
  node.m_output_width = 2;
  ASSERT_EQ(layer.Run(MaxPoolingForward), kOk);
  EXPECT_THAT(node.m_output_data[0], ElementsAre(5, 9));
  EXPECT_THAT(node.m_output_data[1], ElementsAre(0, 4));
}

// A value replaces a window's maximum only when it is greater, which NaN never is: a window keeps
// what it has before a NaN and after it, and one of NaN alone keeps its start.
TEST(Forwards, MaxPoolingPassesOverNaN) {
  constexpr double kStart = std::numeric_limits<float>::lowest();
  const struct {
    Vector window;
    double maximum;
    double position;
  } cases[] = {
      {{1, NAN, 0.5}, 1, 0},
      {{NAN, 0.5, NAN}, 0.5, 1},
      {{NAN, -2, 3}, 3, 2},
      {{NAN, NAN, NAN}, kStart, -1},
  };
  for (const auto& [window, maximum, position] : cases) {
    TestLayer layer(Blob(1, 1, 1, 3), window);
    layer.node.m_kernel_h = 1;
    // One window covers the whole row of three, so the result depends only on the order in which
    // its values are met.
    layer.node.m_kernel_w = layer.node.m_stride_h = layer.node.m_stride_w = 3;
    layer.SetOutputs({Blob(1, 1, 1, 1), Blob(1, 1, 1, 1)});
    ASSERT_EQ(layer.Run(MaxPoolingForward), kOk);
    EXPECT_THAT(layer.node.m_output_data[0], ElementsAre(maximum)) << window[0] << window[1];
    EXPECT_THAT(layer.node.m_output_data[1], ElementsAre(position)) << window[0] << window[1];
  }
}

// A pooling window's kernel, stride and pad along the rows or along the columns.
struct PoolingAxis {
  int32_t kernel, stride, pad;

  // The outputs under ceil rounding, the last window starting inside the picture and pad.
  int32_t Outputs(int32_t size) const {
    // Adding stride - 1 before the division rounds up: size 8 under kernel 3, stride 2 and no pad
    // gives (8 - 3 + 1) / 2 + 1 = 4, and the last window starts at 6 and holds two values. The
    // size with both pads must be at least the kernel; size 1 under kernel 3 and stride 1 would
    // give -1.
    int32_t outputs = (size + 2 * pad - kernel + stride - 1) / stride + 1;
    // (outputs - 1) * stride is the last window's start counted from the edge of the pad. Size 2
    // under kernel 3, stride 3 and pad 1 first gives 2 windows; the second would start at 3, which
    // is size + pad and so just past the picture, and is dropped.
    if (pad > 0 && (outputs - 1) * stride >= size + pad) --outputs;
    return outputs;
  }
};

// Rows set the vertical members and columns the horizontal ones. Both arguments have the same
// type, so the compiler does not notice when they are exchanged.
void SetPoolingWindow(OpNode& node, const PoolingAxis& rows, const PoolingAxis& columns) {
  node.m_kernel_h = rows.kernel;
  node.m_kernel_w = columns.kernel;
  node.m_stride_h = rows.stride;
  node.m_stride_w = columns.stride;
  node.m_pad_h = rows.pad;
  node.m_pad_w = columns.pad;
}

// The maximum of one window and its position, scanned in row order, where a value replaces the
// maximum only when it is greater.
std::pair<double, double> ScanWindow(const OpNode& node, const double* plane, int32_t ph,
                                     int32_t pw) {
  const int32_t height = node.m_input_height, width = node.m_input_width;
  // Negative for a window that begins in the pad. The loops below clip both ends to the picture,
  // so the pad takes no part in the maximum.
  const int32_t top = ph * node.m_stride_h - node.m_pad_h;
  const int32_t left = pw * node.m_stride_w - node.m_pad_w;
  // What is left when no value is greater: the window lies outside the picture, or holds only NaN
  // and values at or below the lowest float, such as -1e300 and -infinity.
  double maximum = std::numeric_limits<float>::lowest(), position = -1;
  for (int32_t h = std::max(top, 0); h < std::min(top + node.m_kernel_h, height); ++h) {
    for (int32_t w = std::max(left, 0); w < std::min(left + node.m_kernel_w, width); ++w) {
      const double value = plane[h * width + w];
      // Written as a negation so that NaN, for which the comparison is false, is skipped. Equal
      // values are skipped as well: of 0.0 followed by -0.0 the first stays, with its sign and its
      // position.
      if (!(value > maximum)) continue;
      maximum = value;
      position = double(h * width + w);
    }
  }
  return {maximum, position};
}

// Takes the window and both map sizes from the node, which must be set up first. The results go
// plane by plane and row by row, in the layout of the layer's output, so the two can be compared
// as a whole.
std::pair<Vector, Vector> ScanWindows(const OpNode& node, const Vector& input) {
  const size_t plane_size = size_t(node.m_input_height) * node.m_input_width;
  Vector maxima, positions;
  for (int32_t plane = 0; plane < node.m_input_num * node.m_input_channel; ++plane) {
    for (int32_t ph = 0; ph < node.m_output_height; ++ph) {
      for (int32_t pw = 0; pw < node.m_output_width; ++pw) {
        const auto [maximum, position] = ScanWindow(node, &input[plane * plane_size], ph, pw);
        maxima.push_back(maximum);
        positions.push_back(position);
      }
    }
  }
  return {maxima, positions};
}

TEST(Forwards, MaxPoolingScansEachWindowInRowOrder) {
  struct Window {
    int32_t kernel_h, kernel_w, stride_h, stride_w, pad_h, pad_w, pooled_h, pooled_w;
  };
  // Maps wide enough for whole vectors of windows, and rows of them at a time, at every level.
  const Window windows[] = {
      {3, 3, 1, 1, 1, 1, 13, 41}, {3, 3, 2, 2, 0, 0, 7, 21},  {2, 3, 3, 3, 1, 1, 5, 14},
      {3, 3, 2, 2, 1, 1, 7, 21},  {1, 1, 1, 1, 0, 0, 13, 41}, {13, 5, 1, 4, 0, 2, 1, 11},
  };
  // Below zero, so that the zeros of either sign are the maxima of many windows.
  Vector input = RandomValues(size_t{2} * 13 * 41, 3);
  for (double& value : input) value = -std::abs(value);
  // Later steps win where indices meet: 28 is a multiple of 7 and also 3 more than a multiple of
  // 5, so it ends as a zero and not as NaN.
  for (size_t i = 0; i < input.size(); i += 7) input[i] = NAN;
  const Vector signs = RandomValues(input.size(), 4);
  for (size_t i = 3; i < input.size(); i += 5) input[i] = std::copysign(0.0, signs[i]);
  for (const Window& window : windows) {
    // The maxima must be the same whether or not a second output asks for their positions.
    for (const bool positions : {false, true}) {
      TestLayer layer(Blob(1, 2, 13, 41), input);
      OpNode& node = layer.node;
      SetPoolingWindow(node, {window.kernel_h, window.stride_h, window.pad_h},
                       {window.kernel_w, window.stride_w, window.pad_w});
      const Blob output(1, 2, window.pooled_h, window.pooled_w);
      if (positions) {
        layer.SetOutputs({output, output});
      } else {
        layer.SetOutput(output);
      }
      ASSERT_EQ(layer.Run(MaxPoolingForward), kOk);
      const auto [maxima, expected_positions] = ScanWindows(node, input);
      const OutputArray& result = node.m_output_data[0];
      ASSERT_EQ(result.size(), maxima.size());
      // Only the bytes show whether a maximum of zero is -0.0 or 0.0, and with it whether the
      // first of two equal zeros was kept.
      EXPECT_EQ(std::memcmp(result.data(), maxima.data(), maxima.size() * sizeof(double)), 0)
          << window.kernel_h << " x " << window.kernel_w << " by " << window.stride_w;
      if (positions) {
        EXPECT_THAT(node.m_output_data[1], ElementsAreArray(expected_positions));
      }
    }
  }
}

// Small planes, whose windows meet the edges in many ways, at every level: every size from 1 to 9
// rows and columns under the kernels, strides and pads of the networks' poolings, and under some
// that differ between rows and columns, over values where ties of zeros of both signs, NaN, the
// start itself and values below it are common.
TEST(Forwards, MaxPoolingOfSmallPlanesScansEachWindowInRowOrder) {
  struct Window {
    PoolingAxis rows, columns;
  };
  const Window windows[] = {
      {{3, 1, 1}, {3, 1, 1}}, {{3, 2, 0}, {3, 2, 0}}, {{3, 2, 1}, {3, 2, 1}},
      {{2, 2, 0}, {2, 2, 0}}, {{2, 1, 0}, {2, 1, 0}}, {{2, 1, 1}, {2, 1, 1}},
      {{3, 1, 0}, {3, 1, 0}}, {{5, 1, 2}, {5, 1, 2}}, {{1, 1, 0}, {1, 1, 0}},
      {{3, 3, 1}, {3, 3, 1}}, {{3, 1, 1}, {2, 1, 0}}, {{2, 1, 0}, {5, 1, 2}},
      {{5, 1, 1}, {3, 1, 2}}, {{1, 1, 0}, {3, 1, 1}}, {{3, 1, 1}, {3, 2, 1}},
  };
  constexpr double kStart = std::numeric_limits<float>::lowest();
  // Zeros of both signs are four of the eleven entries, so that ties between them are frequent.
  // The start value is no greater than itself, and -infinity and -1e300 lie below it: a window of
  // these alone keeps the start.
  const double kinds[] = {-0.0, 0.0, -1, 1, NAN, kStart, -INFINITY, -1e300, 0.5, -0.0, 0.0};
  RestoresHighestCpuLevel restores;
  for (const CpuLevel level : LevelsOfThisProcessor()) {
    UseCpuLevel(level);
    for (const auto& [rows, columns] : windows) {
      for (int32_t height = 1; height <= 9; ++height) {
        for (int32_t width = 1; width <= 9; ++width) {
          // A kernel larger than the picture with its pads has no window that fits, and `Outputs`
          // needs one that does.
          if (height + 2 * rows.pad < rows.kernel || width + 2 * columns.pad < columns.kernel)
            continue;
          const Blob shape(1, 3, height, width);
          // Widths stay below 10, so height * 10 + width is a seed of its own for each size.
          const Vector draws = RandomValues(size_t(shape.Count()), height * 10 + width);
          Vector input;
          for (const double draw : draws) {
            // Turns a draw into one of the kinds: 0.3456 becomes 345, and 345 % 11 = 4 picks the
            // NaN.
            input.push_back(kinds[size_t(std::abs(draw) * 1000) % std::size(kinds)]);
          }
          TestLayer layer(shape, input);
          OpNode& node = layer.node;
          SetPoolingWindow(node, rows, columns);
          layer.SetOutput(Blob(1, 3, rows.Outputs(height), columns.Outputs(width)));
          ASSERT_EQ(layer.Run(MaxPoolingForward), kOk);
          const Vector maxima = ScanWindows(node, input).first;
          const OutputArray& result = node.m_output_data[0];
          ASSERT_EQ(result.size(), maxima.size());
          EXPECT_EQ(std::memcmp(result.data(), maxima.data(), maxima.size() * sizeof(double)), 0)
              << "level " << int(level) << ", " << rows.kernel << " x " << columns.kernel << " by "
              << rows.stride << ", " << columns.stride << " pad " << rows.pad << ", " << columns.pad
              << " over " << height << " x " << width;
        }
      }
    }
  }
}

TEST(Forwards, NormalisationsLowerThePreScaleOfLargeSums) {
  // In either order of the sums.
  for (const bool plain : {false, true}) {
    SCOPED_TRACE(plain);
    TestLayer normalize(Blob(1, 1, 1, 2), {1024, -1024});
    normalize.context.m_plain_accumulation = plain;
    // Without across_spatial the norm of a pixel is taken over its channels, here only one: 1024 /
    // 1024 = 1, times the scale 3. The sum of squares is 2^20, and (2^31 - 1) / 4096 divided by it
    // is the pre-scale expected below, just under one half.
    normalize.node.m_norm = {.across_spatial = false, .scale = {3}};
    EXPECT_THAT(normalize.Output(NormalizeForward), IsNear({3, -3}));
    EXPECT_DOUBLE_EQ(normalize.node.m_norm.sqrt_a, (0x1p31 - 1) / 0x1p32);
    // The same input asks again for just under 0.5, and the lower value already stored has to
    // stay.
    normalize.node.m_norm.sqrt_a = 0.25;
    normalize.Output(NormalizeForward);
    EXPECT_EQ(normalize.node.m_norm.sqrt_a, 0.25);  // only ever lowered
    // A sum of squares of 2^42 would need 2^-23, which is 0 with 12 fraction bits.
    normalize.producers[0].m_output_data[0] = {0x1p21, 0x1p21};
    normalize.Output(NormalizeForward);
    EXPECT_EQ(normalize.node.m_norm.sqrt_a, 0x1p-12);

    // The deviation is 1 and the mean 1; eps is added to the deviation.
    TestLayer mvn(Blob(1, 2, 1, 2), {0, 2, 3, 3});
    mvn.context.m_plain_accumulation = plain;
    mvn.node.m_mvn.eps = 0;
    // Each channel is normalised by itself: 3 and 5 have mean 4 and deviation 1, so they give the
    // same pair as 0 and 2. These sums are small, and the pre-scale stays at 1.
    mvn.producers[0].m_output_data[0] = {0, 2, 3, 5};
    mvn.node.m_mvn.eps = 0.5;
    EXPECT_THAT(mvn.Output(MvnForward), IsNear({-1 / 1.5, 1 / 1.5, -1 / 1.5, 1 / 1.5}));
    EXPECT_EQ(mvn.node.m_norm.sqrt_a, 1);
    mvn.producers[0].m_output_data[0] = {0, 0x1p20, 0, 0};
    // Only the mean is taken off now: 0 and 2^20 become -2^19 and 2^19.
    mvn.node.m_mvn.normalize_variance = false;
    EXPECT_THAT(mvn.Output(MvnForward), IsNear({-0x1p19, 0x1p19, 0, 0}));
    const double limit = (0x1p31 - 1) / 4096;
    // The pre-scale has to suit both the sum of squares, 2^40, through a square root, and the
    // plain sum, 2^20. The limit is about 2^19, so the two bounds are about 2^-10.5 and 2^-1; the
    // smaller one holds and lies above the floor of 2^-12.
    EXPECT_DOUBLE_EQ(
        mvn.node.m_norm.sqrt_a,
        std::max(0x1p-12, std::min(std::sqrt(limit / (0.5 + 0x1p40)), limit / (0.5 + 0x1p20))));
  }
}

// The absolute value merged into this node is ignored by split and concat, which copy the negative
// values as they are, and applied by reshape, which gives 1, 2, 3.
TEST(Forwards, CopiesApplyNoActivationOrTransposeNothing) {
  TestLayer split(Blob(1, 3), {-1, 2, -3});
  split.node.m_af_type = ActivationType::kAbs;
  split.SetOutputs({Blob(1, 3), Blob(1, 3), Blob(1, 3)});
  ASSERT_EQ(split.Run(SplitForward), kOk);
  EXPECT_THAT(split.node.m_output_data, Each(ElementsAre(-1, 2, -3)));
  split.SetOutput(Blob(1, 3));
  EXPECT_THAT(split.Output(ConcatForward), ElementsAre(-1, 2, -3));
  EXPECT_THAT(split.Output(ReshapeForward), ElementsAre(1, 2, 3));

  Vector input(6);
  std::iota(input.begin(), input.end(), 0);
  TestLayer permute(Blob(1, 2, 1, 3), input);
  permute.SetOutput(Blob(1, 3, 2, 1));
  // With `inserted` set the data pass through in their old order, although the order given is not
  // the identity. Once it is cleared, width becomes the outermost axis after the image, and the
  // two channels alternate: 0, 3, then 1, 4, then 2, 5.
  permute.node.m_permute = {.order = {0, 3, 1, 2}, .inserted = true};
  EXPECT_THAT(permute.Output(PermuteForward), ElementsAreArray(input));
  permute.node.m_permute.inserted = false;
  EXPECT_THAT(permute.Output(PermuteForward), ElementsAre(0, 3, 1, 4, 2, 5));
}

// A product of one input has nothing to multiply and gives the input back. The slice writes its
// axis back into the node: -3 of four dimensions becomes 1, the channels, which are then shared
// out as 1 and 2 by the output blobs.
TEST(Forwards, OneInputOfAProductIsCopiedAndASliceAxisIsStoredResolved) {
  TestLayer product(Blob(1, 3), {-1, 2, -3});
  product.node.m_eltwise.operation = EltwiseOperation::kProd;
  EXPECT_THAT(product.Output(EltwiseForward), ElementsAre(-1, 2, -3));

  TestLayer slice(Blob(1, 3, 1, 1), {1, 2, 3});
  slice.SetOutputs({Blob(1, 1, 1, 1), Blob(1, 2, 1, 1)});
  slice.node.m_slice.axis = -3;
  ASSERT_EQ(slice.Run(SliceForward), kOk);
  EXPECT_EQ(slice.node.m_slice.axis, 1);
  EXPECT_THAT(slice.node.m_output_data, ElementsAre(ElementsAre(1), ElementsAre(2, 3)));
}

// Output arrays are handed on from node to node without being cleared, so a forward must write
// every value of its outputs, or fill them first with what it adds to. Each output here starts as
// an array of NaN and again as one of sevens, and the two runs must give the same values.
struct Overwrite {
  const char* name;
  ForwardFunction forward;
  // A plain function pointer, so a set-up cannot capture anything; all it needs has to come
  // through the layer.
  void (*set_up)(TestLayer& layer);
};

// Variadic because the bodies hold commas inside braces, which the preprocessor would take for
// separate arguments. The attribute serves the cases with an empty body. The macro adds the last
// semicolon itself.
#define SET_UP(...) []([[maybe_unused]] TestLayer& layer) { __VA_ARGS__; }

// A 4 x 6 map under this window gives 3 x 4 outputs, the shape that both pooling cases below set.
void SetPoolingWindow(OpNode& node) {
  node.m_kernel_h = node.m_kernel_w = 3;
  node.m_stride_h = node.m_stride_w = 2;
  node.m_pad_h = node.m_pad_w = 1;
}

// A 3 x 3 kernel with a pad of 1 keeps the map's size. The weights for each output are the input
// channels of its group times 9: 36 for all four channels, 18 for two groups, 9 for a channel by
// itself.
void SetConvolutionWindow(TestLayer& layer, int32_t outputs, int64_t weights_per_output) {
  OpNode& node = layer.node;
  node.m_kernel_h = node.m_kernel_w = 3;
  node.m_pad_h = node.m_pad_w = 1;
  const Vector weights = RandomValues(outputs * weights_per_output, 4);
  layer.SetWeights(weights, RandomValues(outputs, 5));
}

// Two tests walk this table, and both start from one input of 1 x 4 x 4 x 6, so a set-up states
// only what its layer needs beyond that. A new case must not give NaN from its own inputs, because
// NaN in an output is taken for a value that was not written. The concat short of the whole has 4
// + 2 channels for an output of 7, whose last channel must still be filled.
const Overwrite kOverwrites[] = {
    {"max pooling and its positions", MaxPoolingForward,
     SET_UP(SetPoolingWindow(layer.node); layer.SetOutputs({Blob(1, 4, 3, 4), Blob(1, 4, 3, 4)}))},
    {"average pooling", AveragePoolingForward,
     SET_UP(SetPoolingWindow(layer.node); layer.SetOutput(Blob(1, 4, 3, 4)))},
    {"concat", ConcatForward,
     SET_UP(layer.AddInput(Blob(1, 2, 4, 6), RandomValues(48, 2));
            layer.SetOutput(Blob(1, 6, 4, 6)))},
    {"concat of parts short of the whole", ConcatForward,
     SET_UP(layer.AddInput(Blob(1, 2, 4, 6), RandomValues(48, 2));
            layer.SetOutput(Blob(1, 7, 4, 6)))},
    {"slice", SliceForward,
     SET_UP(layer.SetOutputs({Blob(1, 1, 4, 6), Blob(1, 3, 4, 6)}); layer.node.m_slice.axis = 1)},
    {"split", SplitForward, SET_UP(layer.SetOutputs({Blob(1, 4, 4, 6), Blob(1, 4, 4, 6)}))},
    {"flatten", FlattenForward, SET_UP(layer.SetOutput(Blob(1, 96)))},
    {"permute", PermuteForward,
     SET_UP(layer.SetOutput(Blob(1, 4, 6, 4)); layer.node.m_permute.order = {0, 2, 3, 1})},
    {"eltwise sum", EltwiseForward,
     SET_UP(layer.AddInput(Blob(1, 4, 4, 6), RandomValues(96, 2));
            layer.node.m_eltwise.coeffs = {2, -1})},
    {"eltwise maximum", EltwiseForward,
     SET_UP(layer.AddInput(Blob(1, 4, 4, 6), RandomValues(96, 2));
            layer.node.m_eltwise.operation = EltwiseOperation::kMax)},
    {"inner product", InnerProductForward,
     SET_UP(layer.SetOutput(Blob(1, 5));
            layer.SetWeights(RandomValues(size_t{5} * 96, 3), RandomValues(5, 4)))},
    {"batch norm", BatchNormForward,
     SET_UP(layer.node.m_bn.mean_data = RandomValues(4, 3);
            layer.node.m_bn.var_data.assign(4, 0.5))},
    {"lrn", LrnForward, SET_UP(layer.node.m_lrn = {.local_size = 3, .alpha = 2, .k = 2})},
    {"softmax", SoftmaxForward, SET_UP()},
    {"relu", ReluForward, SET_UP(layer.node.m_relu.negative_slope = 0.25)},
    {"prelu", PreluForward, SET_UP(layer.node.m_relu.prelu_slopes = {0.5, 0.25, 2, 0})},
    {"sigmoid", SigmoidForward, SET_UP()},
    {"elu", EluForward, SET_UP(layer.node.m_elu.alpha = 2)},
    {"threshold", ThresholdForward, SET_UP()},
    {"exp", ExpForward, SET_UP(layer.node.m_exp = {.base = 2, .scale = 3, .shift = 1})},
    {"log", LogForward, SET_UP(layer.node.m_log = {.base = 2, .scale = 1, .shift = 2})},
    {"power", PowerForward, SET_UP(layer.node.m_power = {.power = 3, .scale = 2, .shift = 1})},
    {"convolution", ConvolutionForward,
     SET_UP(SetConvolutionWindow(layer, 3, int64_t{4} * 9); layer.SetOutput(Blob(1, 3, 4, 6)))},
    // Two groups of one output channel each, and a third channel that only its bias reaches.
    {"convolution with a channel beyond its groups", ConvolutionForward,
     SET_UP(SetConvolutionWindow(layer, 3, int64_t{2} * 9); layer.node.m_group = 2;
            layer.SetOutput(Blob(1, 3, 4, 6)))},
    {"deconvolution", DeconvolutionForward,
     SET_UP(SetConvolutionWindow(layer, 3, int64_t{4} * 9); layer.SetOutput(Blob(1, 3, 4, 6)))},
    {"depthwise convolution", DepthwiseConvForward,
     SET_UP(SetConvolutionWindow(layer, 4, 9); layer.node.m_weight_count = 4 * 9)},
};

std::vector<Vector> OutputsOver(const Overwrite& overwrite, double stale) {
  TestLayer layer(Blob(1, 4, 4, 6), RandomValues(96, 1));
  overwrite.set_up(layer);
  OpNode& node = layer.node;
  // Runs after the set-up, which decides the number and the shapes of the outputs. The arrays get
  // their full size here, so a value that the forward skips keeps the stale one.
  for (size_t k = 0; k < node.m_output_data.size(); ++k)
    node.m_output_data[k].assign(node.m_output_blobs[k].Count(), stale);
  // This function returns a value, so a failure can only be noted and not end it; the name tells
  // which case it was.
  EXPECT_EQ(layer.Run(overwrite.forward), kOk) << overwrite.name;
  std::vector<Vector> outputs;
  outputs.reserve(node.m_output_data.size());
  for (const OutputArray& output : node.m_output_data)
    outputs.emplace_back(output.begin(), output.end());
  return outputs;
}

TEST(Forwards, WriteEveryValueOfTheirOutputs) {
  for (const Overwrite& overwrite : kOverwrites) {
    const std::vector<Vector> over_nan = OutputsOver(overwrite, NAN);
    // Also what makes the next comparison meaningful, since a NaN would be unequal even to the
    // same NaN.
    EXPECT_THAT(over_nan, Each(Each(Not(IsNan())))) << overwrite.name;
    // A stale NaN can vanish in a comparison: a maximum that starts from what the array held and
    // takes the other value whenever the test fails would drop NaN but keep a 7. The second run
    // catches that.
    EXPECT_EQ(over_nan, OutputsOver(overwrite, 7)) << overwrite.name;
  }
}

// A forward reads its input's values only when the producer has left as many as the input's shape
// counts: one value short, it fails before it reads past the end.
TEST(Forwards, RefuseAnInputShortOfItsShape) {
  for (const Overwrite& overwrite : kOverwrites) {
    // The first input has 95 values where its shape counts 96; the inputs that a set-up adds are
    // complete.
    TestLayer layer(Blob(1, 4, 4, 6), RandomValues(95, 1));
    overwrite.set_up(layer);
    // The error codes differ from layer to layer, so any status other than success will do.
    EXPECT_NE(layer.Run(overwrite.forward), kOk) << overwrite.name;
  }
}

TEST(InputEdges, FindsOutputsByNameWhereTheLinksDoNotLead) {
  TestLayer layer(Blob(1, 1), {1});
  layer.AddInput(Blob(1, 2), {2, 3});
  // Only the node's names change places; its links still lead to the producers in the old order.
  // An edge has to follow the name: edge 0 gets the second producer's 2, 3, and edge 1 leads to
  // the first producer.
  std::swap(layer.node.m_input_names[0], layer.node.m_input_names[1]);
  std::vector<Edge> edges;
  ASSERT_EQ(InputEdges(layer.node, edges), kOk);
  // Ends the test before the edges are indexed if there are fewer than two.
  ASSERT_EQ(edges.size(), 2u);
  EXPECT_THAT(edges[0].data, ElementsAre(2, 3));
  EXPECT_EQ(edges[1].node, &layer.producers[0]);
}

struct Refusal {
  ForwardFunction forward;
  // Changes a layer that is otherwise set up, through the node under test or the producer of its
  // input.
  void (*spoil)(OpNode& node, OpNode& producer);
  int32_t code;
  const char* message;
};

#define SPOIL(...) \
  []([[maybe_unused]] OpNode& node, [[maybe_unused]] OpNode& producer) { __VA_ARGS__; }

// Each case spoils the layer that the test below builds; an empty SPOIL() means that this layer
// already does not suit the forward, such as PReLU without slopes. A forward reports the first
// check that fails, so a case must still pass those before its own: the kernel of height 6 comes
// with 2 * 2 * 6 = 24 weights, so that it is the height of 4 that is refused and not the weight
// count.
const Refusal kRefusals[] = {
    {AbsForward, SPOIL(node.m_prev_nodes.push_back(&producer)), 0x80015,
     "layer layer blob num out of range. inNum: 2, inMin: 1, inMax: 1, outNum: 1"},
    {AbsForward, SPOIL(node.m_input_names = {"other"}), 0x80015, "number of edges[0] expected"},
    {AbsForward, SPOIL(producer.m_output_names.emplace_back("more")), 0x80015,
     "Layer [input0] output shape[1], output data[1] and output names[2] not match."},
    {AbsForward, SPOIL(producer.m_output_data[0].clear()), 0x8F001, "input null point error!"},
    {AbsForward, SPOIL(producer.m_output_data[0].pop_back()), 0x80013, "sizes mismatch"},
    {AbsForward, SPOIL(node.m_output_blobs = {Blob(1, 0)}), 2, "Alloc failure:_size <= 0."},
    {AbsForward, SPOIL(node.m_af_type = ActivationType{6}), 0x80020, "Unrecognized activation"},
    {AbsForward, SPOIL(node.m_af_type = ActivationType::kPReLU; node.m_relu.prelu_slopes.resize(3)),
     0x80029, "Prelu parameter size[3] not equal channels[2]"},
    {PreluForward, SPOIL(), 0x80029, "Prelu parameter size[0]"},
    {CreluForward, SPOIL(), 0x80064, ""},
    {TanhForward, SPOIL(producer.SetOpType(OpType::kProposal)), 0x80026, "before relu layer"},
    {BatchNormForward, SPOIL(producer.SetOpType(OpType::kMatMul)), 0x8000D, "before batch norm"},
    {LrnForward, SPOIL(producer.SetOpType(OpType::kInnerProduct)), 0x80026, "before lrn layer"},
    {LrnForward, SPOIL(node.m_input_width = 3), 0x80013, "LRN layer expects"},
    {ExpForward, SPOIL(node.m_exp.base = -2), 0x80017, "strictly positive.!"},
    {ExpForward, SPOIL(node.m_exp.base = NAN), 0x80027,
     "Error(0x80027): layer(layer): NaN result: log(nan)!"},
    {LogForward, SPOIL(node.m_log.base = 1), 0x80028,
     "Inf result: 1/log(base) = 1/log(1.000000) = inf"},
    {ReductionForward, SPOIL(), 0x80013, "Size of expected output tensor"},
    {ReductionForward,
     SPOIL(node.m_output_blobs = {Blob(1, 1)}; producer.m_output_data[0].pop_back()), 0x80013,
     "Input and output sizes mismatch."},
    {ReductionForward, SPOIL(node.m_output_blobs = {Blob(1, 1)}; producer.m_output_data[0].clear()),
     0x8F001, "input null point error!"},
    {PassThroughForward, SPOIL(node.m_pass_through = {8, 3, 1}), 0x80025,
     "num_output(8) in pass through layer check fail, expect(6)."},
    {PassThroughForward, SPOIL(node.m_pass_through = {6, 3, 1}), 0x80025,
     "block_height(3) should be divided by input_height(4)."},
    {PassThroughForward, SPOIL(node.m_pass_through = {0, 1, 0}), 0x80025, "block_width(0)  should"},
    {ScaleForward, SPOIL(), 0x80001, "Object scaleShape cannot be NULL"},
    {ScaleForward, SPOIL(node.m_scale.blob = Blob(2, 3)), 0x8000E, "dimension mismatch"},
    {ScaleForward, SPOIL(node.m_scale.blob = Blob(2, 4); node.m_scale.axis = -5), 0x8000E,
     "extends past"},
    {BiasForward, SPOIL(node.m_bias = {1, 4, Blob(2, 4)}), 0x80003, "larger than axis + num_axes"},
    {BiasForward, SPOIL(node.m_bias = {1, -2, Blob(2, 4)}), 0x80003, "num_axes is less than -1!"},
    {ConvolutionForward, SPOIL(producer.SetOpType(OpType::kSPPPooling)), 0x80026, "before conv"},
    {ConvolutionForward, SPOIL(node.m_weight_count = 5), 0x80007,
     "layer name: [layer]. error: conv layer weight parameter size error!"},
    {ConvolutionForward, SPOIL(node.m_stride_w = 0), 0x80006, "data length is negative"},
    {ConvolutionForward, SPOIL(node.m_kernel_h = 6; node.m_weight_count = 24), 0x80006,
     "data length is negative"},
    {ConvolutionForward, SPOIL(node.m_pad_h = node.m_pad_w = 20000), 0x80006, "than INT_MAX"},
    // Fewer input channels than groups leave each group none.
    {ConvolutionForward, SPOIL(node.m_group = node.m_output_channel = 3; node.m_weight_count = 2),
     0x80006, "data length is negative"},
    {ConvolutionForward, SPOIL(node.m_has_bias = true), 0x80006, "conv layer bias parameter"},
    {DeconvolutionForward, SPOIL(node.m_has_bias = true), 0x80007, "conv layer bias parameter"},
    {DeconvolutionForward, SPOIL(node.m_pad_h = 2), 0x80007, "data length is negative"},
    {DepthwiseConvForward, SPOIL(), 0x80006, "depthwise conv layer weight parameter"},
    {DepthwiseConvForward, SPOIL(node.m_output_channel = 4), 0x80006, "are not same error!"},
    {DepthwiseConvForward, SPOIL(node.m_weight_count = 2; node.m_stride_h = 0), 0x80006,
     "data length is negative"},
    {InnerProductForward, SPOIL(), 0x8000A, "fc layer weight parameter size error!"},
    {InnerProductForward, SPOIL(node.m_weight_count = 64; producer.m_output_data[0].clear()),
     0x8000A, "fc input data null error!"},
    {MatmulForward, SPOIL(), 0x80021, "matmul layer bottom size error!"},
    {MatmulForward, SPOIL(node.m_prev_nodes.push_back(&node)), 0x80026, "only preprocess layer"},
    {MaxPoolingForward, SPOIL(node.m_prev_nodes.push_back(&producer)), 0x80008,
     "layer name: [layer]. error: max pooling layer bottom size error!"},
    {MaxPoolingForward, SPOIL(producer.SetOpType(OpType::kProposal)), 0x80026,
     "inner product, spp, proposal or matmul layer is before max pooling layer error!"},
    {MaxPoolingForward, SPOIL(node.m_pad_w = 1; node.m_output_width = 6), 0x80008,
     "layer name: [layer]. error: pooling layer pad param error!"},
    // The windows are found by dividing by the strides.
    {MaxPoolingForward, SPOIL(node.m_stride_h = 0), 0x80008, "data length is negative"},
    {MaxPoolingForward, SPOIL(node.m_stride_w = -2), 0x80008, "data length is negative"},
    {AveragePoolingForward, SPOIL(node.m_pad_h = 1; node.m_output_height = 6), 0x80009,
     "pooling layer pad param error!"},
    {AveragePoolingForward, SPOIL(node.m_output_height = 0), 0x80009, "data length is negative"},
    {AveragePoolingForward, SPOIL(producer.SetOpType(OpType::kInnerProduct)), 0x80026,
     "before ave pooling layer error!"},
    {UpsampleForward, SPOIL(producer.SetOpType(OpType::kSPPPooling)), 0x80026,
     "inner product, spp, proposal or matmul layer is before upsample pooling layer error!"},
    {UpsampleForward, SPOIL(node.m_output_data.resize(2)), 0x80022,
     "upsample layer only support one top error!"},
    {EltwiseForward, SPOIL(node.m_eltwise.coeffs = {1, 2}), 0x8000C,
     "Eltwise layer coeff size != number of inputs!"},
    {EltwiseForward, SPOIL(node.m_eltwise.operation = EltwiseOperation{7}), 0x8000C,
     "Unrecognized eltwise operator."},
    {EltwiseForward, SPOIL(producer.SetOpType(OpType::kMatMul)), 0x80026, "before exp layer"},
    {ConcatForward, SPOIL(node.m_output_data.resize(2)), 0x80015,
     "Element-wise layer expects a single top blob."},
    {ConcatForward, SPOIL(producer.SetOpType(OpType::kMatMul)), 0x80026, "before concat layer"},
    {SliceForward,
     SPOIL(node.m_output_names.emplace_back("b"); node.m_output_blobs.emplace_back(1, 2, 4, 4);
           node.m_output_data.resize(2); node.m_slice.axis = -4),
     0x80004, "slice axis should not be 0."},
    {SplitForward, SPOIL(producer.SetOpType(OpType::kProposal)), 0x80026, "before split layer"},
    {FlattenForward, SPOIL(producer.SetOpType(OpType::kProposal)), 0x80026, "before flatten"},
    {ReshapeForward, SPOIL(producer.SetOpType(OpType::kProposal)), 0x80026, "before reshape"},
    {PermuteForward, SPOIL(node.m_permute.order = {0, 1, 2, 4}), 0x80017,
     "Layer[layer] Expect 0 <= order[4] < input dimension[4]."},
    {PermuteForward, SPOIL(producer.SetOpType(OpType::kSPPPooling)), 0x80026,
     "innerproduct, spp, proposal or matmul layer is before permute layer error!"},
    {NormalizeForward, SPOIL(), 0x80016, "scales is empty."},
    {NormalizeForward, SPOIL(node.m_norm.scale = {1, 2}), 0x80016,
     "Expects a unqiue scale shared across channels."},
    {NormalizeForward, SPOIL(node.m_norm = {.channel_shared = false, .scale = {1}}), 0x80016,
     "Number of scale values must equal to the number of channels."},
    {MvnForward, SPOIL(producer.SetOpType(OpType::kInnerProduct)), 0x80026,
     "innerproduct, spp, proposal or matmul layer is before mvn layer error!"},
    {MvnForward, SPOIL(node.m_mvn.eps = 0), 0x8F002, "divide num is zero error!"},
};

TEST(Forwards, RefuseWhatDoesNotFit) {
  for (const auto& [forward, spoil, code, message] : kRefusals) {
    // Built anew for each case, since a spoiled node or producer would carry over into the next.
    TestLayer layer(Blob(1, 2, 4, 4), Vector(32));
    layer.node.m_kernel_h = layer.node.m_kernel_w = 1;
    // Two outputs times two inputs under a 1 x 1 kernel take these 4 weights, so an unspoiled
    // convolution has the count it asks for.
    layer.SetWeights(Vector(4));
    // Must come last: set earlier, a spoiled weight count or kernel would be overwritten by the
    // steps above.
    spoil(layer.node, layer.producers[0]);
    ExpectRefused(layer.workspace, Status{code}, message, [&] { return layer.Run(forward); });
  }
}

}  // namespace
}  // namespace tarlen
