// What a test of one layer's block on the model of the machine holds around the layer: a working
// directory, the registers that the block takes, the layer's node and its neighbours, and a seeded
// source of inputs; the making of the layer, its producers and its consumer; and the run on a
// strict machine.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <utility>

#include "instblocknode/framework/gpr_manager.h"
#include "opgraph/op_node.h"
#include "support/layer_values.h"
#include "support/node_shape.h"
#include "support/node_wiring.h"
#include "support/workspace.h"

namespace tarlen {

class LayerFixture : public testing::Test {
 protected:
  explicit LayerFixture(uint32_t seed) : m_random(seed) {}

  // Replaces the nodes with the layer under test, `name` of `type`, numbered `id`, which keeps its
  // results in `bits` data with rows aligned to `align`.
  OpNode& MakeLayer(const char* name, OpType type, int32_t id, DataBitMode bits, int32_t align) {
    m_nodes.clear();
    OpNode& node = m_nodes.emplace_back(name, type);
    node.m_id = id;
    node.m_data_bit_mode = bits;
    node.m_align_bytes = align;
    return node;
  }

  // Adds the convolution, numbered after `node`, that reads `node`'s one output, `blob` at
  // `address`, in `bits` data of `delta`.
  OpNode& AddConsumer(OpNode& node, Blob blob, uint64_t address, DataBitMode bits, int32_t delta) {
    OpNode& consumer = m_nodes.emplace_back("consumer", OpType::kConvolution);
    consumer.m_id = node.m_id + 1;
    consumer.m_data_bit_mode = bits;
    consumer.m_data_delta = delta;
    node.m_output_addrs = {address};
    FeedInto(node, consumer, std::move(blob));
    return consumer;
  }

  // Adds a convolution that feeds `node` its next input, of `shape` in rows aligned to `align`,
  // from `address`, taken in the code of 32-bit data.
  OpNode& AddProducer(OpNode& node, Shape3 shape, int32_t align, uint64_t address) {
    const size_t i = node.m_prev_nodes.size();
    OpNode& producer = m_nodes.emplace_back("in" + std::to_string(i), OpType::kConvolution);
    producer.m_id = static_cast<int32_t>(i);
    SetOutputShape(producer, shape);
    producer.m_align_bytes = align;
    FeedFrom(node, producer, Blob(1, shape.c, shape.h, shape.w));
    node.m_input_addrs.push_back(address);
    node.m_input_deltas.push_back(0);
    return producer;
  }

  // Runs the blocks on a strict machine, one that takes no operand from where nothing put one, and
  // shows it to `running`, where given, while it runs.
  static std::unique_ptr<Machine> RunStrict(std::span<OpBlockNode* const> blocks,
                                            std::span<const LayerInput> inputs, WalkOptions options,
                                            Machine** running = nullptr) {
    return RunOnMachine(blocks, inputs, std::move(options), nullptr, [&](Machine& m) {
      m.strict = true;
      if (running) *running = &m;
    });
  }

  Workspace m_workspace;
  GPRManager m_gprs;
  std::deque<OpNode> m_nodes;
  std::mt19937 m_random;
};

}  // namespace tarlen
