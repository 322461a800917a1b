// A producer, the node under test and a consumer, linked as the graph links them.
#pragma once

#include <deque>

#include "opgraph/op_node.h"
#include "support/node_shape.h"

namespace tarlen {

inline constexpr uint32_t kChainInputAddr = 0x10000;
// The input has 0x7F0000 bytes, 8128 KiB, before it would run into the output.
inline constexpr uint32_t kChainOutputAddr = 0x800000;

// The links are pointers into the chain's own `nodes`, so the chain must outlive whatever follows
// them, and a copy would still point at the nodes of the original.
class MovementChain {
 public:
  MovementChain(OpType type, Shape3 in, Shape3 out) {
    // The order of these calls fixes the ids set below and the indices that the accessors use.
    OpNode& producer = nodes.emplace_back("producer", OpType::kConvolution);
    OpNode& node = nodes.emplace_back("node", type);
    OpNode& consumer = nodes.emplace_back("consumer", OpType::kConvolution);
    for (int i = 0; i < 3; ++i) {
      OpNode& n = nodes[i];
      n.m_id = i;
      n.m_data_bit_mode = DataBitMode::k8Bit;
      n.m_align_bytes = 16;
    }
    SetShapes(node, in, out);
    producer.m_output_channel = in.c;
    producer.m_output_height = in.h;
    producer.m_output_width = in.w;
    node.m_input_addrs = {kChainInputAddr};
    node.m_output_addrs = {kChainOutputAddr};
    // Each end gets its own copy of the blob, so the links below are set on each copy, and only
    // after this assignment, which would overwrite them.
    producer.m_output_blobs = node.m_input_blobs = {Blob(1, in.c, in.h, in.w)};
    node.m_output_blobs = consumer.m_input_blobs = {Blob(1, out.c, out.h, out.w)};
    node.m_prev_nodes = node.m_input_blobs[0].m_producer_nodes = {&producer};
    producer.m_next_nodes = producer.m_output_blobs[0].m_consumer_nodes = {&node};
    consumer.m_prev_nodes = consumer.m_input_blobs[0].m_producer_nodes = {&node};
    node.m_next_nodes = node.m_output_blobs[0].m_consumer_nodes = {&consumer};
  }

  OpNode& Node() { return nodes[1]; }
  OpNode& Producer() { return nodes[0]; }
  OpNode& Consumer() { return nodes[2]; }

  // A deque, since emplace_back leaves references to earlier elements valid; the constructor holds
  // such references while it adds nodes.
  std::deque<OpNode> nodes;
};

}  // namespace tarlen
