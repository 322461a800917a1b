// The layers that move data without computing on it. They store what they load unconverted, so
// they take the width of their readers, and their readers read in the width in which they load.
#pragma once

#include "opgraph/axes.h"
#include "opgraph/op_node.h"

namespace tarlen {

inline bool OnlyMovesData(const OpNode& node) {
  return node.IsOneOf(OpType::kSlice, OpType::kSplit) ||
         (node.IsOneOf(OpType::kPermute) && !node.IsPermute0312());
}

inline bool IsConcatAlong(const OpNode& node, int32_t axis) {
  return node.IsOneOf(OpType::kConcat) && node.m_concat.axis_index == axis;
}

// These and a Concat along the channels, whose inputs are written into its buffer.
inline bool WritesAsItReads(const OpNode& node) {
  return OnlyMovesData(node) || IsConcatAlong(node, kChannelAxis);
}

}  // namespace tarlen
