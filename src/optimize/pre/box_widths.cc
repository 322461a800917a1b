// Decoded boxes that a Concat joins along the width must each start on an aligned address, so their
// rows are widened, and the nodes behind the Concat follow.

#include <algorithm>

#include "global/log.h"
#include "global/public_functions/ceil.h"
#include "opgraph/axes.h"
#include "optimize/graph_edits.h"
#include "optimize/pre/pre_optimize.h"

namespace tarlen {
namespace {

constexpr int32_t kBoxValueBytes = 4;

Status ReshapeAsOutputOf(const OpNode& node, Blob& blob) {
  return blob.Reshape(node.m_output_num, node.m_output_channel, node.m_output_height,
                      node.m_output_width);
}

void PropagateDetectionRowSize(const OpNode& node, int32_t row_bytes) {
  for (OpNode* consumer : node.m_next_nodes) {
    if (!consumer->IsDetectionOp() && !consumer->IsOneOf(OpType::kReportop)) continue;
    consumer->m_detection.result_line_size = row_bytes;
    PropagateDetectionRowSize(*consumer, row_bytes);
  }
}

Status SetOutputWidth(int32_t width, OpNode& node) {
  node.m_output_width = width;
  return ReshapeAsOutputOf(node, node.m_output_blobs.front());
}

Status UpdateConcatInputWidth(OpNode& node, const OpNode& producer) {
  // A producer that is not among the inputs changes the first.
  const auto found = std::ranges::find(node.m_prev_nodes, &producer);
  const size_t bottom = found == node.m_prev_nodes.end() ? 0 : found - node.m_prev_nodes.begin();
  RETURN_IF_FAILED(ReshapeAsOutputOf(producer, node.m_input_blobs[bottom]));
  int32_t width = 0;
  for (const Blob& input : node.m_input_blobs) width += input.Width();
  const bool keeps_width = std::exchange(node.m_input_width, width) == node.m_output_width;

  DetectionParams& detection = node.m_detection;
  const int32_t classes = detection.multi_class_output ? detection.class_num : 1;
  const int32_t row_bytes = CeilAlign(kBoxValueBytes * width * classes, node.m_align_bytes);
  if (detection.result_line_size != 0) detection.result_line_size = row_bytes;

  if (!keeps_width || node.m_output_blobs.empty()) {
    PropagateDetectionRowSize(node, row_bytes);
    return kOk;
  }
  RETURN_IF_FAILED(SetOutputWidth(width, node));
  for (OpNode* consumer : node.m_next_nodes)
    RETURN_IF_FAILED(UpdateConcatInputWidth(*consumer, node));
  return kOk;
}

}  // namespace

Status PreOptimize::AlignDecBboxOutputWidth() {
  for (OpNode* decoder : Select(m_nodes, OpType::kDecBbox)) {
    if (decoder->m_next_nodes.empty()) continue;
    OpNode& concat = *decoder->m_next_nodes.front();
    const int32_t width =
        CeilAlign(decoder->m_output_width, decoder->m_align_bytes / kBoxValueBytes);
    if (!concat.IsOneOf(OpType::kConcat) || concat.m_concat.axis != kWidthAxis ||
        width == decoder->m_output_width) {
      continue;
    }
    RETURN_IF_FAILED(SetOutputWidth(width, *decoder));
    RETURN_IF_FAILED(UpdateConcatInputWidth(concat, *decoder));
  }
  return kOk;
}

}  // namespace tarlen
