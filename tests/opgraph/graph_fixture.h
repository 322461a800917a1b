// Small op graphs, wired by hand.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <string>

#include "opgraph/op_node.h"
#include "support/workspace.h"

namespace tarlen {

// Each link is stored from both ends, on the nodes and on their blobs, and Add keeps the two in
// step. A test that replaces a node's tops must do so before adding readers, since Add copies the
// shape of the last top at that moment.
class GraphFixture : public testing::Test {
 protected:
  // A node that maps 3 x 4 x 5 data to the top "<name>_top", and reads the last top of each
  // producer.
  OpNode* Add(const std::string& name, OpType type, const NodeList& producers = {}) {
    OpNode& node = m_nodes.emplace_back(name, type);
    // These sizes are fixed and do not follow the producers, whose shapes show only in
    // m_input_blobs.
    node.m_input_channel = node.m_output_channel = 3;
    node.m_input_height = node.m_output_height = 4;
    node.m_input_width = node.m_output_width = 5;
    node.m_output_names = {name + "_top"};
    node.m_output_blobs = {Blob(1, 3, 4, 5)};
    for (OpNode* producer : producers) {
      Blob& input = node.m_input_blobs.emplace_back(producer->m_output_blobs.back().Shape());
      input.m_producer_nodes = {producer};
      input.m_output_index = producer->m_output_blobs.size() - 1;
      node.m_input_names.push_back(producer->m_output_names.back());
      node.m_prev_nodes.push_back(producer);
      producer->m_next_nodes.push_back(&node);
      producer->m_output_blobs.back().m_consumer_nodes.push_back(&node);
    }
    return &node;
  }

  OpNode* AddCpu(const std::string& name, const NodeList& producers,
                 OpType type = OpType::kReLUAF) {
    OpNode* node = Add(name, type, producers);
    node->m_cpu_flag = true;
    return node;
  }

  Workspace m_workspace;
  // A deque keeps its elements in place when it grows at the end, so the pointers returned by Add
  // and stored in other nodes stay valid.
  std::deque<OpNode> m_nodes;
};

}  // namespace tarlen
