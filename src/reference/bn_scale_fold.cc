/*
 * Reduces a merged BatchNorm and Scale to multipliers a and addends b, and applies them to data or
 * to weights. BnScaleParaProcess does the arithmetic in place in the BatchNorm arrays,
 * MergedTransform tells which arrays hold the result, and FitTransform cuts them to the channel
 * count. The steps thus share their state through the node: the processing must run once, and
 * before the transform is read.
 */
#include "reference/bn_scale_fold.h"

#include "global/log.h"
#include "global/public_functions/batch_norm_fold.h"

namespace tarlen {
namespace {

constexpr Status kBnParamCountError{0x8000F};

constexpr char kScaleCountMismatch[] = "batch norm param size not equal to scale param size";
constexpr char kChannelCountMismatch[] =
    "batchnorm or scale param size not equal to output channel";

Status CheckCount(const OpNode& node, bool fits, const char* problem) {
  return CheckLayer(node, fits, kBnParamCountError, problem);
}

// BatchNorm, then Scale: a = gamma / sigma and b = -mean * gamma / sigma + beta.
Status BnFirstProcess(OpNode& node) {
  RETURN_IF_FAILED(BatchNormParamProcess(node));
  const Values a = node.m_bn.var_data;
  const Values b = node.m_bn.mean_data;
  const ScaleParams& scale = node.m_scale;
  // Surplus addends in the Scale are accepted, but its multipliers must match in number.
  const bool fits =
      scale.data.size() == a.size() && (!scale.bias_term || scale.bias_data.size() >= b.size());
  RETURN_IF_FAILED(CheckCount(node, fits, kScaleCountMismatch));

  // By now a is 1 / sigma and b is -mean / sigma. b must be multiplied before beta is added, or
  // beta would be scaled by gamma too. With mean 2, sigma 4, gamma 8 and beta 1, a = 2 and b = -4
  // + 1 = -3, so x = 2 gives 1.
  CnnMul(a, scale.data, a);
  CnnMul(b, scale.data, b);
  if (scale.bias_term) CnnAdd(b, scale.bias_data, b);
  return kOk;
}

// Scale, then BatchNorm: a = gamma / sigma and b = (beta - mean) / sigma.
Status ScaleBnParamProcess(OpNode& node) {
  const Values a = node.m_bn.var_data;
  const Values b = node.m_bn.mean_data;
  const ScaleParams& scale = node.m_scale;
  RETURN_IF_FAILED(
      CheckCount(node, b.size() == a.size(), "batch norm layer mean size not equal to var size"));
  const bool bias_fits = !scale.bias_term || scale.bias_data.size() == b.size();
  // Beta is taken from the mean while b still holds it; BatchNormParamProcess then negates and
  // divides. With mean 2, beta 6, sigma 4 and gamma 8, b goes from 2 to -4 to 1, and a ends as 2.
  // A bias of the wrong size is only skipped here, and reported after that call.
  if (scale.bias_term && bias_fits) CnnSubtract(b, scale.bias_data, b);
  RETURN_IF_FAILED(BatchNormParamProcess(node));

  RETURN_IF_FAILED(
      CheckCount(node, bias_fits && scale.data.size() == a.size(), kScaleCountMismatch));
  CnnMul(a, scale.data, a);
  return kOk;
}

Status BnScaleParaProcess(OpNode& node) {
  // A Scale on its own needs no work, as its arrays already are a and b.
  if (!node.m_bn.merged) return kOk;
  if (!node.m_scale.merged) return BatchNormParamProcess(node);
  return node.m_scale.after_bn ? BnFirstProcess(node) : ScaleBnParamProcess(node);
}

// Where BnScaleParaProcess leaves a and b.
ChannelTransform MergedTransform(const OpNode& node) {
  if (node.m_bn.merged) return {node.m_bn.var_data, node.m_bn.mean_data};
  return {node.m_scale.data, node.m_scale.bias_data, node.m_scale.bias_term};
}

// The multipliers and addends of the first `channels` channels, and no addends for a transform
// without them.
Status FitTransform(const OpNode& node, const ChannelTransform& transform, size_t channels,
                    ChannelTransform& fitted) {
  const size_t addends = transform.has_addends ? channels : 0;
  RETURN_IF_FAILED(CheckCount(node, transform.a.size() >= channels && transform.b.size() >= addends,
                              kChannelCountMismatch));
  fitted = {transform.a.first(channels), transform.b.first(addends), transform.has_addends};
  return kOk;
}

// `inner` consecutive weights belong to one output channel.
Status FoldIntoWeights(OpNode& node, size_t inner) {
  const ChannelTransform transform = MergedTransform(node);
  const int32_t channels = node.m_output_channel;
  RETURN_IF_FAILED(CheckAllocationSize(channels));
  // The addends need a bias to go into. One of zeros is made, which the transform below turns into
  // b itself.
  if (transform.has_addends && !node.m_has_bias) {
    node.m_bias_data.assign(channels, 0);
    node.m_bias_count = channels;
    node.m_has_bias = true;
  }
  // a * (w * x + bias) + b equals (a * w) * x + (a * bias + b), so the bias takes a and b while
  // the weights take a alone. With w = 3, bias 1, a = 2 and b = -3 they become 6 and -1. This call
  // also checks that a has enough values, which first() below relies on.
  RETURN_IF_FAILED(
      ApplyTransform(node, transform, channels, 1, {node.m_bias_data, node.m_bias_data}));
  ChannelAffine(transform.a.first(channels), {}, inner, node.m_weight_data, node.m_weight_data);
  return kOk;
}

// A depthwise convolution always comes out of its fold with a bias.
Status CompleteScaleBias(OpNode& node) {
  ScaleParams& scale = node.m_scale;
  if (!scale.bias_term) {
    RETURN_IF_FAILED(CheckAllocationSize(std::ssize(scale.data)));
    scale.bias_term = true;
    scale.bias_data.assign(scale.data.size(), 0);
  }
  return CheckCount(node, scale.data.size() == scale.bias_data.size(),
                    "scale weight param size not equal to scale bias param size");
}

}  // namespace

Status ApplyTransform(const OpNode& node, const ChannelTransform& transform, size_t channels,
                      size_t inner, const ForwardIo& io) {
  ChannelTransform fitted;
  RETURN_IF_FAILED(FitTransform(node, transform, channels, fitted));
  ChannelAffine(fitted.a, fitted.b, inner, io.input, io.output);
  return kOk;
}

Status BatchNormParamProcess(OpNode& node) {
  BatchNormParams& bn = node.m_bn;
  RETURN_IF_FAILED(CheckCount(node, bn.mean_data.size() == bn.var_data.size(),
                              "batch norm layer mean size not equal var size"));
  RETURN_IF_FAILED(CheckAllocationSize(std::ssize(bn.mean_data)));
  return FoldBatchNorm(bn.eps, bn.mean_data, bn.var_data);
}

Status MergedChannelTransform(const ForwardContext& context, OpNode& node,
                              ChannelTransform& transform) {
  transform = {{}, {}, false};
  if (!node.m_bn.merged && !node.m_scale.merged) return kOk;
  // Later calibration inputs find the arrays already rewritten. A second pass would take 1 / sigma
  // for a variance.
  if (context.m_calib_index == 0) RETURN_IF_FAILED(BnScaleParaProcess(node));
  // The result is a view of the node's own arrays and holds only until they are resized.
  return FitTransform(node, MergedTransform(node), node.m_output_channel, transform);
}

Status DepthConvBnScaleProcessInterface(OpNode& node) {
  RETURN_IF_FAILED(node.m_bn.merged ? BnScaleParaProcess(node) : CompleteScaleBias(node));
  // Stricter than FitTransform, which accepts surplus multipliers.
  RETURN_IF_FAILED(CheckCount(node, std::ssize(MergedTransform(node).a) == node.m_output_channel,
                              kChannelCountMismatch));
  // Each output channel has one filter, so a 3 x 3 kernel gives runs of 9 weights.
  return FoldIntoWeights(node, int64_t{node.m_kernel_h} * node.m_kernel_w);
}

Status BnScaleProcessInterface(OpNode& node) {
  RETURN_IF_FAILED(BnScaleParaProcess(node));
  const int64_t inputs = int64_t{node.m_input_channel} * node.m_input_height * node.m_input_width;
  // Untransposed, the weights of one output lie together; transposed, neighbouring weights belong
  // to different outputs. With 4 inputs and 3 outputs, weights 0 to 3 serve output 0 in the first
  // case, while weights 0, 1 and 2 serve outputs 0, 1 and 2 in the second.
  return FoldIntoWeights(node, node.m_fc.transpose ? 1 : inputs);
}

}  // namespace tarlen
