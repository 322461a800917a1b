// Activations, BatchNorm, Scale and Bias. They mostly work in place, and are then folded into the
// node that produced their bottom if it can carry them; otherwise they get a node of their own.
// The assembly folds some more once the shapes are known.

#include "import/layer_source.h"
#include "import/proto2net.h"
#include "netbuild/folding.h"
#include "netbuild/links.h"
#include "netbuild/status_codes.h"
#include "proto/caffe.pb.h"

namespace tarlen {
namespace {

using enum OpType;

// What messages call a layer of this kind.
const char* KindOf(const OpNode& node) {
  static const std::unordered_map<OpType, const char*> kKinds = {
      {kReLUAF, "active"}, {kPReLUAF, "prelu"}, {kSigmoidAF, "sigmoid"}, {kTanHAF, "tanh"},
      {kAbsAF, "AbsVal"},  {kBN, "batch norm"}, {kScale, "scale"},       {kBias, "bias"}};
  return kKinds.at(node.GetOpType());
}

Status RefuseUnknownBottom(const OpNode& node) {
  return LOG_FAILURE(kUnsupportedLayerError, "layer name: [%s]%s error:%s bottom is not find!",
                     node.GetName().c_str(), node.IsOneOf(kPReLUAF) ? "" : ".", KindOf(node));
}

// A plain ReLU also goes into layers whose block cannot apply it: the optimiser later keeps it in
// an Eltwise where it can, and makes a node of it again elsewhere.
bool CanCarryRelu(const OpNode& producer, const OpNode& relu) {
  if (producer.IsAfMergeableOp()) return true;
  return !producer.IsOneOf(kConcat, kSlice, kSplit, kPermute) && relu.m_relu.prelu_c == 0 &&
         !IsInPlace(producer) && producer.m_output_names.size() == 1;
}

bool CanCarry(const OpNode& producer, const OpNode& activation) {
  if (activation.IsOneOf(kReLUAF)) return CanCarryRelu(producer, activation);
  if (activation.IsOneOf(kPReLUAF) && !activation.m_relu.channel_shared)
    return producer.IsOneOf(kConvolution, kDeconvolution);
  return producer.IsAfMergeableOp() && !producer.IsOneOf(kPSROI);
}

void ParseActivationParam(const caffe::LayerParameter& layer, OpNode& node) {
  if (node.IsOneOf(kReLUAF)) {
    const float slope = layer.relu_param().negative_slope();
    node.m_relu = {.negative_slope = slope, .prelu_c = ToFixed(slope)};
  } else if (node.IsOneOf(kPReLUAF)) {
    node.m_relu = {.channel_shared = layer.prelu_param().channel_shared()};
  }
}

// Reads the slopes of a PReLU that `producer` can carry, unless they are never going to be used.
Status ParseSlopesForFold(const LayerSource& source, const OpNode& producer, OpNode& prelu) {
  const ActivationType carried = producer.m_af_type;
  const bool is_leaky = carried == ActivationType::kReLU && IsLeaky(producer.m_relu);
  if (carried != ActivationType::kNone && !is_leaky) return kOk;

  ReluParams& relu = prelu.m_relu;
  RETURN_IF_FAILED(source.weights.ParsePreluSlopeParam(producer, relu));
  const bool was_read = !relu.prelu_slopes.empty();
  if (was_read && !relu.channel_shared && std::ssize(relu.prelu_slopes) < producer.m_output_channel)
    return LAYER_FAILURE(kWeightsError, prelu, "error: param size error!\n");
  return kOk;
}

Status ParseBatchNormParam(const LayerSource& source, OpNode& node) {
  const caffe::BatchNormParameter& param = source.layer.batch_norm_param();
  if (param.has_use_global_stats() && !param.use_global_stats())
    return LAYER_FAILURE(
        kBatchNormError, node,
        "error: batch norm layer should use global stats, not support calculate mean and var!");
  if (param.has_eps()) node.m_bn.eps = param.eps();
  return source.weights.ParseBnMeanVarParam(node);
}

Status ParseScaleParam(const LayerSource& source, OpNode& node) {
  const caffe::ScaleParameter& param = source.layer.scale_param();
  node.m_scale = {
      .axis = param.axis(), .num_axes = param.num_axes(), .bias_term = param.bias_term()};
  return source.weights.ParseScaleWeightBiasParam(node);
}

Status ParseBiasParam(const LayerSource& source, OpNode& node) {
  const caffe::BiasParameter& param = source.layer.bias_param();
  node.m_bias = {.axis = param.axis(), .num_axes = param.num_axes()};
  return source.weights.ParseBiasBlobParam(node);
}

// A grouped convolution must take its Scale now: the assembly will only see the Concat behind the
// groups.
bool CanMergeScaleConvGroup(const caffe::ScaleParameter& param, const OpNode& producer) {
  const bool per_channel = (param.axis() == 1 || param.axis() == -3) && param.num_axes() == 1;
  return per_channel && producer.m_group > 1 && producer.m_af_type == ActivationType::kNone &&
         !producer.m_scale.merged;
}

Status MergeScaleConvGroup(const LayerSource& source, OpNode& producer) {
  RETURN_IF_FAILED(ParseScaleParam(source, producer));
  producer.m_scale.merged = true;
  producer.m_scale.after_bn = producer.m_bn.merged;
  return kOk;
}

}  // namespace

bool Proto2Net::IsProduced(const std::string& blob) const {
  return m_tops.contains(blob) || m_input_tops.contains(blob);
}

// The node that an in-place layer could be folded into, or null. A network input takes no fold, nor
// does a result that an earlier layer has already read as it is.
OpNode* Proto2Net::FindFoldTarget(const OpNode& node) const {
  if (node.HasMultipleInputs() || !IsInPlace(node)) return nullptr;
  const auto top = m_tops.find(node.m_input_names.front());
  return top == m_tops.end() || top->second.is_read ? nullptr : top->second.producer;
}

Status Proto2Net::ParseActivationProcess(const LayerSource& source, OpNode& node) {
  if (!IsProduced(node.m_input_names.front())) return RefuseUnknownBottom(node);
  ParseActivationParam(source.layer, node);

  const bool is_prelu = node.IsOneOf(kPReLUAF);
  if (OpNode* producer = FindFoldTarget(node); producer && CanCarry(*producer, node)) {
    if (is_prelu) RETURN_IF_FAILED(ParseSlopesForFold(source, *producer, node));
    if (CombineActivation(node, *producer)) {
      HandOverReportMark(node, *producer);
      return kOk;
    }
  }
  if (is_prelu) RETURN_IF_FAILED(source.weights.ParsePreluSlopeParam(node, node.m_relu));
  return AppendNode(source, node);
}

Status Proto2Net::ParseBatchNormProcess(const LayerSource& source, OpNode& node) {
  if (!IsProduced(node.m_input_names.front())) return RefuseUnknownBottom(node);
  RETURN_IF_FAILED(ParseBatchNormParam(source, node));

  OpNode* producer = FindFoldTarget(node);
  if (!producer || !producer->IsOneOf(kConvolution, kDeconvolution, kDepthwiseConv) ||
      producer->m_af_type != ActivationType::kNone || producer->m_bn.merged)
    return AppendNode(source, node);

  RETURN_IF_FAILED(ParseBatchNormParam(source, *producer));
  producer->m_bn.merged = true;
  HandOverReportMark(node, *producer);
  return kOk;
}

Status Proto2Net::ParseScaleOrBiasProcess(const LayerSource& source, OpNode& node) {
  const std::vector<std::string>& bottoms = node.m_input_names;
  if (!IsProduced(bottoms.front())) return RefuseUnknownBottom(node);
  if (bottoms.size() > 2)
    return LAYER_FAILURE(kUnsupportedLayerError, node, "error:%s bottom size error!", KindOf(node));
  if (!IsProduced(bottoms.back())) return RefuseUnknownBottom(node);

  const bool is_scale = node.IsOneOf(kScale);
  OpNode* producer = FindFoldTarget(node);
  if (is_scale && producer && CanMergeScaleConvGroup(source.layer.scale_param(), *producer)) {
    HandOverReportMark(node, *producer);
    return MergeScaleConvGroup(source, *producer);
  }
  RETURN_IF_FAILED(is_scale ? ParseScaleParam(source, node) : ParseBiasParam(source, node));
  return AppendNode(source, node);
}

Status Proto2Net::ParseCReluProcess(const LayerSource& source, OpNode& node) {
  RETURN_IF_FAILED(ParseScaleParam(source, node));
  return SplitCReLuLayer(node);
}

}  // namespace tarlen
