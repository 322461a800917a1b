// Giving back the memory of a node's double-precision arrays.
#pragma once

#include "opgraph/op_node.h"

namespace tarlen {

inline void ReleaseOutputs(OpNode& node) {
  for (OutputArray& output : node.m_output_data) output = OutputArray();
}

// The outputs, weights and biases. Their counts and codes stay.
inline void ReleaseNodeData(OpNode& node) {
  ReleaseOutputs(node);
  node.m_weight_data = std::vector<double>();
  node.m_bias_data = std::vector<double>();
}

}  // namespace tarlen
