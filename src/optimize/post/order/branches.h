// What the ordering passes ask about the branches of a segment.
#pragma once

#include "opgraph/op_node.h"

namespace tarlen {

inline bool IsConcatOrEltwise(const OpNode* node) {
  return node->IsOneOf(OpType::kConcat, OpType::kEltwise);
}

inline bool IsSliceOrSplit(const OpNode* node) {
  return node->IsOneOf(OpType::kSlice, OpType::kSplit);
}

// The nodes that take the whole batch at once.
inline bool IsRoiRecurrentFcOrPermute0312(const OpNode* node) {
  return node->IsRoiPoolingOp() || node->IsRecurrentOp() || node->IsOneOf(OpType::kInnerProduct) ||
         node->IsPermute0312();
}

// Whether a batch op can be reached from the node, itself included, without meeting a join.
bool IsBatchOpPath(OpNode* node);

}  // namespace tarlen
