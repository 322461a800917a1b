// What an inner product stores, on the model of the machine: for each batch item and output, the
// sum over the input blocks of what the engines left for that item and output, in the consumer's
// code at the item's row of the output. The engines' products are given values of their own, so
// that an element added to the wrong one, or to none, shows.
#include <gmock/gmock.h>

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "instblocknode/core/fc_block_node.h"
#include "instblocknode/core/fc_layer.h"
#include "support/layer_values.h"
#include "support/workspace.h"

namespace tarlen {
namespace {

constexpr uint32_t kBatchPerPass = 256;  // of 8-bit calculation
constexpr int32_t kConsumerDelta = -424;

// A value of the engines' fixed point for each element of each of their stores, all apart.
double EngineValue(uint32_t store, uint32_t row, uint32_t element) {
  const uint64_t mixed = (uint64_t{store} * 7919 + uint64_t{row} * 104729 + element * 31) % 40001;
  return (static_cast<double>(mixed) - 20000) / 4096;
}

struct Layer {
  int32_t inputs, outputs;
  uint32_t blocks;  // of the input: 1024 elements to a block in 8-bit calculation
};

// The layer before a convolution that reads 8-bit codes, on the machine, for `items` batch items.
std::unique_ptr<Machine> RunFc(const Layer& layer, uint32_t items,
                               ActivationType activation = ActivationType::kNone,
                               int32_t prelu_c = 0) {
  std::deque<OpNode> nodes;
  OpNode& node = nodes.emplace_back("fc", OpType::kInnerProduct);
  OpNode& consumer = nodes.emplace_back("consumer", OpType::kConvolution);
  node.m_id = 0;
  consumer.m_id = 1;
  MakeVectorFc(node, layer.inputs, layer.outputs, /*is_16bit=*/false);
  node.m_af_type = activation;
  node.m_relu.prelu_c = prelu_c;
  consumer.m_data_bit_mode = DataBitMode::k8Bit;
  consumer.m_data_delta = kConsumerDelta;
  node.m_next_nodes = {&consumer};
  consumer.m_prev_nodes = {&node};

  GPRManager gprs;
  FCBlockNode block(node, gprs);
  OpBlockNode* const blocks[] = {&block};
  // Weight loads of some address and length; their contents are the engines' business.
  WalkOptions options{.gprs = {{REG_FLX_BATCH_NUM, items}},
                      .load_word = [](const Step&, Word address, uint32_t) -> Word {
                        return address && *address / 4 % 2 ? 64 : 0x100;
                      }};
  return RunOnMachine(blocks, {}, std::move(options), nullptr,
                      [](Machine& m) { m.engine_values = EngineValue; });
}

// The output of `items` batch items, one row each.
MapInMemory OutputOf(const Layer& layer, uint32_t items) {
  const auto outputs = static_cast<uint32_t>(layer.outputs);
  const uint32_t row_bytes = (outputs + kFcAlign - 1) / kFcAlign * kFcAlign;
  return {.address = kFcOutputAddr,
          .channels = items,
          .height = 1,
          .width = outputs,
          .format = Format::kLog8,
          .delta = kConsumerDelta,
          .row_pitch = row_bytes,
          .plane_pitch = row_bytes};
}

// For each batch item and output, the sum over the input blocks of what the engines left.
std::vector<double> Sums(const Layer& layer, uint32_t items) {
  const auto outputs = static_cast<uint32_t>(layer.outputs);
  std::vector<double> sums(size_t{items} * outputs);
  for (uint32_t item = 0; item < items; ++item) {
    const uint32_t pass = item / kBatchPerPass, row = item % kBatchPerPass;
    for (uint32_t o = 0; o < outputs; ++o) {
      for (uint32_t k = 0; k < layer.blocks; ++k)
        sums[item * outputs + o] += EngineValue(pass * layer.blocks + k, row, o);
    }
  }
  return sums;
}

// The output holds the sums of the blocks before the last as they grow, so its elements are
// written more than once; the last write must be the code of `expected`.
void ExpectLastWrites(const Machine& machine, const MapInMemory& out,
                      std::span<const double> expected) {
  size_t failures = 0;
  const LogCodes codes{Format::kLog8, kConsumerDelta};
  for (uint32_t i = 0; i < out.Count() && failures < 5; ++i) {
    const Cell* cell = machine.At(out.AddressOf(i));
    const bool right = cell && cell->format == Format::kLog8 && cell->delta == kConsumerDelta &&
                       cell->value.IsKnown() &&
                       codes.Nearest(expected[i]) >= codes.Down(cell->value.lo) - 1e-9 &&
                       codes.Nearest(expected[i]) <= codes.Up(cell->value.hi) + 1e-9;
    if (!right) {
      ++failures;
      ADD_FAILURE() << "item " << i / out.width << ", output " << i % out.width << ": "
                    << (cell ? "not the code of " + std::to_string(expected[i])
                             : std::string("never stored"));
    }
  }
}

// Over several input blocks the sums are added in groups of 16384 outputs: the wide layers end in
// a group of 4, and the widest has two full groups before it; the sums of every group must come
// from that group's own partial sums of every block.
TEST(FcValues, StoresTheSumOfTheBlocksForEachItemAndOutput) {
  const struct Case {
    Layer layer;
    std::vector<uint32_t> items;
  } cases[] = {
      {{500, 1000, 1}, {1, 20, 300}}, {{3000, 1000, 3}, {1, 20, 300}},
      {{9000, 40, 9}, {1, 20, 300}},  {{1025, 16388, 2}, {1, 20}},
      {{1025, 32772, 2}, {1, 20}},
  };
  for (const auto& [layer, counts] : cases) {
    for (const uint32_t items : counts) {
      SCOPED_TRACE(testing::Message() << layer.inputs << " to " << layer.outputs << ", " << items);
      const Workspace workspace;
      const std::unique_ptr<Machine> machine = RunFc(layer, items);
      ASSERT_TRUE(machine);

      ExpectLastWrites(*machine, OutputOf(layer, items), Sums(layer, items));
    }
  }
}

// A layer of one input block activates its results as the engines store them: the output unit
// applies the store's AF type with the activation fields of the layer's final output row, which
// the row takes from the layer's activation: a rectifier with the layer's slope, or a lookup over
// [0, 1] for a sigmoid and over [-1, 1] for a tanh, of range 4 (bounds in words of 12 fraction
// bits). A layer of several blocks activates the whole sums in the vector unit instead: a lookup
// with the same bounds and range, or a rectifier that multiplies what is negative by the slope.
TEST(FcValues, ActivatesItsResultsAsItsActivationSays) {
  using enum ActivationType;
  constexpr int64_t kOne = 4096, kRange = 4;
  const struct Case {
    ActivationType activation;
    int32_t prelu_c;
    OutputUnitActivation row;
    std::vector<int64_t> lookup;  // upper bound, lower bound, range; none for a rectifier
  } cases[] = {
      {kReLU, 0, {BN_PRELU, 0, 0, 0, 0}, {}},
      {kPReLU, 1024, {BN_PRELU, 1024, 0, 0, 0}, {}},
      {kAbs, -4096, {BN_PRELU, -4096, 0, 0, 0}, {}},
      {kSigmoid, 0, {BN_SIG_TANH, 0, kOne, 0, kRange}, {kOne, 0, kRange}},
      {kTanH, 0, {BN_SIG_TANH, 0, kOne, -kOne, kRange}, {kOne, -kOne, kRange}},
  };
  for (const Case& c : cases) {
    for (const Layer& layer : {Layer{500, 100, 1}, Layer{3000, 100, 3}}) {
      for (const uint32_t items : {1u, 20u}) {
        SCOPED_TRACE(testing::Message() << "activation " << static_cast<int>(c.activation) << ", "
                                        << layer.blocks << " blocks, " << items);
        const Workspace workspace;
        const std::unique_ptr<Machine> machine = RunFc(layer, items, c.activation, c.prelu_c);
        ASSERT_TRUE(machine);
        const MapInMemory out = OutputOf(layer, items);
        const std::vector<double> sums = Sums(layer, items);
        if (layer.blocks == 1) {
          const OpenedStep chain[] = {{.what = kOutputUnitActivation, .numbers = c.row.Numbers()}};
          ExpectMapFrom(*machine, out, chain, sums, 0);
        } else if (!c.lookup.empty()) {
          const OpenedStep chain[] = {{.what = kLookupTable, .numbers = c.lookup}};
          ExpectMapFrom(*machine, out, chain, sums, 0, /*once=*/false);
        } else {
          std::vector<double> rectified = sums;
          for (double& x : rectified)
            if (x < 0) x *= c.prelu_c / static_cast<double>(kOne);
          ExpectLastWrites(*machine, out, rectified);
        }
      }
    }
  }
}

}  // namespace
}  // namespace tarlen
