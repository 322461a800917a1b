// What an inner product stores, on the model of the machine: for each batch item and output, the
// sum over the input blocks of what the engines left for that item and output, in the consumer's
// code at the item's row of the output. The engines' products are given values of their own, so
// that an element added to the wrong one, or to none, shows.
#include <gmock/gmock.h>

#include <cstdint>
#include <deque>
#include <string>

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

TEST(FcValues, StoresTheSumOfTheBlocksForEachItemAndOutput) {
  for (const Layer& layer : {Layer{500, 1000, 1}, Layer{3000, 1000, 3}, Layer{9000, 40, 9}}) {
    for (const uint32_t items : {1u, 20u, 300u}) {
      SCOPED_TRACE(testing::Message() << layer.inputs << " to " << layer.outputs << ", " << items);
      const Workspace workspace;
      std::deque<OpNode> nodes;
      OpNode& node = nodes.emplace_back("fc", OpType::kInnerProduct);
      OpNode& consumer = nodes.emplace_back("consumer", OpType::kConvolution);
      node.m_id = 0;
      consumer.m_id = 1;
      MakeVectorFc(node, layer.inputs, layer.outputs, /*is_16bit=*/false);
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
      const std::unique_ptr<Machine> machine =
          RunOnMachine(blocks, {}, std::move(options), nullptr,
                       [](Machine& m) { m.engine_values = EngineValue; });
      ASSERT_TRUE(machine);

      const auto outputs = static_cast<uint32_t>(layer.outputs);
      const uint32_t row_bytes = (outputs + kFcAlign - 1) / kFcAlign * kFcAlign;
      const MapInMemory out{.address = kFcOutputAddr,
                            .channels = items,
                            .height = 1,
                            .width = outputs,
                            .format = Format::kLog8,
                            .delta = kConsumerDelta,
                            .row_pitch = row_bytes,
                            .plane_pitch = row_bytes};
      std::vector<double> expected(out.Count());
      for (uint32_t item = 0; item < items; ++item) {
        const uint32_t pass = item / kBatchPerPass, row = item % kBatchPerPass;
        for (uint32_t o = 0; o < outputs; ++o) {
          for (uint32_t k = 0; k < layer.blocks; ++k)
            expected[item * outputs + o] += EngineValue(pass * layer.blocks + k, row, o);
        }
      }
      // The output holds the sums of the blocks before the last as they grow, so its elements are
      // written more than once; the last write must be the code of the whole sum.
      size_t failures = 0;
      const LogCodes codes{Format::kLog8, kConsumerDelta};
      for (uint32_t i = 0; i < out.Count() && failures < 5; ++i) {
        const Cell* cell = machine->At(out.AddressOf(i));
        const bool right = cell && cell->format == Format::kLog8 && cell->delta == kConsumerDelta &&
                           cell->value.IsKnown() &&
                           codes.Nearest(expected[i]) >= codes.Down(cell->value.lo) - 1e-9 &&
                           codes.Nearest(expected[i]) <= codes.Up(cell->value.hi) + 1e-9;
        if (!right) {
          ++failures;
          ADD_FAILURE() << "item " << i / outputs << ", output " << i % outputs << ": "
                        << (cell ? "not the code of " + std::to_string(expected[i])
                                 : std::string("never stored"));
        }
      }
    }
  }
}

}  // namespace
}  // namespace tarlen
