/*
 * Prepares a node's weights and turns them into codes, in steps whose order matters. Merged
 * BatchNorm and Scale are folded in first, because the fold changes the weights and can give the
 * node a bias, which the binary or ternary path looks at. Sparsifying comes next, so that the
 * zeros it makes count in the choice of path. Weights for which a binary or ternary magnitude is
 * found then go to QuantizeBinaryOrTernary, and others to QuantizeNonlinear.
 */
#include "quant/weight_codes.h"

#include <algorithm>

#include "global/log.h"
#include "global/public_functions/prefault.h"
#include "quant/data_deltas.h"
#include "quant/debug_files.h"
#include "reference/bn_scale_fold.h"
#include "reference/op_classes.h"
#include "reference/quant_kernels.h"

namespace tarlen {
namespace {

// Other convolutions keep what is merged into them apart: their output unit applies it.
Status MergeBnScaleToWeight(OpNode& node) {
  if (!node.m_bn.merged && !node.m_scale.merged) return kOk;
  if (!node.IsOneOf(OpType::kInnerProduct, OpType::kDepthwiseConv)) return kOk;
  RETURN_IF_FAILED(IsFcOp(node) ? BnScaleProcessInterface(node)
                                : DepthConvBnScaleProcessInterface(node));
  // The marks are cleared only after a successful fold. Left set, they would have the transform
  // applied a second time.
  node.m_bn.merged = node.m_scale.merged = false;
  return kOk;
}

Status QuantizeNonlinear(const ForwardContext& context, OpNode& node, Values weights) {
  const CodeFormat format = CodeFormatOf(node);
  int32_t delta = 0;
  RETURN_IF_FAILED(ComputeNonlinearQuantizationDelta(context, format, weights, delta));
  // The weights of an RNN come here twice, and keep the delta of the first time.
  if (node.m_weight_delta != kDeltaNotSet) {
    LOG_TRACE(context.m_dump_enabled,
              "Layer[%s] tarlen calc weight delta[%d], weight_quant_file delta[%d]\n",
              node.GetName().c_str(), delta, node.m_weight_delta);
    delta = node.m_weight_delta;
  }
  node.m_weight_delta = delta;
  // The factor follows the delta in use, which is the node's earlier one if it had any, and not
  // the one just computed.
  node.m_weight_delta_factor = DeltaToScale(delta, format);

  // This overwrites the weights with the values of their codes, so the dump that follows shows
  // what the codes stand for and not the weights that came in.
  RETURN_IF_FAILED(kernel::NonlinearQuantization(format, delta, weights, node.m_quant_weight));
  if (context.m_file_dump_switch) {
    RETURN_IF_FAILED(
        WriteDebugFile(weights, "weight-anti", node.GetName(), DebugOutputMode::kFloat));
  }
  if (format.word_length == kCodes12.word_length) kernel::PadWeightHigh(node.m_quant_weight);
  return kOk;
}

void QuantizeBinaryOrTernary(OpNode& node, ConstValues weights, double magnitude) {
  if (node.m_weight_delta != kDeltaNotSet) {
    LOG_WARNING(
        "Layer[%s]'s weight is binary or ternary, could not use pre-train delta[%d] in "
        "weight_quant_file\n",
        node.GetName().c_str(), node.m_weight_delta);
  }
  // Biases are counted in multiples of the weight factor, so weights of zero must not make it zero.
  if (magnitude < MinQuantMagnitude(node.m_quant_code_bits) && node.m_has_bias)
    magnitude = std::max(magnitude, kernel::GetAbsMax(node.m_bias_data));
  // These weights get no delta, only a factor of half their magnitude: 0.5 gives 0.25.
  node.m_weight_delta_factor = magnitude / 2;

  // Only the 8-bit form sets the mark in the node.
  if (node.m_quant_code_bits == kCodes8.word_length) {
    node.m_binary_ternary_weight = true;
    kernel::QuantBinaryOrTernaryMode(weights, node.m_quant_weight);
  } else {
    kernel::QuantBinaryOrTernaryModeHigh(weights, node.m_quant_weight);
  }
}

}  // namespace

Status QuantizeWeights(const ForwardContext& context, OpNode& node, double sparse_rate) {
  RETURN_IF_FAILED(MergeBnScaleToWeight(node));
  RETURN_IF_FAILED(CheckAllocationSize(node.m_weight_count));
  // Checked before first(), whose count must not exceed the data. Weights beyond m_weight_count
  // are ignored.
  if (std::ssize(node.m_weight_data) < node.m_weight_count)
    return LOG_FAILURE(kNullObject, "Object %s cannot be NULL", "weight");

  const Values weights = Values(node.m_weight_data).first(node.m_weight_count);
  if (IsFcOp(node) && sparse_rate > 0) kernel::SparsifyWeight(sparse_rate, weights);
  node.m_quant_weight.resize(weights.size());
  // Must follow resize(), which may move the array. The size is in bytes, at two for each code.
  PrefaultForWriting(node.m_quant_weight.data(), weights.size() * sizeof(uint16_t));

  const std::optional<double> magnitude = kernel::IsBinaryOrTernaryMode(weights);
  if (!magnitude) return QuantizeNonlinear(context, node, weights);
  QuantizeBinaryOrTernary(node, weights, *magnitude);
  return kOk;
}

}  // namespace tarlen
