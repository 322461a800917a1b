// What the memory plan needs to know about the kind of a node.
#pragma once

#include "opgraph/axes.h"
#include "opgraph/op_node.h"

namespace tarlen {

// Its producers write straight into its buffer, so it has no instructions.
inline bool IsNonInstConcat(const OpNode& node) {
  return node.GetOpType() == OpType::kConcat && node.m_concat.axis_index == kChannelAxis;
}

inline bool IsChannelSlice(const OpNode& node) {
  return node.GetOpType() == OpType::kSlice && node.m_slice.axis == kChannelAxis;
}

// Its outputs are windows into its input.
inline bool IsView(const OpNode& node) {
  return IsChannelSlice(node) || node.GetOpType() == OpType::kSplit;
}

// Its consumers count as readers of its producers.
inline bool IsPassThrough(const OpNode& node) {
  return IsView(node) ||
         (node.GetOpType() == OpType::kConcat && node.m_concat.axis == kChannelAxis);
}

// It reads a whole batch, which its producer gathers over the batch loop.
inline bool IsFcBatchLayer(const OpNode& node) {
  return node.IsRecurrentOp() || node.GetOpType() == OpType::kInnerProduct ||
         (node.GetOpType() == OpType::kPermute && node.IsBatchNode());
}

inline bool IsBatchLayer(const OpNode& node) {
  return IsFcBatchLayer(node) || node.IsRoiPoolingOp();
}

}  // namespace tarlen
