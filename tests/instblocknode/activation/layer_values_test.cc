// The values that the vector layers store, on the model of the machine, against the reference
// forward of the same inputs, in the codes of the layer's consumer.
#include "support/layer_values.h"

#include <gmock/gmock.h>

#include "instblocknode/activation/af_block_node.h"
#include "instblocknode/activation/bn_block_node.h"
#include "instblocknode/activation/eltwise_block_node.h"
#include "instblocknode/activation/layer_between.h"
#include "instblocknode/activation/power_block_node.h"
#include "instblocknode/activation/scale_bias_block_node.h"
#include "instblocknode/activation/threshold_block_node.h"
#include "reference/forwards.h"
#include "support/layer_fixture.h"
#include "support/node_shape.h"

namespace tarlen {
namespace {

// Deltas that give codes from about 0.18 to 42 for the input, and from 0.1 to 24 for the output.
constexpr int32_t kInDelta = -320, kOutDelta = -424;
constexpr int32_t kSecondDelta = -384;
constexpr uint32_t kSecondAddr = 0x400000;
constexpr double kFixedOne = 4096, kFixedStep = 1 / kFixedOne;

// The widths of the layer's input and of its consumer's: what calibration gives a vector layer and
// a consumer of the convolution family in 8 or 16 bits, a chain of vector layers, and an 8-bit
// input.
struct Widths {
  DataBitMode in, out;
};
constexpr Widths kWidths[] = {{DataBitMode::k32Bit, DataBitMode::k8Bit},
                              {DataBitMode::k32Bit, DataBitMode::k16Bit},
                              {DataBitMode::k32Bit, DataBitMode::k32Bit},
                              {DataBitMode::k8Bit, DataBitMode::k8Bit}};

// Slopes of both signs, one for each of `count` channels.
std::vector<double> Slopes(int32_t count) {
  std::vector<double> slopes;
  for (int32_t k = 0; k < count; ++k) slopes.push_back(0.125 * (k % 9) - 0.5);
  return slopes;
}

// The codes that the rounding of a result may span: two of the coarse 8-bit codes, and as much of
// the finer 16-bit ones.
uint32_t MostCodes(DataBitMode mode) { return mode == DataBitMode::k16Bit ? 16 : 2; }

class LayerValues : public LayerFixture {
 protected:
  LayerValues() : LayerFixture(7) {}

  // The layer between a producer and a consumer, the producer's output at the input's address, in
  // the widths of `widths`. A shape of one row of one element is a vector.
  OpNode& MakeNode(OpType type, int32_t c, int32_t h, int32_t w) {
    OpNode& node = MakeLayerBetween(m_nodes, "layer", type, c, h, w);
    node.m_data_bit_mode = widths.in;
    m_nodes[2].m_data_bit_mode = widths.out;
    node.m_data_delta = kInDelta;
    node.m_input_deltas = {kInDelta};
    m_nodes[2].m_data_delta = kOutDelta;
    m_nodes[2].m_input_blobs = node.m_output_blobs;
    m_nodes[2].m_input_blobs[0].m_producer_nodes = {&node};
    if (h == 1 && w == 1) MakeLayerVector(m_nodes);
    return node;
  }

  // Makes the tests that follow use `each`, and names it for the trace.
  std::string UseWidths(const Widths& each) {
    widths = each;
    return "widths " + std::to_string(static_cast<int>(each.in)) + " to " +
           std::to_string(static_cast<int>(each.out));
  }

  // A map of the node's layout in the temporary buffer.
  static MapInMemory RowsOrVector(const OpNode& node, uint64_t address, const Blob& shape,
                                  DataBitMode width, int32_t delta) {
    const uint32_t align = static_cast<uint32_t>(node.m_align_bytes);
    const Format format = FormatOf(width);
    return node.m_bond_type == BondType::kBond0
               ? MapInMemory::Vector(address, shape.Count(), format, delta, align)
               : MapInMemory::Rows(address, shape, format, delta, align);
  }

  // A second producer, whose output lies at kSecondAddr with its own delta.
  void AddSecondInput(OpNode& node) {
    OpNode& producer = m_nodes.emplace_back("in2", OpType::kConvolution);
    node.m_prev_nodes.push_back(&producer);
    node.m_input_addrs.push_back(kSecondAddr);
    node.m_input_deltas.push_back(kSecondDelta);
    node.m_input_blobs.push_back(node.m_input_blobs[0]);
  }

  // Runs the reference forward on random outputs of the producers, then the block on the machine
  // with the same values, and compares what it stores with the forward's output. The forward
  // comes first, as in a compilation, for it makes the words of some layers' parameters. Where
  // the machine computes with parameters rounded to fixed point, `slack` bounds what that costs.
  void Check(OpBlockNode& block, OpNode& node, ForwardFunction forward, double slack = 0) {
    const auto map = [&](uint64_t address, const Blob& shape, DataBitMode width, int32_t delta) {
      return RowsOrVector(node, address, shape, width, delta);
    };
    std::vector<LayerInput> inputs;
    for (size_t i = 0; i < node.m_prev_nodes.size(); ++i) {
      const MapInMemory in =
          map(node.m_input_addrs[i], node.m_input_blobs[i], widths.in, node.m_input_deltas[i]);
      inputs.push_back({in, RandomValues(m_random, in.Count(), in.format, in.delta)});
    }
    const std::vector<double> expected = ReferenceOutput(node, inputs, forward);
    const std::unique_ptr<Machine> machine = RunOnMachine(block, inputs);
    ASSERT_TRUE(machine);
    const MapInMemory out = map(kLayerOutputAddr, node.m_output_blobs[0], widths.out, kOutDelta);
    EXPECT_LE(ExpectMap(*machine, out, expected, slack), MostCodes(widths.out))
        << "the rounding spans too many codes";
  }

  Widths widths = kWidths[0];
};

TEST_F(LayerValues, ScaleAndBias) {
  for (const Widths& each : kWidths) {
    SCOPED_TRACE(UseWidths(each));
    struct Case {
      OpType type;
      bool bias_term;
      int32_t c, h, w;
    };
    // One slice and several; a channel in two slices; rows padded to the alignment; vectors of
    // several slices, whose biases load into the other half.
    for (const auto& [type, bias_term, c, h, w] :
         {Case{OpType::kScale, true, 3, 4, 5}, Case{OpType::kScale, false, 2, 3, 17},
          Case{OpType::kBias, false, 3, 7, 9}, Case{OpType::kScale, true, 2, 300, 100},
          Case{OpType::kScale, true, 40000, 1, 1}, Case{OpType::kBias, false, 20000, 1, 1}}) {
      // A vector's parameters load as its data do, as 32-bit words, so it takes only 32-bit data.
      if (h * w == 1 && widths.in != DataBitMode::k32Bit) continue;
      SCOPED_TRACE(testing::Message() << c << " x " << h << " x " << w);
      OpNode& node = MakeNode(type, c, h, w);
      node.m_scale.bias_term = bias_term;
      for (int k = 0; k < c; ++k) {
        if (type == OpType::kScale) node.m_scale.data.push_back(0.75 - 0.25 * k);
        node.m_scale.bias_data.push_back(0.5 * k - 0.375);
      }
      if (!bias_term && type == OpType::kScale) node.m_scale.bias_data.clear();
      node.m_scale.blob = node.m_bias.blob = Blob(std::vector{c});
      ScaleBiasBlockNode block(node, m_gprs);
      Check(block, node, type == OpType::kScale ? ScaleForward : BiasForward);
    }
  }
}

TEST_F(LayerValues, Eltwise) {
  for (const Widths& each : kWidths) {
    SCOPED_TRACE(UseWidths(each));
    struct Case {
      EltwiseOperation operation;
      std::vector<double> coeffs;
      int32_t c, h, w;
      bool relu = false;
    };
    // One block, and blocks of two slices of each input; weighted sums; a merged ReLU.
    for (const auto& [operation, coeffs, c, h, w, relu] :
         {Case{EltwiseOperation::kSum, {}, 3, 4, 5}, Case{EltwiseOperation::kSum, {}, 2, 300, 130},
          Case{EltwiseOperation::kSum, {0.5, -1.25}, 3, 7, 9},
          Case{EltwiseOperation::kSum, {1, 1}, 2, 5, 17, true},
          Case{EltwiseOperation::kMax, {}, 3, 4, 5}, Case{EltwiseOperation::kMax, {}, 2, 300, 130},
          Case{EltwiseOperation::kProd, {}, 3, 6, 7},
          Case{EltwiseOperation::kSum, {}, 4000, 1, 1}}) {
      SCOPED_TRACE(testing::Message()
                   << static_cast<int>(operation) << " " << c << " x " << h << " x " << w);
      OpNode& node = MakeNode(OpType::kEltwise, c, h, w);
      AddSecondInput(node);
      node.m_eltwise = {.operation = operation, .coeffs = coeffs};
      if (relu) node.m_af_type = ActivationType::kReLU;
      EltwiseBlockNode block(node, m_gprs);
      Check(block, node, EltwiseForward);
    }
  }
}

TEST_F(LayerValues, BatchNorm) {
  for (const Widths& each : kWidths) {
    SCOPED_TRACE(UseWidths(each));
    // One slice, a plane in several slices, and planes that share a slice.
    for (const auto& [c, h, w] : {std::tuple{3, 4, 5}, {2, 300, 100}, {5, 2, 3}}) {
      SCOPED_TRACE(testing::Message() << c << " x " << h << " x " << w);
      OpNode& node = MakeNode(OpType::kBN, c, h, w);
      for (int k = 0; k < c; ++k) {
        node.m_bn.mean_data.push_back(0.3 * k - 0.5);
        node.m_bn.var_data.push_back(0.5 + 0.7 * k);
      }
      BnBlockNode block(node, m_gprs);
      // The factors are at most 1.5 and the inputs at most 42.
      Check(block, node, BatchNormForward, 44 * kFixedStep);
    }
  }
}

TEST_F(LayerValues, ReluFamily) {
  for (const Widths& each : kWidths) {
    SCOPED_TRACE(UseWidths(each));
    struct Case {
      OpType type;
      double slope;
      std::vector<double> prelu_slopes;
      int32_t c, h, w;
    };
    for (const auto& [type, slope, prelu_slopes, c, h, w] :
         {Case{OpType::kReLUAF, 0, {}, 3, 4, 5}, Case{OpType::kReLUAF, 0.125, {}, 2, 300, 130},
          Case{OpType::kReLUAF, -0.5, {}, 4000, 1, 1}, Case{OpType::kAbsAF, 0, {}, 3, 7, 9},
          Case{OpType::kPReLUAF, 0.25, {0.25}, 3, 4, 5},
          Case{OpType::kPReLUAF, 0, {0.5, -0.25, 0.125}, 3, 40, 50},
          // A plane of two blocks: a row fills one, and the second is the last.
          Case{OpType::kPReLUAF, 0, {0.5, -0.25}, 2, 2, 10000},
          Case{OpType::kPReLUAF, 0.25, {0.25}, 3000, 1, 1},
          Case{OpType::kPReLUAF, 0, Slopes(5000), 5000, 1, 1},
          Case{OpType::kPReLUAF, 0, Slopes(20000), 20000, 1, 1}}) {
      SCOPED_TRACE(testing::Message()
                   << static_cast<int>(type) << " " << c << " x " << h << " x " << w);
      // A slope for every plane reads 32-bit words, which is what calibration gives a PReLU.
      if (prelu_slopes.size() > 1 && h * w > 1 && widths.in != DataBitMode::k32Bit) continue;
      OpNode& node = MakeNode(type, c, h, w);
      node.m_relu.negative_slope = slope;
      node.m_relu.prelu_c = static_cast<int32_t>(slope * kFixedOne);
      node.m_relu.channel_shared = prelu_slopes.size() == 1;
      node.m_relu.prelu_slopes = prelu_slopes;
      for (const double prelu_slope : prelu_slopes)
        node.m_relu.prelu_c_values.push_back(static_cast<int32_t>(prelu_slope * kFixedOne));
      AFBlockNode block(node, m_gprs);
      Check(block, node,
            type == OpType::kAbsAF     ? AbsForward
            : type == OpType::kPReLUAF ? PreluForward
                                       : ReluForward);
    }
  }
}

// A sigmoid and a tanh look up the lookup table of their own, each element once, of its input,
// with the bounds of the function's range, [0, 1] or [-1, 1] in words of 12 fraction bits, and a
// range of 4.
TEST_F(LayerValues, SigmoidAndTanhLookUpTheirInputs) {
  constexpr int64_t kOne = 4096, kRange = 4;
  const struct {
    OpType type;
    std::vector<int64_t> lookup;  // upper bound, lower bound, range
  } functions[] = {{OpType::kSigmoidAF, {kOne, 0, kRange}},
                   {OpType::kTanHAF, {kOne, -kOne, kRange}}};
  for (const Widths& each : kWidths) {
    SCOPED_TRACE(UseWidths(each));
    for (const auto& [type, lookup] : functions) {
      for (const auto& [c, h, w] : {std::tuple{3, 4, 5}, {2, 300, 130}, {4000, 1, 1}}) {
        SCOPED_TRACE(testing::Message()
                     << static_cast<int>(type) << " " << c << " x " << h << " x " << w);
        OpNode& node = MakeNode(type, c, h, w);
        const MapInMemory in =
            RowsOrVector(node, node.m_input_addrs[0], node.m_input_blobs[0], widths.in, kInDelta);
        const std::vector<LayerInput> inputs = {
            {in, RandomValues(m_random, in.Count(), in.format, in.delta)}};
        AFBlockNode block(node, m_gprs);
        const std::unique_ptr<Machine> machine = RunOnMachine(block, inputs);
        ASSERT_TRUE(machine);
        const MapInMemory out =
            RowsOrVector(node, kLayerOutputAddr, node.m_output_blobs[0], widths.out, kOutDelta);
        const OpenedStep chain[] = {{.what = kLookupTable, .numbers = lookup}};
        ExpectMapFrom(*machine, out, chain, inputs[0].values, 0);
      }
    }
  }
}

TEST_F(LayerValues, Threshold) {
  for (const Widths& each : kWidths) {
    SCOPED_TRACE(UseWidths(each));
    for (const auto& [c, h, w] : {std::tuple{3, 4, 5}, {2, 300, 130}, {4000, 1, 1}}) {
      SCOPED_TRACE(testing::Message() << c << " x " << h << " x " << w);
      OpNode& node = MakeNode(OpType::kThreshold, c, h, w);
      // Between two codes, so that the rounding of a load never tips a comparison.
      node.m_threshold.threshold = 0.9;
      ThresholdBlockNode block(node, m_gprs);
      Check(block, node, ThresholdForward);
    }
  }
}

// The exponents whose chains are products and multiply-adds: the lookup tables of the others are
// the machine's own.
TEST_F(LayerValues, Power) {
  for (const Widths& each : kWidths) {
    SCOPED_TRACE(UseWidths(each));
    // A power reads 32-bit words, which is what calibration gives it.
    if (widths.in != DataBitMode::k32Bit) continue;
    for (const double power : {0.0, 1.0, 2.0, 3.0}) {
      for (const auto& [c, h, w] : {std::tuple{3, 4, 5}, {2, 300, 100}, {4000, 1, 1}}) {
        SCOPED_TRACE(testing::Message() << power << ": " << c << " x " << h << " x " << w);
        OpNode& node = MakeNode(OpType::kPower, c, h, w);
        // Small enough that a cube stays within the codes.
        node.m_power = {.power = power, .scale = 0.125, .shift = -0.25};
        PowerBlockNode block(node, m_gprs);
        Check(block, node, PowerForward);
      }
    }
  }
}

// A layer whose input fits one slice hands its result to a vector layer after it through the input
// buffer, and that layer starts from the half that it was left in.
TEST_F(LayerValues, AChainPassesItsResultInTheBuffer) {
  for (const Widths& each : kWidths) {
    SCOPED_TRACE(UseWidths(each));
    for (const auto& [c, h, w] : {std::tuple{3, 4, 5}, {2, 60, 100}, {4000, 1, 1}}) {
      SCOPED_TRACE(testing::Message() << c << " x " << h << " x " << w);
      OpNode& first = MakeNode(OpType::kReLUAF, c, h, w);
      first.m_relu.negative_slope = 0.125;
      first.m_relu.prelu_c = static_cast<int32_t>(0.125 * kFixedOne);
      // The consumer becomes the second layer, before a consumer of its own.
      OpNode& second = m_nodes[2];
      OpNode& consumer = m_nodes.emplace_back("out2", OpType::kConvolution);
      second.SetOpType(OpType::kAbsAF);
      first.m_id = 1;
      second.m_id = 2;
      first.m_next_nodes = {&second};
      second.m_data_bit_mode = DataBitMode::k32Bit;
      second.m_data_delta = 0;
      second.m_input_deltas = {0};
      second.m_bond_type = first.m_bond_type;
      SetShape(second, {c, h, w});
      second.m_input_addrs = {kSecondAddr};
      second.m_output_addrs = {kLayerOutputAddr};
      second.m_output_blobs = consumer.m_input_blobs = second.m_input_blobs;
      second.m_input_blobs[0].m_producer_nodes = {&first};
      consumer.m_input_blobs[0].m_producer_nodes = {&second};
      second.m_next_nodes = {&consumer};
      consumer.m_prev_nodes = {&second};
      consumer.m_data_bit_mode = widths.out;
      consumer.m_data_delta = kOutDelta;

      const MapInMemory in =
          RowsOrVector(first, kLayerInputAddr, first.m_input_blobs[0], widths.in, kInDelta);
      const std::vector<LayerInput> inputs = {
          {in, RandomValues(m_random, in.Count(), in.format, in.delta)}};
      const std::vector<LayerInput> between = {{in, ReferenceOutput(first, inputs, ReluForward)}};
      const std::vector<double> expected = ReferenceOutput(second, between, AbsForward);

      AFBlockNode first_block(first, m_gprs), second_block(second, m_gprs);
      first_block.AddNextBlockNode(second_block);
      OpBlockNode* const blocks[] = {&first_block, &second_block};
      const std::unique_ptr<Machine> machine = RunOnMachine(blocks, inputs);
      ASSERT_TRUE(machine);
      EXPECT_TRUE(second.m_m2m_flag);
      const MapInMemory out =
          RowsOrVector(second, kLayerOutputAddr, second.m_output_blobs[0], widths.out, kOutDelta);
      EXPECT_LE(ExpectMap(*machine, out, expected), MostCodes(widths.out));
    }
  }
}

}  // namespace
}  // namespace tarlen
