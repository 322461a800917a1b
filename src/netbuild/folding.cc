#include "netbuild/folding.h"

#include <algorithm>
#include <cstdint>

namespace tarlen {
namespace {

ActivationType ActivationTypeOf(const OpNode& activation) {
  switch (activation.GetOpType()) {
    case OpType::kReLUAF:
      return ActivationType::kReLU;
    case OpType::kPReLUAF:
      return ActivationType::kPReLU;
    case OpType::kAbsAF:
      return ActivationType::kAbs;
    case OpType::kSigmoidAF:
      return ActivationType::kSigmoid;
    default:
      return ActivationType::kTanH;
  }
}

// Multiplies the slope of a leaky ReLU by that of a ReLU behind it: the negative values stay
// negative on the way. A slope too small for the fixed-point form still counts, on either side: a
// first slope that is 0 in fixed point takes its fixed form from the product, which may be larger.
void ScaleSlope(ReluParams& relu, double slope) {
  relu.negative_slope *= slope;
  relu.prelu_c = relu.prelu_c != 0 ? TruncateToInt32(relu.prelu_c * slope)
                                   : TruncateToInt32(relu.negative_slope * kFixedOne);
}

// Turns the slopes of a leaky ReLU into those of it and `activation` together.
void FollowLeakyRelu(const OpNode& activation, OpNode& node) {
  ReluParams& relu = node.m_relu;
  const ReluParams& second = activation.m_relu;
  if (activation.IsOneOf(OpType::kAbsAF)) {
    relu.prelu_c = -relu.prelu_c;
    relu.negative_slope = -relu.negative_slope;
  } else if (activation.IsOneOf(OpType::kReLUAF)) {
    ScaleSlope(relu, second.negative_slope);
  } else {
    const double slope = relu.negative_slope;
    node.m_af_type = ActivationType::kPReLU;
    relu = {.channel_shared = second.channel_shared};
    for (const double value : second.prelu_slopes) relu.prelu_slopes.push_back(value * slope);
    for (const int32_t value : second.prelu_c_values)
      relu.prelu_c_values.push_back(TruncateToInt32(value * slope));
  }
}

// Gives `node`, which applies no activation yet, that of `activation`. A ReLU brings its slope
// alone: the slopes of a PReLU node are its own function, which comes first.
void TakeActivation(const OpNode& activation, OpNode& node) {
  node.m_af_type = ActivationTypeOf(activation);
  if (activation.IsOneOf(OpType::kPReLUAF)) {
    node.m_relu = activation.m_relu;
  } else if (activation.IsOneOf(OpType::kReLUAF)) {
    node.m_relu.prelu_c = activation.m_relu.prelu_c;
    node.m_relu.negative_slope = activation.m_relu.negative_slope;
  }
}

}  // namespace

bool IsLeaky(const ReluParams& relu) { return relu.negative_slope > 0; }

bool CombineActivation(const OpNode& activation, OpNode& node) {
  // A ReLU node applies nothing after its own slope, so a ReLU behind it changes that slope as it
  // would change a merged leaky ReLU.
  if (node.IsOneOf(OpType::kReLUAF) && activation.IsOneOf(OpType::kReLUAF) &&
      node.m_af_type == ActivationType::kNone) {
    if (IsLeaky(node.m_relu)) ScaleSlope(node.m_relu, activation.m_relu.negative_slope);
    return true;
  }
  if (node.m_af_type == ActivationType::kNone) {
    TakeActivation(activation, node);
    return true;
  }
  if (activation.IsOneOf(OpType::kSigmoidAF, OpType::kTanHAF)) return false;
  if (node.m_af_type != ActivationType::kReLU && node.m_af_type != ActivationType::kAbs)
    return false;

  // Otherwise the node gives no negative values, and the rest leave all others as they are.
  if (node.m_af_type == ActivationType::kReLU && IsLeaky(node.m_relu))
    FollowLeakyRelu(activation, node);
  return true;
}

void MergeFilterParam(const OpNode& source, OpNode& target, bool copy_report_flag) {
  const DetectionParams& from = source.m_detection;
  DetectionParams& to = target.m_detection;
  if (from.has_min_size) {
    const auto smaller = [&](uint32_t given, uint32_t own) {
      return static_cast<int32_t>(to.has_min_size ? std::min(given, own) : given);
    };
    to.min_width = smaller(from.min_width, to.min_width);
    to.min_height = smaller(from.min_height, to.min_height);
    to.has_min_size = true;
  }
  if (from.has_low_score_threshold) {
    to.low_score_threshold = to.has_low_score_threshold
                                 ? std::max(from.low_score_threshold, to.low_score_threshold)
                                 : from.low_score_threshold;
    to.has_low_score_threshold = true;
  }
  if (from.has_top_k) {
    to.top_k = to.has_top_k ? std::min(from.top_k, to.top_k) : from.top_k;
    to.has_top_k = true;
  }
  if (copy_report_flag)
    target.m_report_flag = source.m_report_flag;
  else
    target.m_input_names = {source.m_input_names.front()};
}

}  // namespace tarlen
