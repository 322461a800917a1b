/*
 * Checks when a layer is folded into the one that produces its input, and what the producer holds
 * afterwards. The producer is called c throughout, and a folded layer is missing from Layers(), so
 * the surviving names show what was merged. Further tests follow the values, slopes, readers and
 * report marks that a removed layer leaves behind, and make sure that a result read earlier is not
 * changed.
 */
#include "netbuild/assembly_fixture.h"

namespace tarlen {
namespace {

using testing::ElementsAre;
using testing::ElementsAreArray;

using MergingTest = AssemblyTest;

// Ends in a semicolon, which kSame brings along, so that a test can append its layers directly.
const std::string kConv = kData + "Convolution c" + kSame;
// Joins along the width to 1x4x8x16. The rows below rely on this axis, since a Concat by channel
// or by height takes no activation.
const std::string kWideConcat = kData + "Concat c data data axis: 3;";

// Each row names the layers that remain. A convolution takes an in-place Scale on the channel
// axis, then a Bias if the Scale had none, then an activation; a second Scale, or a Scale after a
// ReLU, stays. Axis -3 counts as the channel axis of four, axis 2 does not. A depthwise
// convolution takes the Scale but neither Bias nor PReLU, and an inner product takes no Scale. A
// Concat by width takes a PReLU only with a shared slope.
TEST_F(MergingTest, OnlyWhatTheProducerCanApplyIsFolded) {
  const struct {
    std::string text;
    const char* layers;
  } cases[] = {
      {kConv + "Scale s inplace; Bias b inplace; PReLU p inplace; Exp e", "c e"},
      {kConv + "Scale s inplace axis: -3; Scale t inplace", "c t"},
      {kConv + "Scale s", "c s"},
      {kConv + "Scale s inplace axis: 2", "c s"},
      {kConv + "ReLU r inplace; Scale s inplace", "c s"},
      {kConv + "Bias b inplace", "c b"},
      {kConv + "Scale s inplace bias_term: true; Bias b inplace", "c b"},
      {kData + "DepthwiseConv c" + kSame + "Scale s inplace; Bias b inplace", "c b"},
      {kData + "DepthwiseConv c" + kSame + "Scale s inplace; PReLU p inplace", "c p"},
      {kData + "InnerProduct c num_output: 4; Scale s inplace", "c s"},
      {kWideConcat + "ReLU r inplace; AbsVal a inplace; Sigmoid s inplace", "c s"},
      {kWideConcat + "PReLU p inplace channel_shared: true; Exp e", "c e"},
      {kWideConcat + "PReLU p inplace", "c p"},
      {kWideConcat + "ReLU r", "c r"},
      {kData + "Concat c data data; ReLU r inplace", "c r"},
      {kConv + "Concat one; Concat two; Exp e", "c e"},
  };
  for (const auto& [text, layers] : cases) {
    // The outcome must not depend on whether values are loaded.
    for (const bool description_only : {false, true}) {
      Import(text, {.description_only = description_only});
      EXPECT_EQ(Names(Layers()), layers) << text;
      // Two nodes remain in every row, so the last id is 1: removed layers leave no gap in the
      // numbers.
      EXPECT_EQ(Layers().back()->m_id, 1);
    }
  }
}

// Which activation a width Concat takes from the in-place ones behind it, by the numbers of the
// activation types: 1 ReLU, 2 PReLU, 3 Abs, 4 Sigmoid, 5 TanH. A leaky ReLU ends as a PReLU with
// a slope for each of the 4 channels.
TEST_F(MergingTest, WidthConcatCombinesTheActivationsThatCommute) {
  // Slopes are kept in fixed point as multiples of 1/4096: 0.25 * 4096 = 1024.
  const std::string shared = "PReLU p inplace channel_shared: true = [0.25];";
  // 0.5 * 4096 = 2048, once for each channel. The negative one comes from taking the absolute
  // value: -2 becomes -1 and then 1, which is a slope of -0.5 for negative input.
  const std::vector<int32_t> half(4, 2048), minus_half(4, -2048);
  // ReLU and Abs give no negative values, so a ReLU, an Abs or a shared PReLU behind them changes
  // nothing and is dropped. A Sigmoid or TanH takes no activation behind it here, nor is it taken
  // by a Concat that already has one.
  const struct {
    std::string text;
    const char* layers;
    int af_type;
    std::vector<int32_t> slopes;
  } cases[] = {
      {"ReLU r inplace", "c", 1, {}},
      {"ReLU r inplace; AbsVal a inplace", "c", 1, {}},
      {"ReLU r inplace;" + shared, "c", 1, {}},
      {"AbsVal a inplace; ReLU r inplace;" + shared, "c", 3, {}},
      {"Sigmoid s inplace; ReLU r inplace", "c r", 4, {}},
      {"Sigmoid s inplace; TanH t inplace", "c t", 4, {}},
      {"ReLU r inplace; TanH t inplace", "c t", 1, {}},
      {"TanH t inplace; AbsVal a inplace", "c a", 5, {}},
      {"Sigmoid s inplace;" + shared, "c p", 4, {}},
      {shared + "ReLU r inplace", "c r", 2, {1024}},
      {shared + "Sigmoid s inplace", "c s", 2, {1024}},
      {"ReLU r inplace negative_slope: 0.5; Sigmoid s inplace", "c s", 2, half},
      {"ReLU r inplace negative_slope: 0.5; AbsVal a inplace", "c", 2, minus_half},
      // A negative slope gives no negative values, so what follows changes nothing.
      {"ReLU r inplace negative_slope: -0.5; ReLU s inplace negative_slope: 0.5", "c", 2,
       minus_half},
      {"ReLU r inplace negative_slope: -0.5; AbsVal a inplace", "c", 2, minus_half},
  };
  for (const auto& [text, layers, af_type, slopes] : cases) {
    Import(kWideConcat + text);
    EXPECT_EQ(Names(Layers()), layers) << text;
    EXPECT_EQ(static_cast<int>(Node("c").m_af_type), af_type) << text;
    EXPECT_EQ(Node("c").m_relu.prelu_c_values, slopes) << text;
    // The single slope is the first of them.
    EXPECT_EQ(Node("c").m_relu.prelu_c, slopes.empty() ? 0 : slopes.front()) << text;
  }

  Import(kData + "Concat c data data axis: 2; ReLU r inplace");
  EXPECT_EQ(Names(Layers()), "c r");
}

TEST_F(MergingTest, ConvolutionTakesTheValuesOfTheLayersBehindIt) {
  // The Scale has no bias of its own, so the Bias layer supplies it, and bias_term must then be
  // true.
  Import(kConv + "BatchNorm n inplace; Scale s inplace; Bias b inplace; TanH t inplace");
  const OpNode& conv = Node("c");
  EXPECT_TRUE(conv.m_scale.merged && conv.m_scale.after_bn && conv.m_scale.bias_term);
  EXPECT_THAT(conv.m_scale.data, ElementsAreArray(Values("s", 0)));
  EXPECT_THAT(conv.m_scale.bias_data, ElementsAreArray(Values("b", 0)));
  EXPECT_EQ(conv.m_af_type, ActivationType::kTanH);
}

TEST_F(MergingTest, LeakySlopesMultiplyAndEndAsAPRelu) {
  // 0.5 * 0.1 = 0.05, the Abs turns it into -0.05, and -0.05 * 4096 = -204.8 is cut to -204.
  Import(
      kWideConcat +
      "ReLU r inplace negative_slope: 0.5; ReLU s inplace negative_slope: 0.1; AbsVal a inplace");
  EXPECT_EQ(Node("c").m_af_type, ActivationType::kPReLU);
  EXPECT_TRUE(Node("c").m_relu.channel_shared);
  EXPECT_THAT(Node("c").m_relu.prelu_c_values, ElementsAre(-204, -204, -204, -204));

  // With a real PReLU the slope stays a single value: 0.5 * 0.25 = 0.125, and 0.125 * 4096 = 512.
  Import(kWideConcat +
         "ReLU r inplace negative_slope: 0.5; PReLU p inplace channel_shared: true = [0.25]");
  EXPECT_THAT(Node("c").m_relu.prelu_c_values, ElementsAre(512));
  EXPECT_THAT(Node("c").m_relu.prelu_slopes, ElementsAre(0.125));

  // A slope too small for the fixed-point form by itself still counts, first or second: both
  // orders keep 0.0004, which is 1 in fixed point.
  for (const char* slopes :
       {"2; ReLU s inplace negative_slope: 0.0002", "0.0002; ReLU s inplace negative_slope: 2"}) {
    // Alone, 0.0002 * 4096 = 0.8 would be cut to 0. The product gives 0.0004 * 4096 = 1.6, cut to
    // 1, so the slopes must be multiplied before they are converted.
    Import(kWideConcat + "ReLU r inplace negative_slope: " + slopes);
    EXPECT_EQ(Node("c").m_relu.prelu_c, 1) << slopes;
    EXPECT_NEAR(Node("c").m_relu.negative_slope, 0.0004, 1e-9) << slopes;
    EXPECT_THAT(Node("c").m_relu.prelu_c_values, ElementsAre(1, 1, 1, 1)) << slopes;
  }
}

TEST_F(MergingTest, ReadersOfARemovedLayerKeepTheirOrder) {
  // Concat `one` has one input and is removed. The readers c had itself, late and early, stay in
  // front, and those taken over, b and a, go behind them. Within each pair the later layer comes
  // first.
  Import(kConv + "Exp early; Concat one c; Exp a one; Exp b one; Exp late c");
  EXPECT_EQ(Consumers("c"), "late early b a");

  Import(kWideConcat + "ReLU r inplace; Exp a c; Exp b c");
  EXPECT_EQ(Consumers("c"), "b a");
}

TEST_F(MergingTest, ResultThatWasAlreadyReadTakesNoFold) {
  // The layer early reads c before the Scale changes it in place. A fold would hand it the scaled
  // values, so the Scale must stay.
  Import(kConv + "Exp early; Scale s c inplace");
  EXPECT_EQ(Names(Layers()), "c early s");

  Import(kWideConcat + "Exp early; ReLU r c inplace");
  EXPECT_EQ(Names(Layers()), "c early r");
}

TEST_F(MergingTest, ReportMarkGoesToTheTopThatCarriesTheData) {
  // Gives the index of the top of c that must carry the mark. In the row with x_report the Concat
  // is removed, and its mark moves to b, top 1 of the slice. For Pooling the data is top 0 even
  // though the mask is written first. For Extract the wanted channels 1 and 2 are top 1.
  const struct {
    std::string text;
    size_t top;
  } cases[] = {
      {kConv + "Scale s c -> c_report; Exp e c", 0},
      {kWideConcat + "ReLU r c -> c_report; Exp e c", 0},
      {kData + "Slice c -> a b; Concat one b -> x_report; Eltwise e a x", 1},
      {kData + "Slice c -> a b; Concat unread b; Eltwise e a b", 1},
      {kData + "Pooling c -> p_mask p_report pool: MAX kernel_size: 2; Upsample u p p_mask", 0},
      {kData + "Extract c -> x_report slice_point_begin: 1 slice_point_end: 3; Exp e x", 1},
  };
  for (const auto& [text, reported] : cases) {
    Import(text);
    EXPECT_EQ(Node("c").m_report_flag, ReportFlag::kToHost) << text;
    // The other tops must stay unmarked, so the whole list is checked.
    for (size_t top = 0; top < Node("c").m_output_blobs.size(); ++top)
      EXPECT_EQ(TopFlag("c", top), top == reported ? ReportFlag::kToHost : ReportFlag::kNone)
          << text;
  }
}

}  // namespace
}  // namespace tarlen
