// Folds layers into their neighbours once the shapes are known.

#include "netbuild/data_shape.h"
#include "netbuild/folding.h"
#include "netbuild/links.h"
#include "netbuild/net_builder.h"
#include "netbuild/status_codes.h"

namespace tarlen {
namespace {

using enum OpType;

void RenumberNodeIds(const NodeList& nodes) {
  int32_t id = 0;
  for (OpNode* node : nodes) node->m_id = id++;
}

// Only such a layer can move into its producer without a change of names. Another reader of the
// producer comes before the layer, and must still get the unchanged values.
bool IsFoldable(const OpNode& layer) {
  return layer.m_input_names.size() == 1 && layer.m_output_names.size() == 1 && IsInPlace(layer) &&
         layer.m_prev_nodes.front()->m_next_nodes.size() == 1;
}

bool HasSlopePerChannel(const OpNode& activation) {
  return activation.IsOneOf(kPReLUAF) && !activation.m_relu.channel_shared;
}

// The shape pass has made the axis of a Scale or Bias non-negative.
bool IsPerChannel(int32_t axis, int32_t num_axes) { return axis == 1 && num_axes == 1; }

bool CanTakeScale(const OpNode& producer, const ScaleParams& scale) {
  return producer.IsOneOf(kConvolution, kDeconvolution, kDepthwiseConv) &&
         !producer.m_scale.merged && IsPerChannel(scale.axis, scale.num_axes);
}

// A convolution applies these addends only as part of a merged Scale.
bool CanTakeBias(const OpNode& producer, const BiasParams& bias) {
  return producer.IsOneOf(kConvolution, kDeconvolution) && producer.m_scale.merged &&
         !producer.m_scale.bias_term && IsPerChannel(bias.axis, bias.num_axes);
}

// The import has already folded the activations that follow a convolution directly.
bool CanTakeActivation(const OpNode& producer, const OpNode& activation) {
  return producer.m_scale.merged &&
         (!HasSlopePerChannel(activation) || producer.IsOneOf(kConvolution, kDeconvolution));
}

bool CanMerge(const OpNode& layer, const OpNode& producer) {
  if (!IsFoldable(layer) || producer.m_af_type != ActivationType::kNone) return false;
  if (layer.IsOneOf(kScale)) return CanTakeScale(producer, layer.m_scale);
  if (layer.IsOneOf(kBias)) return CanTakeBias(producer, layer.m_bias);
  return layer.IsActivationOp() && CanTakeActivation(producer, layer);
}

bool LacksValues(const OpNode& layer) {
  const ScaleParams& scale = layer.m_scale;
  if (layer.IsOneOf(kScale))
    return scale.data.empty() || (scale.bias_term && scale.bias_data.empty());
  return layer.IsOneOf(kBias) && scale.bias_data.empty();
}

// No arithmetic happens here: the flags tell the quantiser what to apply.
void MergeIntoProducer(OpNode& layer, OpNode& producer) {
  if (layer.IsOneOf(kScale)) {
    producer.m_scale = std::move(layer.m_scale);
    producer.m_scale.merged = true;
    producer.m_scale.after_bn = producer.m_bn.merged;
  } else if (layer.IsOneOf(kBias)) {
    producer.m_bias = std::move(layer.m_bias);
    producer.m_scale.bias_term = true;
    producer.m_scale.bias_data = std::move(layer.m_scale.bias_data);
  } else {
    CombineActivation(layer, producer);
  }
}

// The accelerator knows a leaky ReLU only as a PReLU.
void ChangeCombinedLReLU2PReLu(const NodeList& nodes) {
  for (OpNode* node : nodes) {
    ReluParams& relu = node->m_relu;
    if (node->m_af_type != ActivationType::kReLU || relu.prelu_c == 0) continue;
    node->m_af_type = ActivationType::kPReLU;
    relu.channel_shared = true;
    relu.prelu_slopes.assign(node->m_output_channel, relu.negative_slope);
    relu.prelu_c_values.assign(node->m_output_channel,
                               TruncateToInt32(relu.negative_slope * kFixedOne));
  }
}

}  // namespace

Status NetBuilder::MergeSplitLayers() {
  RenumberNodeIds(m_node_list);
  DeleteOneBottomConcatLayer();
  CombineConcatActivations();
  RETURN_IF_FAILED(MergeScaleBiasLayers());
  RETURN_IF_FAILED(SplitNetForCpu());
  ChangeCombinedLReLU2PReLu(m_node_list);
  RenumberNodeIds(m_node_list);
  return kOk;
}

void NetBuilder::DeleteOneBottomConcatLayer() {
  NodeList kept;
  for (OpNode* node : m_node_list) {
    if (!node->IsOneOf(kConcat) || node->m_input_names.size() != 1) {
      kept.push_back(node);
      continue;
    }
    // A layer without readers is a result of the network, with or without the marker.
    if (node->m_next_nodes.empty()) node->m_report_flag = ReportFlag::kToHost;
    HandOverReportMark(*node, *node->m_prev_nodes.front());
    BypassNode(*node);
  }
  m_node_list = std::move(kept);
}

// A Concat along the width passes its data through the output unit, which can apply an activation.
void NetBuilder::CombineConcatActivations() {
  NodeList kept;
  for (OpNode* node : m_node_list) {
    OpNode& producer = *node->m_prev_nodes.front();
    const bool combined = producer.IsOneOf(kConcat) && producer.m_concat.axis_index == kWidthAxis &&
                          node->IsActivationOp() && IsFoldable(*node) &&
                          !HasSlopePerChannel(*node) && CombineActivation(*node, producer);
    if (!combined) {
      kept.push_back(node);
      continue;
    }
    HandOverReportMark(*node, producer);
    BypassNode(*node);
  }
  m_node_list = std::move(kept);
}

Status NetBuilder::MergeScaleBiasLayers() {
  if (m_node_list.empty()) return LOG_FAILURE(kEmptyListError, "node vec is empty point error!\n");
  NodeList kept;
  for (OpNode* node : m_node_list) {
    OpNode& producer = *node->m_prev_nodes.front();
    if (!CanMerge(*node, producer)) {
      kept.push_back(node);
      continue;
    }
    if (!m_description_only && LacksValues(*node)) return RefuseEmptyArray();
    MergeIntoProducer(*node, producer);
    HandOverReportMark(*node, producer);
    BypassNode(*node);
  }
  m_node_list = std::move(kept);
  return kOk;
}

}  // namespace tarlen
