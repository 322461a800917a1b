/*
 * Checks that a BatchNorm or Scale merged into a layer gives the values the separate layers would,
 * and that the integer words for the output unit match those values. MergedLayer builds a
 * two-channel node whose weights change nothing, so its output shows the merged arithmetic alone,
 * and Unmerged computes the expected numbers independently. The later tests cover the choice of
 * number format and the standalone BatchNorm, Scale and Bias layers. Several tests run a node
 * twice, because folding changes state that stays in the node.
 */
#include <cmath>

#include "layer_fixture.h"
#include "reference/bn_scale_fold.h"
#include "reference/forwards.h"
#include "reference/output_unit_words.h"
#include "reference/quant_kernels.h"

namespace tarlen {
namespace {

using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

enum class Merged { kBn, kScale, kScaleWithBias, kBnThenScale, kScaleThenBn };

// Two channels of one value each, through weights that pass every channel on as it is.
struct MergedLayer : TestLayer {
  // With eps 1 the variances 3 and 15 give divisors sqrt(4) = 2 and sqrt(16) = 4, so all the
  // expected values stay short. These constants are repeated by hand in Unmerged and must change
  // together with it.
  MergedLayer(Merged merged, Vector weights, Vector bias) : TestLayer(Blob(1, 2, 1, 1), {4, -6}) {
    node.m_kernel_h = node.m_kernel_w = 1;
    SetWeights(std::move(weights), std::move(bias));
    if (merged != Merged::kScale && merged != Merged::kScaleWithBias)
      node.m_bn = {.eps = 1, .mean_data = {1, 2}, .var_data = {3, 15}, .merged = true};
    // Only after_bn tells kBnThenScale from kScaleThenBn, and the order matters: for the input 4
    // of channel 0 the first gives 2 * (4 - 1) / 2 + 3 = 6, the second (2 * 4 + 3 - 1) / 2 = 5.
    if (merged != Merged::kBn)
      node.m_scale = {.data = {2, -1}, .merged = true, .after_bn = merged == Merged::kBnThenScale};
    if (merged != Merged::kBn && merged != Merged::kScale) {
      node.m_scale.bias_term = true;
      node.m_scale.bias_data = {3, 0.3};
    }
  }
};

const Vector kIdentity{1, 0, 0, 1};

// The layers one after the other, from their definitions.
double Unmerged(Merged merged, int c, double x) {
  const auto bn = [c](double v) { return c == 0 ? (v - 1) / 2 : (v - 2) / 4; };
  const auto scale = [c](double v) { return c == 0 ? 2 * v + 3 : 0.3 - v; };
  if (merged == Merged::kBn) return bn(x);
  // Subtracting scale(0) takes the bias out again, which leaves the bare factor 2 or -1.
  if (merged == Merged::kScale) return scale(x) - scale(0);
  if (merged == Merged::kScaleWithBias) return scale(x);
  return merged == Merged::kBnThenScale ? scale(bn(x)) : bn(scale(x));
}

TEST(MergedBnScale, EveryRoadGivesWhatTheLayersWould) {
  for (const Merged merged : {Merged::kBn, Merged::kScale, Merged::kScaleWithBias,
                              Merged::kBnThenScale, Merged::kScaleThenBn}) {
    for (const Vector& bias : {Vector{}, Vector{5, 5}}) {
      // The layer's own bias comes before whatever is merged, so it is added to the input of
      // Unmerged: 4 + 5 = 9 and -6 + 5 = -1.
      const double added = bias.empty() ? 0 : 5;
      const auto is_right =
          IsNear({Unmerged(merged, 0, 4 + added), Unmerged(merged, 1, added - 6)});
      for (const ForwardFunction forward : {ConvolutionForward, DeconvolutionForward}) {
        MergedLayer layer(merged, kIdentity, bias);
        EXPECT_THAT(layer.Output(forward), is_right);
        // The second pass uses the same node. If the fold were applied again, the factors would
        // count twice.
        EXPECT_THAT(layer.Output(forward), is_right) << "folded twice";
      }
      // Depthwise and InnerProduct nodes are folded by an explicit call before the forward runs,
      // unlike the two above. Depthwise has one weight per channel, hence {1, 1} in place of the
      // identity matrix.
      MergedLayer depthwise(merged, {1, 1}, bias);
      EXPECT_EQ(DepthConvBnScaleProcessInterface(depthwise.node), kOk);
      // This holds even where neither the layer nor the merged Scale brought a bias.
      EXPECT_TRUE(depthwise.node.m_has_bias);
      EXPECT_THAT(depthwise.Output(DepthwiseConvForward), is_right);

      MergedLayer inner_product(merged, kIdentity, bias);
      EXPECT_EQ(BnScaleProcessInterface(inner_product.node), kOk);
      EXPECT_THAT(inner_product.Output(InnerProductForward), is_right);
    }
  }
}

// The bias, what is merged and a merged ReLU take one pass, which measures the output for its
// readers; another activation follows on its own.
TEST(MergedBnScale, AMergedActivationFollowsAndTheOutputIsMeasured) {
  const auto activate = [](ActivationType activation, double x) {
    if (activation == ActivationType::kReLU) return x > 0 ? x : 0.25 * x;
    return activation == ActivationType::kAbs ? std::abs(x) : x;
  };
  for (const ActivationType activation :
       {ActivationType::kNone, ActivationType::kReLU, ActivationType::kAbs}) {
    for (const Merged merged : {Merged::kBn, Merged::kScaleWithBias, Merged::kScaleThenBn}) {
      for (const Vector& bias : {Vector{}, Vector{5, 5}}) {
        const double added = bias.empty() ? 0 : 5;
        const Vector expected = {activate(activation, Unmerged(merged, 0, 4 + added)),
                                 activate(activation, Unmerged(merged, 1, added - 6))};
        MergedLayer layer(merged, kIdentity, bias);
        layer.node.m_af_type = activation;
        layer.node.m_relu.negative_slope = 0.25;
        EXPECT_THAT(layer.Output(ConvolutionForward), IsNear(expected));
        const std::vector<std::optional<double>>& kept = layer.node.m_output_magnitudes;
        // The absolute value is applied after the measuring pass, so no magnitude may be left for
        // readers to pick up: either the list is empty or its first entry has no value.
        if (activation == ActivationType::kAbs) {
          EXPECT_TRUE(kept.empty() || !kept.front());
          continue;
        }
        ASSERT_FALSE(kept.empty());
        ASSERT_TRUE(kept.front());
        // The magnitude is that of the activated output. For kBn without bias the channels are 1.5
        // and -2, the ReLU turns -2 into -0.5, and 1.5 is kept, not 2.
        EXPECT_EQ(*kept.front(), kernel::GetAbsMax(layer.node.m_output_data[0]));
      }
    }
  }
  // With no bias and nothing merged, the ReLU alone must still measure: -6 becomes -1.5, so the
  // magnitude is 4 and not the 6 from before the activation.
  TestLayer rectified(Blob(1, 2, 1, 1), {4, -6});
  rectified.node.m_kernel_h = rectified.node.m_kernel_w = 1;
  rectified.SetWeights(kIdentity);
  rectified.node.m_af_type = ActivationType::kReLU;
  rectified.node.m_relu.negative_slope = 0.25;
  EXPECT_THAT(rectified.Output(ConvolutionForward), ElementsAre(4, -1.5));
  EXPECT_EQ(rectified.node.m_output_magnitudes.front(), 4);
}

TEST(MergedBnScale, RefusesArraysThatDoNotFit) {
  // The first four rows make two arrays of one merged layer disagree with each other. In the last
  // two the arrays agree among themselves but hold one value for two output channels, which only
  // the comparison with the channel count can catch.
  const struct {
    Merged merged;
    void (*spoil)(OpNode&);
    const char* message;
  } cases[] = {
      {Merged::kBn, [](OpNode& n) { n.m_bn.mean_data = {1}; }, "mean size not equal var size!"},
      {Merged::kScaleThenBn, [](OpNode& n) { n.m_bn.var_data = {1}; }, "not equal to var size!"},
      {Merged::kBnThenScale, [](OpNode& n) { n.m_scale.bias_data = {1}; }, "to scale param size!"},
      {Merged::kScaleThenBn, [](OpNode& n) { n.m_scale.data = {1}; }, "to scale param size!"},
      {Merged::kScale, [](OpNode& n) { n.m_scale.data = {1}; }, "not equal to output channel!"},
      {Merged::kBn, [](OpNode& n) { n.m_bn.mean_data = n.m_bn.var_data = {1}; }, "output channel!"},
  };
  for (const auto& [merged, spoil, message] : cases) {
    for (const bool depthwise : {false, true}) {
      MergedLayer layer(merged, kIdentity, {});
      spoil(layer.node);
      ExpectRefused(layer.workspace, Status{0x8000F}, message, [&] {
        return depthwise ? DepthConvBnScaleProcessInterface(layer.node)
                         : layer.Run(ConvolutionForward);
      });
    }
  }
}

// The factor A is 0.75 * 0.5 = 0.375, and mode 2 has 31 fraction bits. BatchNorm's 1/2 in channel
// 0 becomes 0.375 / 2 * 2^31 = 3 << 27. Addends count in 1/4096 without A: -1/2 gives -2048, and
// 0.3 gives 1228.8, rounded to 1229.
TEST(OutputUnitWords, CarryTheAccumulatorFactorInTheMultipliersOnly) {
  const struct {
    Merged merged;
    std::vector<int32_t> multipliers;
    std::vector<int32_t> addends;
  } cases[] = {
      {Merged::kBn, {3 << 27, 3 << 26}, {-2048, -2048}},
      {Merged::kScale, {3 << 29, -(3 << 28)}, {0, 0}},
      {Merged::kScaleWithBias, {3 << 29, -(3 << 28)}, {12288, 1229}},
  };
  for (const auto& [merged, multipliers, addends] : cases) {
    MergedLayer layer(merged, kIdentity, {});
    const Vector before = layer.Output(ConvolutionForward);
    layer.node.m_weight_delta_factor = 0.75;
    layer.node.m_data_delta_factor = 0.5;
    EXPECT_EQ(BnScaleParaQuant(layer.context, layer.node), kOk);
    EXPECT_EQ(layer.node.m_dout_beta, 2);
    EXPECT_EQ(layer.node.m_bn.quant_scale, multipliers);
    EXPECT_EQ(layer.node.m_bn.quant_bias, addends);
    // 2^-13 is half of the addend's unit of 1/4096, the most that rounding to the nearest word can
    // move a result.
    EXPECT_THAT(layer.Output(ConvolutionForward), IsNear(before, 0x1p-13));
  }
}

TEST(OutputUnitWords, FormatFollowsTheLargestMultiplier) {
  TestLayer layer(Blob(1, 1), {});
  layer.context.m_dump_enabled = true;
  const auto format_of = [&](double value) {
    const auto [mode, position] = GetDeltaModePos(layer.context, layer.node, value);
    return std::pair(mode, position);
  };
  EXPECT_EQ(format_of(0x1p-42), std::pair(3, 42));
  // With 42 fraction bits this value would be 2^31, one more than an int32_t holds. With 31 it is
  // 2^20.
  EXPECT_EQ(format_of(0x1p-11), std::pair(2, 31));
  EXPECT_EQ(format_of(1), std::pair(1, 16));
  EXPECT_EQ(format_of(127), std::pair(0, 8));
  EXPECT_EQ(layer.workspace.Errors(), "");
  // Values outside the range still get a format, the finest for zero and the coarsest for NaN, and
  // are reported. The four values before them must leave no message.
  EXPECT_EQ(format_of(0), std::pair(3, 42));
  EXPECT_EQ(format_of(NAN), std::pair(0, 8));
  EXPECT_THAT(layer.workspace.Errors(), AllOf(HasSubstr("is too small"), HasSubstr("is too big")));
}

// The layer computes (x + 0.6) / 2. Its addend 0.3 * 4096 = 1228.8 is cut to 1228 here, where
// Scale and Bias round the same 0.3 to 1229. The second pass must find the same words and results.
TEST(AffineLayers, BatchNormTruncatesItsWordsAndFoldsOnce) {
  TestLayer layer(Blob(1, 1, 1, 2), {0, 2});
  layer.node.m_bn = {.eps = 1, .mean_data = {-0.6}, .var_data = {3}};
  for (int input = 0; input < 2; ++input)
    EXPECT_THAT(layer.Output(BatchNormForward), IsNear({0.3, 1.3}));
  EXPECT_THAT(layer.node.m_bn.quant_scale, ElementsAre(2048));
  EXPECT_THAT(layer.node.m_bn.quant_bias, ElementsAre(1228));
}

TEST(AffineLayers, ScaleAndBiasRoundTheirWords) {
  for (const ForwardFunction forward : {ScaleForward, BiasForward}) {
    TestLayer layer(Blob(1, 2), {1, 1});
    // The factors are half a unit, 2^-13 * 4096 = 0.5, and must round away from zero to 1 and -1.
    // BiasForward takes its values from bias_data too, but leaves no multipliers.
    layer.node.m_scale = {.data = {0x1p-13, -0x1p-13}, .bias_data = {0.3, -2}};
    layer.node.m_scale.blob = layer.node.m_bias.blob = Blob(std::vector{2});
    layer.Output(forward);
    layer.Output(forward);
    EXPECT_EQ(layer.node.m_bn.quant_scale,
              forward == ScaleForward ? (std::vector{1, -1}) : std::vector<int>{});
    EXPECT_THAT(layer.node.m_bn.quant_bias, ElementsAre(1229, -8192));
  }
}

TEST(AffineLayers, ASecondInputIsBroadcastAndLeavesNoWords) {
  TestLayer layer(Blob(2, 1, 2, 1), {1, 2, 3, 4});
  layer.AddInput(Blob(std::vector{2}), {10, -1});
  // Axis -2 counts from the end of the four dimensions, so 10 and -1 alternate along the third.
  // For the Bias, axis 0 gives 10 to the first two values and -1 to the last two.
  layer.node.m_scale.axis = -2;
  layer.node.m_bias.axis = 0;
  EXPECT_THAT(layer.Output(ScaleForward), ElementsAre(10, -2, 30, -4));
  EXPECT_THAT(layer.Output(BiasForward), ElementsAre(11, 12, 2, 3));
  EXPECT_TRUE(layer.node.m_bn.quant_scale.empty() && layer.node.m_bn.quant_bias.empty());
}

}  // namespace
}  // namespace tarlen
