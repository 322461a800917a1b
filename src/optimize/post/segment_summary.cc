// What the model file and the layer table say about a finished segment.

#include "optimize/post/post_optimize.h"

namespace tarlen {
namespace {

using enum DetectionSettings::Flag;

void AddDecBbox(const OpNode& node, DetectionSettings& settings) {
  const DecBboxParams& params = node.m_decbbox;
  settings.flags = (settings.flags | kDecBbox) & ~kPriorBoxes;
  if (params.calc_mode > DecBboxCalcMode::kSsd) return;
  settings.flags = (settings.flags | kPriorBoxes) & ~kVarianceTable;
  settings.box_num = node.m_detection.anchor_num;
  if (params.share_variance || params.non_ssd) return;
  settings.flags |= kVarianceTable;
  settings.variance_box_num = settings.box_num;
}

DetectionSettings CollectDecBboxLayersInfo(const NodeList& nodes) {
  DetectionSettings settings;
  for (const OpNode* node : nodes) {
    if (node->IsOneOf(OpType::kDecBbox)) AddDecBbox(*node, settings);
    if (node->IsOneOf(OpType::kNMS)) settings.flags |= kNms;
    if (node->IsOneOf(OpType::kFilterBox)) settings.flags |= kFilterBox;
    if (node->IsOneOf(OpType::kSort)) settings.flags |= kSort;
  }
  return settings;
}

}  // namespace

void PostOptimize::Summarize(Segment& segment) const {
  segment.detection = CollectDecBboxLayersInfo(segment.nodes);
  for (OpNode* node : segment.nodes) {
    if (node->IsRoiPoolingOp()) {
      node->m_roi.layer_index = static_cast<int32_t>(segment.roi_nodes.size());
      segment.roi_nodes.push_back(node);
    }
    if (node->IsOneOf(OpType::kPreprocess)) {
      // The segment lists the norm type of an image; of other inputs and of the data between
      // segments, 0.
      const PreprocessParams& input = node->m_preprocess;
      segment.input_nodes.push_back(node);
      segment.norm_types.push_back(input.image_type != kImageTypeFeatureMap ? input.norm_type : 0);
    }
    if (node->IsReported()) segment.report_nodes.push_back(node);
  }
}

}  // namespace tarlen
