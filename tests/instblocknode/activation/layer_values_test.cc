// The values that the vector layers store, on the model of the machine, against the reference
// forward of the same inputs, in the codes of the layer's consumer.
#include <gmock/gmock.h>

#include <deque>
#include <random>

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
  std::vector<double> RandomCodes(size_t count) {
    const LogCodes codes{Format::kLog8, kInDelta};
    std::uniform_int_distribution<int32_t> index(1, 100);
    std::bernoulli_distribution negative(0.3);
    std::vector<double> values(count);
    for (double& value : values)
      value = (negative(m_random) ? -1 : 1) * codes.Magnitude(index(m_random));
    return values;
  }

  // Generates the block, runs it on the machine with the producer's output `input`, and compares
  // what it stores with the reference forward.
  void Check(OpBlockNode& block, OpNode& node, ForwardFunction forward) {
    ASSERT_EQ(block.Generate(), kOk) << m_workspace.Errors();
    const TableRowsAt rows = LayOutRows(block);
    const Walk walk =
        WalkBlock(block, {.load_word = [&](const Step&, Word address, uint32_t) -> Word {
                    return address ? rows.param_word(*address) : std::nullopt;
                  }});
    const uint32_t align = static_cast<uint32_t>(node.m_align_bytes);
    const MapInMemory in =
        MapInMemory::Rows(kLayerInputAddr, node.m_input_blobs[0], Format::kLog8, kInDelta, align);
    const MapInMemory out = MapInMemory::Rows(kLayerOutputAddr, node.m_output_blobs[0],
                                              Format::kLog8, kOutDelta, align);
    const std::vector<double> input = RandomCodes(in.Count());

    Machine machine(rows);
    PutMap(machine, in, input);
    machine.Run(walk);
    ASSERT_EQ(machine.fault, "");

    OpNode& producer = m_nodes[0];
    producer.m_output_names = {producer.GetName()};
    producer.m_output_blobs = node.m_input_blobs;
    node.m_input_names = {producer.GetName()};
    producer.m_output_data.resize(1);
    producer.m_output_data[0].assign(input.begin(), input.end());
    node.m_output_data.resize(1);
    PlainContext context;
    ASSERT_EQ(forward(context, node), kOk);
    const std::vector<double> expected(node.m_output_data[0].begin(), node.m_output_data[0].end());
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

}  // namespace
}  // namespace tarlen
