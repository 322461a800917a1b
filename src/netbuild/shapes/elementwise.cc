// The layers whose output has the shape of their first input.

#include "global/public_functions/batch_norm_fold.h"
#include "netbuild/data_shape.h"
#include "netbuild/links.h"
#include "netbuild/shapes/layer_shapes.h"
#include "netbuild/status_codes.h"

namespace tarlen {
namespace {

constexpr Status kSoftmaxError{0x40015};
constexpr Status kBiasAxisError{0x40016};
constexpr Status kScaleAxisError{0x4001C};

Status KeepShape(OpNode& node) { return SetOutputShape(node.m_input_blobs.front().Shape(), node); }

Status ResolveSoftmaxAxis(OpNode& node) {
  const Blob& input = node.m_input_blobs.front();
  const int32_t axis = CanonicalAxis(node.m_softmax.axis, input);
  if (axis < kChannelAxis || axis > kWidthAxis || axis >= input.Rank())
    return LAYER_FAILURE(kSoftmaxError, node, "error: axis [%d] out of range!\n",
                         node.m_softmax.axis);
  node.m_softmax.axis = axis;
  return kOk;
}

// The BatchNorm block handles feature maps only; on vectors the layer is a Scale.
Status ChangeBatchNormNode2Scale(OpNode& node) {
  std::vector<double> factors = std::move(node.m_bn.var_data);
  std::vector<double> addends = std::move(node.m_bn.mean_data);
  if (addends.size() != factors.size())
    return LAYER_FAILURE(kBatchNormError, node,
                         "error: batch norm layer mean size not equal var size!\n");
  if (factors.empty()) return RefuseEmptyArray();

  RETURN_IF_FAILED(FoldBatchNorm(node.m_bn.eps, addends, factors));
  const Blob shape(Dims{static_cast<int32_t>(factors.size())});
  node.SetOpType(OpType::kScale);
  node.m_scale = {.axis = kChannelAxis,
                  .num_axes = -1,
                  .bias_term = true,
                  .data = std::move(factors),
                  .bias_data = std::move(addends),
                  .blob = shape};
  return kOk;
}

// Makes the axis non-negative, and tells whether the axes that follow it lie within the input.
bool ResolveOperandAxes(const Blob& input, int32_t num_axes, int32_t& axis) {
  axis = CanonicalAxis(axis, input);
  const int64_t end = num_axes == -1 ? input.Rank() : int64_t{axis} + num_axes;
  return axis >= 0 && axis <= end && end <= input.Rank();
}

// An operand of one or three dimensions has no batch axis: it starts with the channels.
void SetSecondBottomProducerShape(const OpNode& node) {
  const Blob& operand = node.m_input_blobs[1];
  OpNode& producer = *node.m_prev_nodes[1];
  if (operand.Rank() != 1 && operand.Rank() != 3) return;
  producer.m_input_num = producer.m_output_num = node.m_input_num;
  producer.m_input_channel = producer.m_output_channel = operand.Dim(0);
  if (operand.Rank() == 1) return;
  producer.m_input_height = producer.m_output_height = operand.Dim(1);
  producer.m_input_width = producer.m_output_width = operand.Dim(2);
}

}  // namespace

Status CalcShapeVectorLayer(const ShapeSettings& settings, OpNode& node) {
  if (node.IsOneOf(OpType::kSoftmax)) RETURN_IF_FAILED(ResolveSoftmaxAxis(node));
  if (node.IsOneOf(OpType::kPReLUAF) && !node.m_relu.channel_shared && settings.has_weights &&
      std::ssize(node.m_relu.prelu_c_values) != node.m_input_channel)
    return LAYER_FAILURE(kWeightsError, node, "error: param size error!\n");
  return KeepShape(node);
}

Status CalcShapeBN(const ShapeSettings& settings, OpNode& node) {
  if (settings.has_weights && node.m_input_blobs.front().Rank() == 2)
    RETURN_IF_FAILED(ChangeBatchNormNode2Scale(node));
  return KeepShape(node);
}

Status CalcShapeScaleOrBias(const ShapeSettings& settings, OpNode& node) {
  RETURN_IF_FAILED(KeepShape(node));
  const Blob& input = node.m_input_blobs.front();
  const bool is_scale = node.IsOneOf(OpType::kScale);
  if (is_scale && !ResolveOperandAxes(input, node.m_scale.num_axes, node.m_scale.axis))
    return LAYER_FAILURE(kScaleAxisError, node, "error:scale axis is out of range!\n");
  if (!is_scale && !ResolveOperandAxes(input, node.m_bias.num_axes, node.m_bias.axis))
    return LAYER_FAILURE(kBiasAxisError, node, "error:bias axis is out of range!\n");
  if (!node.HasTwoInputs()) return kOk;

  // The values arrive as data; the node keeps room for them.
  const Blob& operand = node.m_input_blobs[1];
  if (operand.Count() == 0) return RefuseEmptyArray();
  (is_scale ? node.m_scale.data : node.m_scale.bias_data).assign(operand.Count(), 0.0);
  // The addends of a Scale still come from its weights, one for each factor.
  if (is_scale && settings.has_weights && node.m_scale.bias_term &&
      node.m_scale.bias_data.size() < node.m_scale.data.size())
    return LAYER_FAILURE(kWeightsError, node,
                         "error: scale data size and bias data size is not same!\n");
  (is_scale ? node.m_scale.blob : node.m_bias.blob).emplace(operand.Shape());
  SetSecondBottomProducerShape(node);
  return kOk;
}

Status CalcShapeEltwise(OpNode& node) {
  for (const Blob& input : node.m_input_blobs) {
    if (input.Shape() != node.m_input_blobs.front().Shape())
      return LAYER_FAILURE(kEltwiseError, node, "error: All inputs must have the same shape!\n");
  }
  SetTops(node, {node.m_output_names.front()});  // the wiring has seen that nobody reads the others
  return KeepShape(node);
}

}  // namespace tarlen
