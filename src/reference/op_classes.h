// The classes of layers that calibration treats alike.
#pragma once

#include "opgraph/axes.h"
#include "opgraph/data_movers.h"
#include "opgraph/op_node.h"

namespace tarlen {

inline bool IsConvOp(const OpNode& node) {
  return node.IsOneOf(OpType::kConvolution, OpType::kDeconvolution, OpType::kDepthwiseConv);
}

inline bool IsPoolOp(const OpNode& node) {
  return node.IsOneOf(OpType::kPoolingMax, OpType::kPoolingAve, OpType::kUpsample);
}

inline bool IsFcOp(const OpNode& node) { return node.IsOneOf(OpType::kInnerProduct); }

// The layers whose weights and biases become codes.
inline bool IsConvFcOp(const OpNode& node) { return IsConvOp(node) || IsFcOp(node); }

inline bool IsConvPoolFcOp(const OpNode& node) {
  return IsConvFcOp(node) || IsPoolOp(node) || node.IsOneOf(OpType::kMatMul);
}

inline bool IsWidthConcat(const OpNode& node) { return IsConcatAlong(node, kWidthAxis); }

inline bool IsChannelFirstPermute(const OpNode& node) {
  return node.IsOneOf(OpType::kPermute) && node.IsPermute0312();
}

// The layers that compute on logarithmic codes, in whatever width their input is stored.
inline bool ComputesOnCodes(const OpNode& node) {
  return IsConvPoolFcOp(node) || node.IsRoiPoolingOp() || node.IsOneOf(OpType::kPassthrough) ||
         IsChannelFirstPermute(node) || IsWidthConcat(node);
}

inline bool IsDetectionEntry(const OpNode& previous, const OpNode& node) {
  return !previous.IsDetectionOp() && node.IsDetectionOp();
}

inline bool IsDetectionEndpoint(const OpNode& node, const OpNode& next) {
  return node.m_detection.first_detection_param ||
         (node.IsOneOf(OpType::kDecBbox) && !next.IsDetectionOp());
}

}  // namespace tarlen
