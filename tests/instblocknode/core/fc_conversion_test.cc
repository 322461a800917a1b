// How an inner product converts what it loads and what it stores, a row for each line of the
// tables that settle it: by the input's bit width and calculation, whether the layer is the
// network's input, and by the bit width and kind of the layer that takes the result.
#include <gmock/gmock.h>

#include <deque>
#include <optional>

#include "instblocknode/core/fc_block_node.h"
#include "instblocknode/core/fc_layer.h"
#include "support/block_walk.h"
#include "support/workspace.h"

namespace tarlen {
namespace {

constexpr int32_t kOwnDelta = -300, kConsumerDelta = -424, kSecondInputDelta = -77;

struct InputCase {
  bool is_network_input;
  DataBitMode data;
  CalcType calc;
  InQuantizationMode mode;
  bool converts;  // with the layer's own delta; else with 0
};

struct OutputCase {
  std::optional<DataBitMode> consumer;  // none: the result goes to no layer
  bool consumer_is_eltwise;
  OutQuantizationMode mode;
  int32_t delta;
};

class FcConversion : public testing::Test {
 protected:
  // One input block, so that the store of the engines' results is the final one.
  OpNode& MakeFc(DataBitMode data, CalcType calc, bool is_network_input) {
    OpNode& node = m_nodes.emplace_back("fc", OpType::kInnerProduct);
    node.m_id = 10;
    MakeVectorFc(node, 200, 40, calc == CalcType::k16Bit);
    node.m_calc_type = calc;
    node.m_data_bit_mode = data;
    node.m_data_delta = kOwnDelta;
    node.m_input_op = is_network_input;
    return node;
  }

  void Consume(OpNode& node, DataBitMode bits, bool eltwise) {
    OpNode& other = m_nodes.emplace_back("other", OpType::kConvolution);
    OpNode& consumer =
        m_nodes.emplace_back("consumer", eltwise ? OpType::kEltwise : OpType::kConvolution);
    other.m_id = 11;
    consumer.m_id = 12;
    consumer.m_data_bit_mode = bits;
    consumer.m_data_delta = kConsumerDelta;
    node.m_next_nodes = {&consumer};
    if (eltwise) {
      // The inner product is the second input, with a delta of its own.
      consumer.m_prev_nodes = {&other, &node};
      consumer.m_input_deltas = {kConsumerDelta, kSecondInputDelta};
    } else {
      consumer.m_prev_nodes = {&node};
    }
  }

  Walk Generate(OpNode& node) {
    m_block.emplace(node, m_gprs);
    return GenerateAndWalk(*m_block, {.gprs = {{REG_FLX_BATCH_NUM, 3}}});
  }

  Workspace m_workspace;
  GPRManager m_gprs;
  std::deque<OpNode> m_nodes;
  std::optional<FCBlockNode> m_block;
};

TEST_F(FcConversion, LoadsTheInputInTheModeOfItsWidthAndCalculation) {
  const InputCase cases[] = {
      {true, DataBitMode::k8Bit, CalcType::k8Bit, IN_LINEAR8_TO_NONLINEAR8, true},
      {true, DataBitMode::k16Bit, CalcType::k16Bit, IN_NO_QUANT, false},
      {true, DataBitMode::k32Bit, CalcType::k8Bit, IN_LINEAR32_TO_NONLINEAR8, true},
      {true, DataBitMode::k32Bit, CalcType::k16Bit, IN_LINEAR32_TO_NONLINEAR16, true},
      {false, DataBitMode::k32Bit, CalcType::k8Bit, IN_LINEAR32_TO_NONLINEAR8, true},
      {false, DataBitMode::k32Bit, CalcType::k16Bit, IN_LINEAR32_TO_NONLINEAR16, true},
      {false, DataBitMode::k8Bit, CalcType::k8Bit, IN_NO_QUANT, false},
      {false, DataBitMode::k16Bit, CalcType::k16Bit, IN_NO_QUANT, false},
  };
  for (const InputCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.is_network_input << " " << static_cast<int>(c.data) << " "
                                    << static_cast<int>(c.calc));
    m_nodes.clear();
    OpNode& node = MakeFc(c.data, c.calc, c.is_network_input);
    Consume(node, DataBitMode::k8Bit, false);
    const Walk walk = Generate(node);
    ASSERT_EQ(walk.fault, "");
    size_t loads = 0;
    for (const Step& step : walk.StepsOf<DataLoadInst>()) {
      const auto& load = *step.inst->As<DataLoadInst>();
      if (load.data_mode != FC_MODE) continue;
      ++loads;
      EXPECT_EQ(load.quant_mode, c.mode);
      EXPECT_EQ(load.quant_delta, c.converts ? kOwnDelta : 0);
    }
    EXPECT_EQ(loads, 3u) << "a load for each batch item";
  }
}

TEST_F(FcConversion, StoresTheResultInTheCodeOfItsConsumer) {
  const OutputCase cases[] = {
      {DataBitMode::k8Bit, false, OUT_LINEAR32_TO_NONLINEAR8, kConsumerDelta},
      {DataBitMode::k16Bit, false, OUT_LINEAR32_TO_NONLINEAR16, kConsumerDelta},
      {DataBitMode::k32Bit, false, OUT_NO_QUANT, kConsumerDelta},
      {std::nullopt, false, OUT_NO_QUANT, 0},
      {DataBitMode::k8Bit, true, OUT_LINEAR32_TO_NONLINEAR8, kSecondInputDelta},
  };
  for (const OutputCase& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.consumer ? static_cast<int>(*c.consumer) : -1) << " "
                                    << c.consumer_is_eltwise);
    m_nodes.clear();
    OpNode& node = MakeFc(DataBitMode::k8Bit, CalcType::k8Bit, false);
    if (c.consumer) Consume(node, *c.consumer, c.consumer_is_eltwise);
    const Walk walk = Generate(node);
    ASSERT_EQ(walk.fault, "");
    size_t stores = 0;
    for (const Step& step : walk.StepsOf<DataStoreInst>()) {
      const auto& store = *step.inst->As<DataStoreInst>();
      if (store.data_mode != FC_MODE) continue;
      ++stores;
      EXPECT_EQ(store.quant_mode, c.mode);
      EXPECT_EQ(store.quant_delta, c.delta);
    }
    EXPECT_EQ(stores, 1u);
  }
}

}  // namespace
}  // namespace tarlen
