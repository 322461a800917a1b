// A vector-unit layer of one shape between a convolution that feeds it and one that reads it.
#pragma once

#include <deque>

#include "opgraph/op_node.h"
#include "support/node_wiring.h"

namespace tarlen {

inline constexpr uint32_t kLayerInputAddr = 0x100000;
inline constexpr uint32_t kLayerOutputAddr = 0x800000;

// Replaces `nodes` with the three; the layer is the middle one, named `name`.
inline OpNode& MakeLayerBetween(std::deque<OpNode>& nodes, const char* name, OpType type, int32_t c,
                                int32_t h, int32_t w) {
  nodes.clear();
  OpNode& producer = AddNodeOfShape(nodes, "in", OpType::kConvolution, {c, h, w});
  OpNode& node = AddNodeOfShape(nodes, name, type, {c, h, w});
  OpNode& consumer = AddNodeOfShape(nodes, "out", OpType::kConvolution, {c, h, w});
  node.m_input_addrs = {kLayerInputAddr};
  node.m_output_addrs = {kLayerOutputAddr};
  node.m_input_deltas = {0};
  FeedInto(producer, node);
  FeedInto(node, consumer);
  return node;
}

// The same layer in 32-bit data, whose consumer reads its output in `out`, of the delta
// `out_delta`.
inline OpNode& MakeLayerBetween(std::deque<OpNode>& nodes, const char* name, OpType type, int32_t c,
                                int32_t h, int32_t w, DataBitMode out, int32_t out_delta) {
  OpNode& node = MakeLayerBetween(nodes, name, type, c, h, w);
  OpNode& consumer = nodes[2];
  node.m_data_bit_mode = DataBitMode::k32Bit;
  consumer.m_data_bit_mode = out;
  consumer.m_data_delta = out_delta;
  return node;
}

// Makes the layer of MakeLayerBetween and its consumer take their maps as vectors, of bond type 0.
inline void MakeLayerVector(std::deque<OpNode>& nodes) {
  OpNode& producer = nodes[0];
  OpNode& node = nodes[1];
  OpNode& consumer = nodes[2];
  node.m_bond_type = consumer.m_bond_type = BondType::kBond0;
  for (Blob* blob : {&producer.m_output_blobs[0], &node.m_input_blobs[0], &node.m_output_blobs[0],
                     &consumer.m_input_blobs[0]})
    blob->m_bond_type = BondType::kBond0;
}

}  // namespace tarlen
