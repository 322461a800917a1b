// How a test makes nodes and wires them as the graph wires them: by blobs that name their producer
// and consumers, and lists of the nodes before and after each.
#pragma once

#include <deque>
#include <string>
#include <utility>

#include "opgraph/op_node.h"
#include "support/node_shape.h"

namespace tarlen {

// Adds a node of one shape: `shape` is its input, its output and the blob of each.
inline OpNode& AddNodeOfShape(std::deque<OpNode>& nodes, std::string name, OpType type,
                              Shape3 shape) {
  OpNode& node = nodes.emplace_back(std::move(name), type);
  SetShape(node, shape);
  node.m_input_blobs = node.m_output_blobs = {Blob(1, shape.c, shape.h, shape.w)};
  return node;
}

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

// The same with the output of `node` as it stands.
inline void FeedInto(OpNode& node, OpNode& consumer) {
  FeedInto(node, consumer, node.m_output_blobs.at(0));
}

}  // namespace tarlen
