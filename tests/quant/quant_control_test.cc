#include "opgraph/axes.h"
#include "quant/calibration.h"
#include "quant/data_deltas.h"
#include "quant/forward_pass.h"
#include "reference/random_values.h"

namespace tarlen {
namespace {

using testing::Each;
using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::HasSubstr;
using testing::IsEmpty;

class QuantControlTest : public testing::Test, public Workspace {};

constexpr char kDense[] = "Input data 1x4x3x3; InnerProduct fc num_output: 5";

TEST_F(QuantControlTest, DeltasFollowTheLargestValueOfAllSamples) {
  for (const Samples& samples : {Samples{Peaking(36, 3), Peaking(36, 9), Peaking(36, -100)},
                                 Samples{Peaking(36, 100), Peaking(36, 9), Peaking(36, 3)}}) {
    Calibration narrow(kDense);
    ASSERT_EQ(narrow.Run(samples), kOk);
    EXPECT_EQ(narrow.Node("fc").m_data_delta, 8 * (106 - 127));  // 16 * log2(100) = 106.3
    EXPECT_THAT(narrow.Node("fc").m_input_deltas, ElementsAre(8 * (106 - 127)));

    Calibration wide(kDense, {.compile_mode = kCompileMode16Bit});
    ASSERT_EQ(wide.Run(samples), kOk);
    EXPECT_EQ(wide.Node("fc").m_data_delta, 850 - 1407);  // 128 * log2(100) = 850.4
  }
}

// An output that several layers read is measured once for all of them, and again for each sample.
TEST_F(QuantControlTest, LayersThatShareAnInputSeeItsLargestValueOfAllSamples) {
  for (const Samples& samples : {Samples{Peaking(36, 3), Peaking(36, 9), Peaking(36, -100)},
                                 Samples{Peaking(36, 100), Peaking(36, 9), Peaking(36, 3)}}) {
    Calibration net(
        "Input data 1x4x3x3; InnerProduct a data num_output: 5; InnerProduct b data num_output: 5;"
        "AbsVal magnitude data; InnerProduct c magnitude num_output: 5;"
        "InnerProduct d magnitude num_output: 5");
    ASSERT_EQ(net.Run(samples), kOk);
    for (const char* reader : {"a", "b", "c", "d"})
      EXPECT_THAT(net.Node(reader).m_input_deltas, ElementsAre(8 * (106 - 127))) << reader;
  }
}

double Decode(uint16_t code, const OpNode& node) {
  const bool wide = node.m_quant_code_bits == 12;
  const bool negative = code & (wide ? 0x8000 : 0x80);
  const int index = wide ? code >> 2 & 0x7FF : code & 0x7F;
  if (negative && index == 0) return 0;
  return (negative ? -1 : 1) * std::exp2((node.m_weight_delta + index) / (wide ? 128.0 : 16.0));
}

TEST_F(QuantControlTest, CodesDecodeToTheWeightsAndBiases) {
  for (const uint32_t mode : {kCompileMode8Bit, kCompileMode16Bit}) {
    Calibration net(
        "Input data 1x8x6x6; Convolution conv num_output: 8 kernel_size: 3; ReLU relu inplace;"
        "InnerProduct fc num_output: 5",
        {.compile_mode = mode});
    ASSERT_EQ(net.Run({RandomValues(288, 1), RandomValues(288, 2)}), kOk);
    const double step = std::exp2(mode == kCompileMode8Bit ? 1 / 16.0 : 1 / 128.0) - 1;
    for (const char* name : {"conv", "fc"}) {
      const OpNode& node = net.Node(name);
      const std::vector<float>& weights = net.network.blobs[name][0];
      ASSERT_EQ(node.m_quant_weight.size(), weights.size());
      for (size_t i = 0; i < weights.size(); ++i) {
        EXPECT_NEAR(Decode(node.m_quant_weight[i], node), weights[i],
                    std::max(step * std::abs(weights[i]), node.m_weight_delta_factor));
      }

      const double a = node.m_weight_delta_factor * std::exp2(node.m_data_delta / 128.0);
      const std::vector<float>& biases = net.network.blobs[name][1];
      ASSERT_EQ(node.m_quant_bias.size(), biases.size());
      for (size_t i = 0; i < biases.size(); ++i)
        EXPECT_NEAR(node.m_quant_bias[i] * a, biases[i], a / 2);
      ASSERT_EQ(node.m_dout_beta, 3);
      EXPECT_NEAR(node.m_dout_delta_a, std::ldexp(a, 42), 0.5);

      EXPECT_EQ(node.m_weight_data.capacity() + node.m_bias_data.capacity(), 0U);
      EXPECT_EQ(node.m_output_data[0].capacity(), 0U);
    }
  }
}

TEST_F(QuantControlTest, ALaterDeltaFollowsTheLayersBeforeIt) {
  // The first channel is (2 * x + 1 - 3) / sqrt(4), then times 5 plus 10: 50 for x = 9.
  Calibration net(
      "Input data 1x1x2x2; Convolution conv num_output: 2 kernel_size: 1 = [2, 0.5] [1, 0];"
      "BatchNorm bn inplace = [3, 0] [4, 1] [1];"
      "Scale gain inplace bias_term: true = [5, 1] [10, 0]; InnerProduct fc num_output: 3");
  ASSERT_EQ(net.Run({Peaking(4, 2), Peaking(4, 3), Peaking(4, 9)}), kOk);
  EXPECT_NEAR(net.Node("fc").m_data_delta, kDeltaWidening * Delta8(50), kDeltaWidening);

  const OpNode& conv = net.Node("conv");
  ASSERT_EQ(conv.m_dout_beta, 2);
  const double a = conv.m_weight_delta_factor * conv.m_data_delta_factor;
  EXPECT_NEAR(std::ldexp(conv.m_bn.quant_scale.at(0), -31) / a, 2.5, 1e-4);
  EXPECT_THAT(conv.m_bn.quant_bias, ElementsAre(2.5 * kFixedOne, 0));
}

TEST_F(QuantControlTest, WeightsOfOneMagnitudeGetThreeCodes) {
  const std::string layer = "Input data 1x2x1x1; InnerProduct fc num_output: 2 = ";
  const struct {
    const char* blobs;
    uint32_t mode;
    float sparse_rate;
    std::vector<uint16_t> codes;
    double factor;
  } cases[] = {
      {"[0.5, -0.5, 0, 0.5] [1, 1]", kCompileMode8Bit, 0, {0x10, 0x90, 0x80, 0x10}, 0.25},
      {"[0.5, -0.5, 0, 0.5] [1, 1]", kCompileMode16Bit, 0, {0x200, 0x8200, 0x8000, 0x200}, 0.25},
      {"[0.5, -0.5, 0.1, 0.5] [1, 1]", kCompileMode8Bit, 0.5, {0x10, 0x90, 0x80, 0x10}, 0.25},
      {"[0, 0, 0, 0] [0.2, -3]", kCompileMode8Bit, 0, {0x80, 0x80, 0x80, 0x80}, 1.5},
      {"[0, 0, 0, 0] [0, 0]", kCompileMode8Bit, 0, {0x80, 0x80, 0x80, 0x80}, 0},
  };
  for (const auto& [blobs, mode, sparse_rate, codes, factor] : cases) {
    SCOPED_TRACE(blobs);
    Calibration net(layer + blobs, {.compile_mode = mode});
    net.config.sparseRate = sparse_rate;
    ASSERT_EQ(net.Run({{1, 2}}), kOk);
    const OpNode& fc = net.Node("fc");
    EXPECT_THAT(fc.m_quant_weight, ElementsAreArray(codes));
    EXPECT_EQ(fc.m_weight_delta_factor, factor);
    EXPECT_EQ(fc.m_binary_ternary_weight, mode == kCompileMode8Bit);
    if (factor == 0) {
      EXPECT_THAT(fc.m_quant_bias, Each(0));
    }
  }
}

TEST_F(QuantControlTest, DepthwiseWeightsAreFoldedBeforeTheyAreCoded) {
  Calibration net(
      "Input data 1x2x3x3; DepthwiseConv dw num_output: 2 kernel_size: 1 bias_term: false = [1, 1];"
      "Scale gain inplace = [4, -2]");
  ASSERT_EQ(net.Run({Peaking(18, 2)}), kOk);
  const OpNode& dw = net.Node("dw");
  EXPECT_FALSE(dw.m_scale.merged);
  EXPECT_EQ(dw.m_weight_delta, 32 - 127);
  EXPECT_THAT(dw.m_quant_weight, ElementsAre(127, 0x80 | 111));
  EXPECT_THAT(dw.m_quant_bias, ElementsAre(0, 0));
}

TEST_F(QuantControlTest, BiasCodesSaturateAtTheAccumulatorsWidth) {
  for (const auto& [mode, limit] :
       {std::pair(kCompileMode8Bit, (1 << 23) - 1), std::pair(kCompileMode16Bit, INT32_MAX)}) {
    Calibration net("Input data 1x1x1x1; InnerProduct fc num_output: 2 = [1, 0.5] [1e9, -1e9]",
                    {.compile_mode = mode});
    ASSERT_EQ(net.Run({{1}}), kOk);
    EXPECT_THAT(net.Node("fc").m_quant_bias, ElementsAre(limit, -limit));
  }
}

// The accumulator factor A of every kind of layer, at both code widths, and the output unit's mode
// and fraction position that its magnitude chooses. Each node reads data of factor 1/2: delta -16
// with 4 fraction bits, -128 with 7.
TEST_F(QuantControlTest, OutputUnitFactorsOfEveryLayerAtBothWidths) {
  Calibration net(kDense);
  using enum OpType;
  struct Row {
    OpType type;
    double a;
    int32_t mode, position;
  };
  constexpr double kData = 0.5, kWeights = 0.25;
  // Rows whose A does not depend on the width.
  const std::vector<Row> either = {{kConvolution, kWeights * kData, 2, 31},
                                   {kDeconvolution, kWeights * kData, 2, 31},
                                   {kDepthwiseConv, kWeights * kData, 2, 31},
                                   {kInnerProduct, kWeights * kData, 2, 31},
                                   {kPoolingAve, kData / 6, 2, 31},
                                   {kPSROI, kData, 2, 31},
                                   {kUpsample, kData, 2, 31},
                                   {kConcat, kData, 2, 31},
                                   {kMatMul, 0.5 * 0.25, 2, 31}};
  // The layers that only select values count in 2^-8 of the data factor with 8-bit codes and in
  // 2^-11 with 12-bit codes, which takes A below 2^-11 and into the finest mode.
  const OpType selecting[] = {kPoolingMax, kROIPooling, kPassthrough, kPermute};
  for (const CodeFormat codes : {kCodes8, kCodes12}) {
    std::vector<Row> rows = either;
    for (const OpType type : selecting) {
      rows.push_back(codes == kCodes8 ? Row{type, kData / 256, 2, 31}
                                      : Row{type, kData / 2048, 3, 42});
    }
    const int32_t octave = 1 << codes.frac_bits;
    for (const auto& [type, a, mode, position] : rows) {
      SCOPED_TRACE(testing::Message()
                   << GetOpTypeName(type) << " with " << codes.word_length << "-bit codes");
      OpNode node("layer", type);
      node.m_quant_code_bits = codes.word_length;
      node.m_quant_code_param = codes.frac_bits;
      node.m_kernel_h = 2;
      node.m_kernel_w = 3;
      node.m_concat.axis_index = kWidthAxis;
      node.m_weight_delta_factor = kWeights;
      node.m_output_channel = 2;
      node.m_data_delta = -octave;
      node.m_input_deltas = {-octave, -2 * octave};
      ASSERT_EQ(net.Control().BiasQuantization(node), kOk);
      EXPECT_EQ(node.m_data_delta_factor, kData);
      EXPECT_EQ(node.m_dout_beta, mode);
      EXPECT_EQ(node.m_dout_delta_a, std::round(std::ldexp(a, position)));
      // Only the layers with weights get bias codes, here one zero for each output channel.
      if (type == kConvolution || type == kDeconvolution || type == kDepthwiseConv ||
          type == kInnerProduct) {
        EXPECT_THAT(node.m_quant_bias, ElementsAre(0, 0));
      } else {
        EXPECT_THAT(node.m_quant_bias, IsEmpty());
      }
    }
    // A Concat along another axis, or a layer that computes on no codes, has no factor A.
    for (const OpType type : {kConcat, kReLUAF, kEltwise}) {
      OpNode node("layer", type);
      node.m_quant_code_bits = codes.word_length;
      node.m_quant_code_param = codes.frac_bits;
      node.m_concat.axis_index = kChannelAxis;
      node.m_data_delta = -octave;
      EXPECT_EQ(net.Control().BiasQuantization(node), Status{0x8001F}) << GetOpTypeName(type);
    }
  }
}

TEST_F(QuantControlTest, AThreeDimensionalBlobDoesNotHideLaterSamples) {
  Calibration net(
      "Input data 1x4x3x3; Convolution conv num_output: 4 kernel_size: 1;"
      "Input rows 1x4x9; Sigmoid squash");
  ASSERT_EQ(net.Run({Peaking(36, 2), Peaking(36, 64)}), kOk);
  EXPECT_EQ(net.Node("conv").m_data_delta, 8 * Delta8(64));

  // Without samples nothing runs, as in any network that takes one sample a pass.
  Calibration idle(
      "Input data 1x4x3x3; Convolution conv num_output: 4 kernel_size: 1;"
      "Input rows 1x4x9; Sigmoid squash");
  ASSERT_EQ(idle.Run({}), kOk);
  EXPECT_THAT(idle.Node("conv").m_input_deltas, ElementsAre(kDeltaNotSet));
}

TEST_F(QuantControlTest, ADeclaredBatchOfRowsRunsInOnePass) {
  const auto calibrate = [](const Samples& samples, uint32_t net_type) {
    Calibration net("Input rows 2x2x2; Sigmoid squash");
    OpNode& input = net.Node("rows");
    input.m_input_num = 2;
    EXPECT_EQ(input.m_output_blobs[0].Reshape({2, 2, 2}), kOk);
    net.config.netType = net_type;
    return net.Run(samples);
  };
  EXPECT_EQ(calibrate({Peaking(4, 2), Peaking(4, 3), Peaking(4, 4)}, kNetTypePlain), kOk);
  EXPECT_EQ(calibrate({Peaking(8, 2)}, kNetTypeRecurrent), kOk);
  EXPECT_EQ(calibrate({Peaking(4, 2)}, kNetTypePlain), Status{0x70004});
  EXPECT_THAT(Errors(), HasSubstr("[rows.txt]'s size[4] is not equal to layer[rows]'s size[8]("));
}

TEST_F(QuantControlTest, AFeatureMapMayStandBeforeAnImage) {
  Calibration net(
      "Input map 1x2x1x1; InnerProduct fc num_output: 2;"
      "Input picture 1x1x8x8; Convolution conv num_output: 2 kernel_size: 3");
  WriteFile("dark.pgm", "P5 8 8 255\n" + std::string(64, 12));
  WriteFile("light.pgm", "P5 8 8 255\n" + std::string(64, 74));
  WriteFile("mean.txt", "10\n");
  net.lists[1] = {"dark.pgm", "light.pgm"};
  net.config.imageType[1] = kImageTypeDefault;
  net.config.normType[1] = 2;
  net.config.meanFile[1] = "mean.txt";
  ASSERT_EQ(net.Run({{1, 2}, {3, 4}}), kOk);
  EXPECT_EQ(net.Node("conv").m_data_delta, 8 * Delta8(64));
  EXPECT_THAT(net.round_mean_datas, ElementsAre(IsEmpty(), ElementsAre(-10)));
}

TEST_F(QuantControlTest, APassKeepsOnlyTheResults) {
  Calibration net("Input data 1x1x1x2; Exp first; Sigmoid second; Log late first");
  net.Node("data").m_output_data[0] = {0.5, 2};
  QuantControl control = net.Control();
  MapArrays arrays;
  ASSERT_EQ(Forward(control, net.Nodes(), false, arrays), kOk);
  EXPECT_EQ(net.Node("first").m_output_data[0].capacity(), 0U);
  EXPECT_THAT(net.Node("late").m_output_data[0],
              testing::Pointwise(testing::DoubleNear(1e-12), {0.5, 2.0}));
  EXPECT_EQ(net.Node("second").m_output_data[0].size(), 2U);
}

size_t ValuesHeldByNodes(const Calibration& net) {
  size_t values = 0;
  for (const NodeList* list : {&net.Inputs(), &net.Nodes()}) {
    for (const OpNode* node : *list) {
      for (const OutputArray& output : node->m_output_data) values += output.capacity();
    }
  }
  return values;
}

// One network run twice in each pass: with the arrays of a plan, and with fresh ones.
struct PlannedBesideFresh {
  explicit PlannedBesideFresh(const std::string& text) : planned(text), fresh(text) {
    for (Calibration* net : {&planned, &fresh}) {
      for (OpNode* node : net->Nodes()) InitDelta(*node);
    }
    arrays.Plan(planned.Inputs(), planned.Nodes());
  }

  // A pass of the samples of `seed`, which gives the results that fresh arrays give. Between
  // passes the nodes and the plan hold the planned arrays and no more, so that the memory does not
  // grow with the samples.
  void RunPass(uint32_t seed) {
    for (size_t i = 0; i < planned.Inputs().size(); ++i) {
      OpNode& input = *planned.Inputs()[i];
      const std::vector<double> sample = RandomValues(input.m_output_blobs[0].Count(), seed + i);
      arrays.Lend(input);
      input.m_output_data[0].assign(sample.begin(), sample.end());
      fresh.Inputs()[i]->m_output_data[0].assign(sample.begin(), sample.end());
    }
    ASSERT_EQ(Forward(planned_control, planned.Nodes(), false, arrays), kOk);
    MapArrays none;
    ASSERT_EQ(Forward(fresh_control, fresh.Nodes(), false, none), kOk);
    for (size_t i = 0; i < planned.Nodes().size(); ++i) {
      const OpNode& node = *planned.Nodes()[i];
      if (node.m_next_nodes.empty()) {
        EXPECT_THAT(node.m_output_data[0], ElementsAreArray(fresh.Nodes()[i]->m_output_data[0]))
            << node.GetName();
      }
    }
    EXPECT_EQ(ValuesHeldByNodes(planned) + arrays.KeptValues(), arrays.PlannedValues())
        << "after the pass of sample " << seed;
  }

  Calibration planned, fresh;
  QuantControl planned_control = planned.Control(), fresh_control = fresh.Control();
  MapArrays arrays;
};

// Maps take turns in the arrays of a pass where their lives do not meet, and each pass gives what
// fresh arrays give.
TEST_F(QuantControlTest, MapsShareArraysOnlyWhereTheirLivesDoNotMeet) {
  constexpr char kConv[] = " num_output: 4 kernel_size: 3 pad: 1;";
  const struct {
    std::string text;
    size_t planned;  // 0 where the sum is not worked out here
  } cases[] = {
      // a keeps its array while b and c run, b takes the input's, and the sum writes over c, which
      // nothing else reads.
      {std::string("Input data 1x2x8x8; Convolution a") + kConv + "Convolution b" + kConv +
           "Convolution c" + kConv + "Eltwise e a c",
       3 * 256},
      // The small map w waits for the sum beside c and d, and leaves the large arrays to them: the
      // large maps take turns in two, and w and the result have small ones of their own.
      {"Input data 1x1x8x8; Convolution a num_output: 16 kernel_size: 3 pad: 1;"
       "Convolution b num_output: 16 kernel_size: 3 pad: 1;"
       "Convolution w num_output: 1 kernel_size: 3 pad: 1;"
       "Convolution c num_output: 16 kernel_size: 3 pad: 1;"
       "Convolution d num_output: 16 kernel_size: 3 pad: 1;"
       "Convolution f num_output: 1 kernel_size: 3 pad: 1; Eltwise e w f",
       2 * 1024 + 2 * 64},
      // The sum s waits for t while y runs. Written over p, in the large array that x left to p,
      // it would keep that array from y, which would need a second; so s has a small one of its
      // own, and the large maps take turns in one.
      {"Input data 1x1x8x8; Convolution a num_output: 1 kernel_size: 3 pad: 1;"
       "Convolution x num_output: 16 kernel_size: 3 pad: 1;"
       "Convolution w num_output: 1 kernel_size: 3 pad: 1;"
       "Convolution p num_output: 1 kernel_size: 3 pad: 1; Eltwise s a p;"
       "Convolution y num_output: 16 kernel_size: 3 pad: 1;"
       "Convolution z num_output: 1 kernel_size: 3 pad: 1; Eltwise t s z; Sigmoid u",
       1024 + 2 * 64},
      // Two inputs, the tops of a Slice, and a result in the middle of the pass.
      {std::string("Input left 1x2x6x6; Input right 1x3x6x6; Concat join left right;"
                   "Convolution mix") +
           kConv +
           "Slice cut mix -> low high slice_point: 2; Sigmoid early low;"
           "Convolution more high num_output: 2 kernel_size: 3 pad: 1; Eltwise sum low more",
       0},
      // A layer in place, a Split, and a second segment after a layer of the host.
      {std::string("Input data 1x2x6x6; Convolution a") + kConv +
           "ReLU r inplace; Split s -> u v; Exp x u; Eltwise y x v; Custom c -> z 1x4x6x6;"
           "Convolution p z" +
           kConv + "Sigmoid q",
       0},
  };
  for (const auto& [text, planned_values] : cases) {
    SCOPED_TRACE(text);
    PlannedBesideFresh nets(text);
    if (planned_values) {
      EXPECT_EQ(nets.arrays.PlannedValues(), planned_values);
    }
    for (const uint32_t seed : {1u, 2u, 3u}) nets.RunPass(seed);
  }
}

// A sum takes the array of an input that only it reads and writes over it, and gives what a fresh
// array gives, with coefficients or without: the input held the values it reads until it read
// them. An input that another node reads, an input node's map, a product and a maximum keep their
// arrays, and so does a map in the input's array where the sum is held to the end of the pass. A
// sum of three is two sums, the second over the first.
TEST_F(QuantControlTest, ASumWritesOverTheInputThatOnlyItReads) {
  constexpr char kConv[] = " num_output: 4 kernel_size: 3 pad: 1;";
  const std::string convs = std::string("Input data 1x4x6x6; Convolution a") + kConv +
                            "Convolution b a" + kConv + "Convolution c a" + kConv;
  const struct {
    std::string text;
    ActivationType activation;
    std::string over;  // the producer written over, or none
  } cases[] = {
      {convs + "Eltwise e a b; Sigmoid t e", ActivationType::kReLU, "b"},
      {convs + "Eltwise e b a; Sigmoid t e", ActivationType::kNone, "b"},
      {convs + "Eltwise e b c; Sigmoid t e", ActivationType::kReLU, "c"},  // the one run last
      {convs + "Eltwise e c b; Sigmoid t e", ActivationType::kSigmoid, "c"},
      {convs + "Eltwise e a b coeff: 2 coeff: -0.5; Sigmoid t e", ActivationType::kReLU, "b"},
      {convs + "Eltwise e a b coeff: -1 coeff: 3; Sigmoid t e", ActivationType::kNone, "b"},
      {convs + "Eltwise e a b", ActivationType::kReLU, ""},  // b has the input's array
      {convs + "Sigmoid s b; Eltwise e a b; Sigmoid t e", ActivationType::kReLU, ""},
      {convs + "Eltwise e a b; Sigmoid s b; Sigmoid t e", ActivationType::kReLU, ""},
      {convs + "Eltwise e b b; Sigmoid t e", ActivationType::kReLU, ""},
      {convs + "Eltwise e a b operation: PROD; Sigmoid t e", ActivationType::kNone, ""},
      {convs + "Eltwise e a b operation: MAX; Sigmoid t e", ActivationType::kNone, ""},
      {convs + "Sigmoid s b; Eltwise e a b c; Sigmoid t e", ActivationType::kReLU, "e_0"},
      {"Input data 1x4x6x6; Input more 1x4x6x6; Eltwise e data more; Sigmoid t e",
       ActivationType::kReLU, ""},
  };
  for (const auto& [text, activation, over] : cases) {
    SCOPED_TRACE(text);
    PlannedBesideFresh nets(text);
    for (Calibration* net : {&nets.planned, &nets.fresh}) {
      net->Node("e").m_af_type = activation;
      net->Node("e").m_relu.negative_slope = 0.25;
    }
    const OpNode* written_over = nets.arrays.WrittenOver(nets.planned.Node("e"));
    EXPECT_EQ(written_over ? written_over->GetName() : "", over);
    for (const uint32_t seed : {1u, 2u}) {
      nets.RunPass(seed);
      EXPECT_EQ(nets.planned.Node("e").m_output_magnitudes,
                nets.fresh.Node("e").m_output_magnitudes);
    }
  }
}

TEST_F(QuantControlTest, LayersWithoutAForwardArePassedOverOrRefused) {
  for (const auto& [type, expected] :
       {std::pair(OpType::kCustom, kOk), std::pair(OpType::kNMS, kOk),
        std::pair(OpType::kSPPPooling, Status{0x8001F}),
        std::pair(OpType::kCReLU, Status{0x80064})}) {
    Calibration net("Input data 1x1x1x2; Exp layer");
    net.Node("layer").SetOpType(type);
    EXPECT_EQ(net.Run({{1, 2}}), expected) << GetOpTypeName(type);
    EXPECT_EQ(net.Control().InferenceForward({}, net.Inputs(), 1), Status{0x80002});
  }
}

}  // namespace
}  // namespace tarlen
