/*
 * Builds small networks from text, imports them and checks what becomes of the layers that follow
 * a producer: a layer is either folded into the node before it or kept as a node of its own. Some
 * tests compare values, by applying each node's activation in turn or by running the reference
 * forwards over the node list. Others compare the names of the nodes that are left, or the folded
 * parameters and flags on the producer. The value tests catch a fold that changes the result, and
 * the name tests catch a fold that is missing or should not happen.
 */
#include <gmock/gmock.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "reference/forward_map.h"
#include "support/graph_invariants.h"
#include "support/network.h"
#include "support/plain_context.h"
#include "support/workspace.h"

namespace tarlen {
namespace {

using testing::IsEmpty;

// Ends in a semicolon so that a test can append further layers directly. The two outputs matter:
// per-channel parameters in the rows, such as the PReLU slopes, come in pairs.
const std::string kConv = "Input data 1x2x8x8; Convolution conv num_output: 2 kernel_size: 1;";

// The slope touches only values below zero, and a negative slope turns them positive: -3 with
// slope -0.5 gives 1.5.
double Leaky(double x, double slope) { return x < 0 ? x * slope : x; }
double Sigmoid(double x) { return 1 / (1 + std::exp(-x)); }

// What a node's own or merged activation does to a value of the first channel.
double Activate(const OpNode& node, double x) {
  // An activation node counts by its own type alone; m_af_type is consulted only for other nodes,
  // such as a convolution that took an activation over.
  const auto is = [&](OpType own, ActivationType merged) {
    return node.IsOneOf(own) || (!node.IsActivationOp() && node.m_af_type == merged);
  };
  if (is(OpType::kReLUAF, ActivationType::kReLU)) x = Leaky(x, node.m_relu.negative_slope);
  // Slope 0 belongs to the first channel, which is why the table below expects 0.125 from "=
  // [0.125, 1]".
  if (is(OpType::kPReLUAF, ActivationType::kPReLU)) x = Leaky(x, node.m_relu.prelu_slopes[0]);
  if (is(OpType::kAbsAF, ActivationType::kAbs)) x = std::abs(x);
  if (is(OpType::kSigmoidAF, ActivationType::kSigmoid)) x = Sigmoid(x);
  if (is(OpType::kTanHAF, ActivationType::kTanH)) x = std::tanh(x);
  return x;
}

// Tries every ordered pair from the table, 49 in all, without saying whether a layer must fold.
// Convolution weights play no part, since Activate looks at activations only. The order of two
// slopes matters: -3 through slope -0.5 gives 1.5, which a plain ReLU keeps, whereas multiplying
// the slopes, -0.5 * 0, would give 0.
TEST(InPlaceLayers, AnyTwoActivationsKeepTheirMeaning) {
  struct Activation {
    std::string type;
    std::string parameters;
    std::function<double(double)> apply;
  };
  const Activation activations[] = {
      {"ReLU", "", [](double x) { return Leaky(x, 0); }},
      {"ReLU", "negative_slope: 0.25", [](double x) { return Leaky(x, 0.25); }},
      {"ReLU", "negative_slope: -0.5", [](double x) { return Leaky(x, -0.5); }},
      {"PReLU", "= [0.125, 1]", [](double x) { return Leaky(x, 0.125); }},
      {"AbsVal", "", [](double x) { return std::abs(x); }},
      {"Sigmoid", "", Sigmoid},
      {"TanH", "", [](double x) { return std::tanh(x); }}};
  const Workspace workspace;
  for (const Activation& first : activations) {
    for (const Activation& second : activations) {
      const std::string text = kConv + first.type + " a inplace " + first.parameters + ";" +
                               second.type + " b inplace " + second.parameters;
      const ImportedNetwork net(text);
      ASSERT_EQ(net.status, kOk) << text;
      // One value on each side of zero, so that both branches of Leaky are taken.
      for (const double input : {-3.0, 2.0}) {
        double value = input;
        for (const OpNode* node : net.Nodes()) value = Activate(*node, value);
        EXPECT_DOUBLE_EQ(value, second.apply(first.apply(input))) << text;
      }
    }
  }
}

// What the double-precision forwards of the network's layers give for these input values.
std::vector<double> RunForwards(const ImportedNetwork& net, const std::vector<double>& input) {
  // Fills the first input in channel order, so the values of channel 0 come before those of
  // channel 1. The nodes then run in list order, which works only if each stands behind the nodes
  // it reads from.
  net.Inputs().front()->m_output_data[0].assign(input.begin(), input.end());
  PlainContext context;
  for (OpNode* node : net.Nodes()) {
    const ForwardFunction forward = FindForward(node->GetOpType());
    EXPECT_NE(forward, nullptr) << node->GetName();
    // EXPECT_NE records the failure but goes on, and the ASSERT macros cannot be used in a
    // function that returns a value. The empty result then also fails the comparison in the
    // caller, because the sizes differ.
    if (!forward) return {};
    EXPECT_EQ(forward(context, *node), kOk) << node->GetName();
  }
  const auto& output = net.Nodes().back()->m_output_data[0];
  return {output.begin(), output.end()};
}

// Each row must end up as a single node whose forward gives the same values as the two layers in
// sequence. In the first row, -2 in channel 1 becomes 1 under slope -0.5 and the ReLU keeps it; a
// fold that merely set the slope to 0 would give 0.
TEST(InPlaceLayers, AFoldedReluAppliesAfterAllThatItsProducerComputes) {
  using Layer = std::function<double(double x, int channel)>;
  const auto leaky = [](double slope) -> Layer {
    return [slope](double x, int) { return Leaky(x, slope); };
  };
  const Layer per_channel = [](double x, int channel) { return Leaky(x, channel ? -0.5 : 0.25); };
  // A row has room for two functions, so the third layer of the last row is joined to the second
  // here: -3 becomes -1.5, then -0.0006, then 0.0006.
  const Layer tiny_then_abs = [](double x, int) { return std::abs(Leaky(x, 0.0004)); };
  // The convolutions in the rows have the identity matrix as weights and no offset, so they pass
  // their input on and only the activations show in the result.
  const struct {
    std::string layers;
    Layer first;
    Layer second;
    bool width_twice = false;  // the producer joins two copies of the input along the width
  } rows[] = {
      {"PReLU a data -> r = [0.25, -0.5]; ReLU b r inplace", per_channel, leaky(0)},
      {"PReLU a data -> r channel_shared: true = [0.25]; ReLU b r inplace", leaky(0.25), leaky(0)},
      {"ReLU a data -> r negative_slope: 0.5; ReLU b r inplace", leaky(0.5), leaky(0)},
      {"ReLU a data -> r negative_slope: -0.5; ReLU b r inplace", leaky(-0.5), leaky(0)},
      {"ReLU a data -> r negative_slope: 2; ReLU b r inplace negative_slope: 0.0002", leaky(2),
       leaky(0.0002)},
      {"Convolution c num_output: 2 kernel_size: 1 = [1, 0, 0, 1] [0, 0];"
       " ReLU a inplace negative_slope: 2; ReLU b inplace negative_slope: 0.0002",
       leaky(2), leaky(0.0002)},
      {"Concat c data data axis: 3; ReLU a inplace negative_slope: 2;"
       " ReLU b inplace negative_slope: 0.0002",
       leaky(2), leaky(0.0002), true},
      {"Concat c data data axis: 3; ReLU a inplace negative_slope: 0.5; ReLU b inplace", leaky(0.5),
       leaky(0), true},
      // A first slope below the fixed-point step still lets negative values through.
      {"ReLU a data -> r negative_slope: 0.0002; ReLU b r inplace", leaky(0.0002), leaky(0)},
      {"Convolution c num_output: 2 kernel_size: 1 = [1, 0, 0, 1] [0, 0];"
       " ReLU a inplace negative_slope: 0.0002; ReLU b inplace negative_slope: 2",
       leaky(0.0002), leaky(2)},
      {"Convolution c num_output: 2 kernel_size: 1 = [1, 0, 0, 1] [0, 0];"
       " ReLU a inplace negative_slope: 0.0002; PReLU b inplace channel_shared: true = [0.5]",
       leaky(0.0002), leaky(0.5)},
      {"Concat c data data axis: 3; ReLU a inplace negative_slope: 0.5;"
       " ReLU b inplace negative_slope: 0.0004; AbsVal d inplace",
       leaky(0.5), tiny_then_abs, true},
  };
  constexpr int kChannels = 2;
  constexpr int kWidth = 3;
  // Channel 0 holds -3, 0.5, -0.25 and channel 1 holds -2, 4, -1, so both have values of either
  // sign.
  const std::vector<double> input = {-3, 0.5, -0.25, -2, 4, -1};
  const Workspace workspace;
  for (const auto& [layers, first, second, width_twice] : rows) {
    const ImportedNetwork net("Input data 1x2x1x3;" + layers);
    EXPECT_EQ(net.status, kOk) << layers;
    if (net.status != kOk) continue;
    // Without this check, two unfolded nodes would give the right values too and the row would
    // prove nothing about folding.
    EXPECT_EQ(net.Nodes().size(), 1) << layers;

    // The two layers one after the other; their slopes are held in single precision.
    std::vector<double> expected;
    // Follows the memory order of the output. With width_twice, channel 0 gives its three values
    // twice before channel 1 starts at input[1 * 3 + 0], which is -2.
    for (int channel = 0; channel < kChannels; ++channel) {
      for (int copy = 0; copy < (width_twice ? 2 : 1); ++copy) {
        for (int k = 0; k < kWidth; ++k) {
          const double x = input[channel * kWidth + k];
          expected.push_back(second(first(x, channel), channel));
        }
      }
    }
    // The tolerance lies above the rounding of a slope to a float, about 1e-11 for 0.0002, and far
    // below the effect of losing that slope, which is 0.0012 for a value of -6.
    EXPECT_THAT(RunForwards(net, input), testing::Pointwise(testing::DoubleNear(1e-9), expected))
        << layers;
  }
}

TEST(InPlaceLayers, FoldOnlyWhereTheProducerCanCarryThem) {
  // Each row pairs the layers behind conv with the names of the nodes that must be left; a name
  // that is missing was folded. In the first row both ReLUs go into conv, but the Sigmoid stays
  // because conv already has an activation. A BatchNorm behind a ReLU takes over as a new node.
  const std::pair<std::string, std::string> rows[] = {
      {"ReLU a inplace; ReLU b inplace; Sigmoid c inplace", "conv c"},
      {"ReLU a", "conv a"},
      {"BatchNorm a inplace; BatchNorm b inplace", "conv b"},
      {"ReLU a inplace; BatchNorm b inplace", "conv b"},
      {"Pooling p pool: MAX kernel_size: 2; BatchNorm a inplace", "conv p a"},
      {"Pooling p pool: MAX kernel_size: 2; TanH a inplace", "conv p"},
      {"InnerProduct fc num_output: 2; PReLU a inplace", "conv fc a"},
      {"InnerProduct fc num_output: 2; PReLU a inplace channel_shared: true", "conv fc"},
      {"Eltwise e conv conv; ReLU a inplace; ReLU b inplace", "conv e"},
      {"Eltwise e conv conv; ReLU a inplace negative_slope: 0.5", "conv e a"},
      {"Eltwise e conv conv; AbsVal a inplace", "conv e a"},
      {"Concat c conv conv; ReLU a inplace", "conv c a"},
      {"Power p inplace; ReLU a inplace", "conv p a"},
      // The absolute value belongs behind the Power, not in the convolution before it.
      {"Power p inplace; AbsVal a inplace", "conv p a"},
      // The Softmax must get the values as they were before the layer in place.
      {"Softmax s; ReLU a conv inplace", "conv s a"},
      {"Softmax s; Scale a conv inplace", "conv s a"},
      {"Convolution g num_output: 2 kernel_size: 1 group: 2; BatchNorm a inplace;"
       "Scale b inplace bias_term: true; ReLU c inplace",
       "conv g_slice g_group_0 g_group_1 g"},
  };
  const Workspace workspace;
  for (const auto& [layers, nodes] : rows) {
    // The same names are expected with and without weights, so the decision to fold must not
    // depend on weight values.
    for (const bool description_only : {false, true}) {
      const ImportedNetwork net(kConv + layers, {.description_only = description_only});
      ASSERT_EQ(net.status, kOk) << layers;
      EXPECT_EQ(net.NodeNames(), nodes) << layers;
      EXPECT_THAT(GraphViolations(net.Nodes(), net.Inputs()), IsEmpty()) << layers;
    }
  }
  // An input does not take over an activation, so the ReLU stays a node even though it is the
  // first layer.
  EXPECT_EQ(ImportedNetwork("Input data 1x2x8x8; ReLU a inplace").NodeNames(), "a");
}

// A grouped convolution is split into one node for each group, and each must get only its own
// channels' part of the folded parameters.
TEST(InPlaceLayers, GroupsGetTheirShareOfFoldedValues) {
  const Workspace workspace;
  const ImportedNetwork net(R"(
      Input data 1x2x8x8
      Convolution g num_output: 2 kernel_size: 1 group: 2
      BatchNorm bn inplace eps: 0.5 = [2, 4] [6, 8] [2]
      Scale gain inplace bias_term: true = [5, 6] [7, 8])");
  ASSERT_EQ(net.status, kOk);
  const OpNode& second = net.Node("g_group_1");
  EXPECT_TRUE(second.m_bn.merged && second.m_scale.merged && second.m_scale.after_bn);
  EXPECT_EQ(second.m_bn.eps, 0.5);
  // The third blob, 2, divides the stored variances: [6, 8] becomes [3, 4], and the second group
  // keeps the 4. Comparing whole vectors also shows that the first group's value is not there.
  EXPECT_EQ(second.m_bn.var_data, std::vector{4.0});
  EXPECT_EQ(second.m_scale.data, std::vector{6.0});
  EXPECT_EQ(second.m_scale.bias_data, std::vector{8.0});
}

// The marker is taken off the name, so conv_report becomes conv and the layer works in place. Once
// it is folded, the request to report must live on in conv's output blob.
TEST(InPlaceLayers, AFoldedLayerLeavesItsReportMarkToTheProducer) {
  const Workspace workspace;
  for (const std::string type : {"ReLU", "PReLU", "Sigmoid", "BatchNorm", "Dropout"}) {
    const ImportedNetwork net(kConv + type + " a conv -> conv_report; Softmax s");
    ASSERT_EQ(net.NodeNames(), "conv s");
    EXPECT_EQ(net.Node("conv").m_output_blobs[0].m_report_flag, ReportFlag::kToHost) << type;
  }
}

}  // namespace
}  // namespace tarlen
