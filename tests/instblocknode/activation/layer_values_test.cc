// The values that the vector layers store, on the model of the machine, against the reference
// forward of the same inputs, in the codes of the layer's consumer.
#include <gmock/gmock.h>

#include <deque>
#include <random>

#include "instblocknode/activation/eltwise_block_node.h"
#include "instblocknode/activation/layer_between.h"
#include "instblocknode/activation/scale_bias_block_node.h"
#include "reference/forwards.h"
#include "support/block_walk.h"
#include "support/machine_model.h"
#include "support/workspace.h"

namespace tarlen {
namespace {

// Deltas that give codes from about 0.18 to 42 for the input, and from 0.1 to 24 for the output.
constexpr int32_t kInDelta = -320, kOutDelta = -424;
constexpr int32_t kSecondDelta = -384;
constexpr uint32_t kSecondAddr = 0x400000;

struct PlainContext : ForwardContext {
  Status UpdateIo(std::span<OpNode* const> /*nodes*/) override { return kOk; }
  Status WeightQuantization(OpNode& /*node*/) override { return kOk; }
  Status BiasQuantization(OpNode& /*node*/) override { return kOk; }
};

class LayerValues : public testing::Test {
 protected:
  // The layer between a producer and a consumer of 8-bit data, the producer's output at the
  // input's address.
  OpNode& MakeNode(OpType type, int32_t c, int32_t h, int32_t w) {
    OpNode& node = MakeLayerBetween(m_nodes, "layer", type, c, h, w);
    for (OpNode& each : m_nodes) each.m_data_bit_mode = DataBitMode::k8Bit;
    node.m_data_delta = kInDelta;
    node.m_input_deltas = {kInDelta};
    m_nodes[2].m_data_delta = kOutDelta;
    return node;
  }

  // Values of codes spread over both signs and most of the codes' range.
  std::vector<double> RandomCodes(size_t count, int32_t delta) {
    const LogCodes codes{Format::kLog8, delta};
    std::uniform_int_distribution<int32_t> index(1, 100);
    std::bernoulli_distribution negative(0.3);
    std::vector<double> values(count);
    for (double& value : values)
      value = (negative(m_random) ? -1 : 1) * codes.Magnitude(index(m_random));
    return values;
  }

  // A second producer, whose output lies at kSecondAddr with its own delta.
  void AddSecondInput(OpNode& node) {
    OpNode& producer = m_nodes.emplace_back("in2", OpType::kConvolution);
    producer.m_data_bit_mode = DataBitMode::k8Bit;
    node.m_prev_nodes.push_back(&producer);
    node.m_input_addrs.push_back(kSecondAddr);
    node.m_input_deltas.push_back(kSecondDelta);
    node.m_input_blobs.push_back(node.m_input_blobs[0]);
  }

  // Generates the block, runs it on the machine with random outputs of the producers, and compares
  // what it stores with the reference forward of the same values.
  void Check(OpBlockNode& block, OpNode& node, ForwardFunction forward) {
    ASSERT_EQ(block.Generate(), kOk) << m_workspace.Errors();
    const TableRowsAt rows = LayOutRows(block);
    const Walk walk =
        WalkBlock(block, {.load_word = [&](const Step&, Word address, uint32_t) -> Word {
                    return address ? rows.param_word(*address) : std::nullopt;
                  }});
    const auto map = [&](uint64_t address, const Blob& shape, int32_t delta) {
      const uint32_t align = static_cast<uint32_t>(node.m_align_bytes);
      return node.m_bond_type == BondType::kBond0
                 ? MapInMemory::Vector(address, shape.Count(), Format::kLog8, delta, align)
                 : MapInMemory::Rows(address, shape, Format::kLog8, delta, align);
    };

    Machine machine(rows);
    node.m_input_names.clear();
    for (size_t i = 0; i < node.m_prev_nodes.size(); ++i) {
      const MapInMemory in =
          map(node.m_input_addrs[i], node.m_input_blobs[i], node.m_input_deltas[i]);
      const std::vector<double> input = RandomCodes(in.Count(), node.m_input_deltas[i]);
      PutMap(machine, in, input);
      OpNode& producer = *node.m_prev_nodes[i];
      producer.m_output_names = {producer.GetName()};
      producer.m_output_blobs = {node.m_input_blobs[i]};
      producer.m_output_data.resize(1);
      producer.m_output_data[0].assign(input.begin(), input.end());
      node.m_input_names.push_back(producer.GetName());
    }
    machine.Run(walk);
    ASSERT_EQ(machine.fault, "");

    node.m_output_data.resize(1);
    PlainContext context;
    ASSERT_EQ(forward(context, node), kOk);
    const std::vector<double> expected(node.m_output_data[0].begin(), node.m_output_data[0].end());
    const MapInMemory out = map(kLayerOutputAddr, node.m_output_blobs[0], kOutDelta);
    EXPECT_LE(ExpectMap(machine, out, expected), 2u) << "the rounding spans too many codes";
  }

  Workspace m_workspace;
  GPRManager m_gprs;
  std::deque<OpNode> m_nodes;
  std::mt19937 m_random{7};
};

TEST_F(LayerValues, ScaleAndBias) {
  struct Case {
    OpType type;
    bool bias_term;
    int32_t c, h, w;
  };
  // One slice and several; a channel in two slices; rows padded to the alignment.
  for (const auto& [type, bias_term, c, h, w] :
       {Case{OpType::kScale, true, 3, 4, 5}, Case{OpType::kScale, false, 2, 3, 17},
        Case{OpType::kBias, false, 3, 7, 9}, Case{OpType::kScale, true, 2, 300, 100}}) {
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

TEST_F(LayerValues, Eltwise) {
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
        Case{EltwiseOperation::kProd, {}, 3, 6, 7}, Case{EltwiseOperation::kSum, {}, 4000, 1, 1}}) {
    SCOPED_TRACE(testing::Message()
                 << static_cast<int>(operation) << " " << c << " x " << h << " x " << w);
    OpNode& node = MakeNode(OpType::kEltwise, c, h, w);
    if (h == 1 && w == 1) node.m_bond_type = m_nodes[2].m_bond_type = BondType::kBond0;
    AddSecondInput(node);
    node.m_eltwise = {.operation = operation, .coeffs = coeffs};
    if (relu) node.m_af_type = ActivationType::kReLU;
    EltwiseBlockNode block(node, m_gprs);
    Check(block, node, EltwiseForward);
  }
}

}  // namespace
}  // namespace tarlen
