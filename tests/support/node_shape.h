// The shape of a node's feature maps, and how a test gives a node its shapes.
#pragma once

#include "opgraph/op_node.h"

namespace tarlen {

// Channels, rows and columns of one feature map.
struct Shape3 {
  int32_t c, h, w;
};

// Gives `node` the shape `in` on its input, and the input's size in elements.
inline void SetInputShape(OpNode& node, Shape3 in) {
  node.m_input_channel = in.c;
  node.m_input_height = in.h;
  node.m_input_width = in.w;
  node.m_input_data_size = in.c * in.h * in.w;
}

inline void SetOutputShape(OpNode& node, Shape3 out) {
  node.m_output_channel = out.c;
  node.m_output_height = out.h;
  node.m_output_width = out.w;
}

// Gives `node` the shape `in` on its input and `out` on its output, and the input's size in
// elements.
inline void SetShapes(OpNode& node, Shape3 in, Shape3 out) {
  SetInputShape(node, in);
  SetOutputShape(node, out);
}

// The same, for a node whose output has the shape of its input.
inline void SetShape(OpNode& node, Shape3 shape) { SetShapes(node, shape, shape); }

}  // namespace tarlen
