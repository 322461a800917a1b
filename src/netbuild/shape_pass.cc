// Works out every shape, from the network inputs forward.

#include <algorithm>

#include "global/compile_config.h"
#include "netbuild/connection_checks.h"
#include "netbuild/data_shape.h"
#include "netbuild/links.h"
#include "netbuild/net_builder.h"
#include "netbuild/shapes/layer_shapes.h"
#include "netbuild/status_codes.h"

namespace tarlen {
namespace {

using enum OpType;

// Hands the shape of each top on to the bottoms that read it.
void SetNextNodeShape(const std::vector<Link>& links) {
  // A top with several readers has one link for each, and every reader gets a blob of its own, so
  // a shape pass may reshape its input without touching the producer or the other readers.
  for (const auto& [producer, top, consumer, bottom] : links) {
    // An Extract layer may have dropped its last top since the links were collected.
    if (top < producer->m_output_blobs.size())
      consumer->m_input_blobs[bottom] = Blob(producer->m_output_blobs[top].Shape());
  }
}

Status CheckInputShape(const OpNode& node) {
  if (node.m_input_blobs.empty())
    return LOG_FAILURE(kFailure, "Layer[%s] input shape is empty.", node.GetName().c_str());
  // A bottom gets its shape only when its producer has been handled, so a node listed ahead of its
  // producer ends here.
  if (!std::ranges::all_of(node.m_input_blobs, &Blob::HasShape))
    return LOG_FAILURE(kFailure, "Layer[%s] input shape is invalid.", node.GetName().c_str());
  return kOk;
}

// Expects the input blobs to hold the shapes of the producers' tops. The chosen function fills the
// output blobs, which SetNextNodeShape then passes on.
Status CalcNodeShape(const ShapeSettings& settings, DetectionShapeState& detection, OpNode& node) {
  RETURN_IF_FAILED(CheckInputShape(node));
  // A Parameter layer ignores its bottom.
  if (node.IsOneOf(kParameter)) return SetOutputShape(node.m_parameter.shape, node);

  // The shape functions also read the plain input fields, such as m_input_channel, so these must
  // be set before the switch.
  SetInputDataShape(node);
  switch (node.GetOpType()) {
    case kConvolution:
    case kDepthwiseConv:
      return CalcShapeConvolution(settings, node);
    case kDeconvolution:
      return CalcShapeDeconvolution(settings, node);
    case kPoolingAve:
    case kPoolingMax:
      return CalcShapePooling(settings, node);
    case kSPPPooling:
      return CalcShapeSPPPooling(node);
    case kInnerProduct:
      return CalcShapeInnerProduct(node);
    case kMatMul:
      return CalcShapeMatmul(node);
    case kLSTM:
    case kRNN:
      return CalcShapeRecurrent(settings, node);
    case kBN:
      return CalcShapeBN(settings, node);
    case kScale:
    case kBias:
      return CalcShapeScaleOrBias(settings, node);
    case kEltwise:
      return CalcShapeEltwise(node);
    case kUpsample:
      return CalcShapeUpsample(node);
    case kPermute:
      return CalcShapePermute(node);
    case kPassthrough:
      return CalcShapePassThrough(node);
    case kFlatten:
      return CalcShapeFlatten(settings, node);
    case kSlice:
      return CalcShapeSlice(node);
    case kReduction:
      return CalcShapeReduction(node);
    case kConcat:
      return CalcShapeConcat(node);
    case kReshape:
      return CalcShapeReshape(node);
    case kCustom:
      return CalcShapeCustom(node);
    case kROIPooling:
    case kPSROI:
      return CalcShapeRoiPooling(node);
    case kDecBbox:
      return CalcShapeDecBbox(detection, node);
    case kSort:
    case kNMS:
    case kFilterBox:
      return CalcShapeSort(detection, node);
    default:
      // Layers without a rule of their own, such as Softmax and the activations, keep the shape of
      // their first input.
      return CalcShapeVectorLayer(settings, node);
  }
}

// The host takes no more boxes than an image may have ROIs.
void LimitTopKForProposal(uint32_t limit, const NodeList& nodes) {
  for (OpNode* node : nodes) {
    // Only the first consumer is looked at, so a box node whose Proposal comes later among its
    // readers keeps its top_k.
    if (!node->IsOneOf(kFilterBox, kSort, kNMS) || node->m_next_nodes.empty() ||
        !node->m_next_nodes.front()->IsOneOf(kProposal))
      continue;
    int32_t& top_k = node->m_detection.top_k;
    // The comparison is unsigned, so a negative top_k counts as a huge one: with a limit of 300,
    // both -1 and 1000 become 300, while 100 stays.
    top_k = static_cast<int32_t>(std::min(static_cast<uint32_t>(top_k), limit));
  }
}

}  // namespace

// A single forward sweep is enough, because the list has producers before their consumers: each
// node is shaped from its bottoms and then hands its tops on. The detection state travels along
// the same sweep, so a box node sees the row size that an earlier one has left there.
Status NetBuilder::CalcShape(uint32_t max_roi_frame_cnt) {
  const ShapeSettings settings{
      .has_weights = !m_description_only, .verbose = m_verbose, .frame_count = m_frame_count};
  DetectionShapeState detection{.internal_stride = m_internal_stride};
  RETURN_IF_FAILED(CalcDataShape());
  // The box nodes copy the image size out of the detection state during the sweep, so it has to be
  // there before the sweep starts.
  if (m_has_decbbox) RETURN_IF_FAILED(CalcDecbboxDataShape(detection));
  // CalcShapeSort cuts the output width to top_k, so the limit must be applied before any box node
  // is shaped.
  if (m_detection_layer_count != 0) LimitTopKForProposal(max_roi_frame_cnt, m_node_list);

  // The links are collected once and grouped by producer, which saves a search through the whole
  // list for each node. A producer without readers gets an empty group.
  std::unordered_map<const OpNode*, std::vector<Link>> links_from;
  for (const Link& link : CollectLinks(m_node_list)) links_from[link.producer].push_back(link);
  // The inputs are not in the node list, so their shapes are handed on separately, before the
  // first layer asks for them.
  for (const OpNode* input : m_input_node_list) SetNextNodeShape(links_from[input]);
  for (OpNode* node : m_node_list) {
    RETURN_IF_FAILED(CalcNodeShape(settings, detection, *node));
    SetNextNodeShape(links_from[node]);
  }
  RETURN_IF_FAILED(CheckConnections(m_node_list));
  return kOk;
}

// The program handles one item of a batch at a time. Only a recurrent network and the operands of a
// Scale or Bias keep the first dimension that they declare.
Status NetBuilder::CalcDataShape() {
  for (OpNode* input : m_input_node_list) {
    Dims dims = input->m_output_blobs.front().Shape();
    // Every input must have a reader by now. When there are several, the first one decides whether
    // the input counts as an operand.
    const OpNode& reader = *input->m_next_nodes.front();
    const bool is_operand = reader.IsOneOf(kScale, kBias) && reader.HasTwoInputs();
    // Outside recurrent networks the frame count is 1, so an input declared as 8 x 3 x 224 x 224
    // becomes 1 x 3 x 224 x 224.
    if (m_net_type != QarnNetType::kRecurrent && !is_operand)
      RETURN_IF_FAILED(SetBatchDim(m_frame_count, dims));
    RETURN_IF_FAILED(SetInputNodeShape(dims, *input));
  }
  return kOk;
}

Status NetBuilder::CalcDecbboxDataShape(DetectionShapeState& detection) const {
  // A feature map has lost the size of the image it came from, so the settings have to supply it.
  if (m_image_type == kImageTypeFeatureMap) {
    if (!m_image_size_set)
      return LOG_FAILURE(kDetectionError,
                         "both of image_width & image_height should be set in cfg file while "
                         "image_type is 0 in net with Decbbox layer.\n");
    detection.image_width = m_image_width;
    detection.image_height = m_image_height;
    return kOk;
  }
  // The first input stands for the image even when there are more; the others only cause the
  // warning below.
  const Blob& image = m_input_node_list.front()->m_output_blobs.front();
  // Without four dimensions there is no height and width to take, so the image size in the state
  // stays as it was.
  if (image.Rank() != 4) return kOk;
  detection.image_width = image.Width();
  detection.image_height = image.Height();
  if (m_verbose && m_input_node_list.size() > 1)
    LOG_WARNING("warning: Too many preprocess nodes for Proposal/DetectionOutput layer!\n");
  return kOk;
}

}  // namespace tarlen
