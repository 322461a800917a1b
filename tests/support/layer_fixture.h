// What a test of one layer's block on the model of the machine holds around the layer: a working
// directory, the registers that the block takes, the layer's node and its neighbours, and a seeded
// source of inputs; the links that wire the layer to the nodes on either side of it; and the run
// on a strict machine.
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
#include "support/workspace.h"

namespace tarlen {

// Makes `producer` feed `node` its next input, `blob`, and gives that input back.
inline Blob& FeedFrom(OpNode& node, OpNode& producer, Blob blob) {
  Blob& input = node.m_input_blobs.emplace_back(std::move(blob));
  input.m_producer_nodes = {&producer};
  node.m_prev_nodes.push_back(&producer);
  producer.m_next_nodes = {&node};
  return input;
}

// Makes `blob` the one output of `node` and the one input of `consumer`.
inline void FeedInto(OpNode& node, OpNode& consumer, Blob blob) {
  node.m_output_blobs = consumer.m_input_blobs = {std::move(blob)};
  consumer.m_input_blobs[0].m_producer_nodes = {&node};
  node.m_next_nodes = node.m_output_blobs[0].m_consumer_nodes = {&consumer};
  consumer.m_prev_nodes = {&node};
}

class LayerFixture : public testing::Test {
 protected:
  explicit LayerFixture(uint32_t seed) : m_random(seed) {}

  // Adds a convolution that feeds `node` its next input, of `shape` in rows aligned to `align`,
  // from `address`, taken in the code of 32-bit data.
  OpNode& AddProducer(OpNode& node, Shape3 shape, int32_t align, uint64_t address) {
    const size_t i = node.m_prev_nodes.size();
    OpNode& producer = m_nodes.emplace_back("in" + std::to_string(i), OpType::kConvolution);
    producer.m_id = static_cast<int32_t>(i);
    producer.m_output_channel = shape.c;
    producer.m_output_height = shape.h;
    producer.m_output_width = shape.w;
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
