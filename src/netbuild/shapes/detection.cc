// ROI layers, and the nodes that work on boxes. Box data is laid out as classes by values per box
// by boxes.

#include "global/public_functions/ceil.h"
#include "netbuild/data_shape.h"
#include "netbuild/shapes/layer_shapes.h"
#include "netbuild/status_codes.h"

namespace tarlen {
namespace {

constexpr Status kBoxShapeError{0x40034};

// Also the height that the delta input must have, since the values of a box lie along the height.
constexpr int32_t kBoxCoordinates = 4;
constexpr uint32_t kBytesPerBoxValue = 4;

// Bytes of one row of box values, rounded up to the stride. With 100 boxes and a stride of 64, one
// class needs 400 bytes and gets 448; three classes in a multi-class output need 1200 and get
// 1216.
int32_t RowBytes(const OpNode& node, uint32_t internal_stride) {
  const uint32_t classes = node.m_detection.multi_class_output ? node.m_detection.class_num : 1;
  return CeilAlign(static_cast<int32_t>(kBytesPerBoxValue * node.m_input_width * classes),
                   internal_stride);
}

// The row size comes from the latest node that set it, so the box nodes of a chain agree on one
// line size.
void CopySharedValues(const DetectionShapeState& state, OpNode& node) {
  node.m_detection.result_line_size = state.row_bytes;
  node.m_detection.image_width = state.image_width;
  node.m_detection.image_height = state.image_height;
}

Status RefuseInputRank(const OpNode& node) {
  return LAYER_FAILURE(kBoxShapeError, node, "error:DecBBox layer have error input shape!\n");
}

Status CheckDeltasAndScores(const OpNode& node) {
  const Blob& deltas = node.m_input_blobs[0];
  const Blob& scores = node.m_input_blobs[1];
  if (deltas.Height() != kBoxCoordinates)
    return LAYER_FAILURE(
        kBoxShapeError, node,
        "error:DecBBox layer have error input shape, H of delta != 4, it is %d)!\n",
        deltas.Height());
  // Scores may have four dimensions with a height of 1, or fewer dimensions as long as the last
  // one counts the boxes.
  if (scores.Rank() == 4 && scores.Height() != 1)
    return LAYER_FAILURE(
        kBoxShapeError, node,
        "error:DecBBox layer have error input shape, H of delta != 1, it is %d)!\n",
        scores.Height());
  // The box counts must agree: deltas of 1 x 21 x 4 x 300 go with scores of 1 x 21 x 1 x 300. The
  // rank test keeps back() away from an empty shape.
  if (scores.Rank() > 0 && scores.Shape().back() == deltas.Width()) return kOk;

  LOG_ERROR("layer name: [%s]. error:DecBBox layer have inconsistent input shapes!\n",
            node.GetName().c_str());
  LOG_ERROR("\t[blob 0] delta %d x %d x %d\n", deltas.Channels(), deltas.Height(), deltas.Width());
  if (scores.Rank() == 4)
    LOG_ERROR("\t[blob 1] score %d x %d x %d\n", scores.Channels(), scores.Height(),
              scores.Width());
  else
    LOG_ERROR("\t[blob 1] score %d\n", scores.Channels());
  return kBoxShapeError;
}

Status ReshapeDecbbox(OpNode& node) {
  const Blob& input = node.m_input_blobs.front();
  if (input.Rank() != 2 && input.Rank() != 4) return RefuseInputRank(node);
  // With three or more inputs the first shape is kept as it is. This is the only way for an input
  // of two dimensions to pass.
  if (node.m_input_blobs.size() > 2) return SetOutputShape(input.Shape(), node);
  if (input.Rank() != 4)
    return LAYER_FAILURE(kBoxShapeError, node,
                         "error:DecBBox layer have error input shape(delta num != 4)!\n");
  if (node.HasTwoInputs()) RETURN_IF_FAILED(CheckDeltasAndScores(node));

  const bool one_row = !node.HasTwoInputs() && node.m_decbbox.calc_mode == DecBboxCalcMode::kYoloV2;
  // The coordinates, a score, and perhaps a class id.
  const int32_t values = kBoxCoordinates + (node.m_detection.use_class_id ? 2 : 1);
  // With 21 classes and no class id, deltas of 1 x 21 x 4 x 300 give 1 x 21 x 5 x 300. A YOLOv2
  // node with one input puts its boxes into a single channel instead.
  return SetOutputShape(
      {input.Num(), one_row ? 1 : node.m_detection.class_num, values, input.Width()}, node);
}

}  // namespace

// The first dimension counts ROIs instead of batch items. PSROI sets its own channel count and a
// square grid, while ROI pooling keeps the channels of its input.
Status CalcShapeRoiPooling(OpNode& node) {
  const RoiParams& roi = node.m_roi;
  if (node.IsOneOf(OpType::kPSROI))
    return SetOutputShape({roi.max_roi_frame_cnt, roi.output_dim, roi.group_size, roi.group_size},
                          node);
  return SetOutputShape({roi.max_roi_frame_cnt, node.m_input_channel, roi.pooled_h, roi.pooled_w},
                        node);
}

Status CalcShapeDecBbox(DetectionShapeState& state, OpNode& node) {
  // This must come first, because the input fields below are derived from the output fields that
  // it sets.
  RETURN_IF_FAILED(ReshapeDecbbox(node));

  // The block node reads the input fields as the extent of the decoded boxes.
  const DecBboxCalcMode mode = node.m_decbbox.calc_mode;
  const bool one_plane = mode == DecBboxCalcMode::kYoloV1 || mode == DecBboxCalcMode::kYoloV3;
  node.m_input_channel = one_plane ? 1 : node.m_output_channel;
  // Deltas have a height of 4 but decoded boxes have 5 or 6 values, so the field takes the output
  // height. The input blob keeps its real shape.
  if (node.HasMultipleInputs()) node.m_input_height = node.m_output_height;

  state.row_bytes = RowBytes(node, state.internal_stride);
  CopySharedValues(state, node);
  return kOk;
}

Status CalcShapeSort(DetectionShapeState& state, OpNode& node) {
  Blob& input = node.m_input_blobs.front();
  if (input.Rank() < 4) return RefuseInputRank(node);

  Dims dims = input.Shape();
  // For example, 1 x 21 x 5 x 300 becomes 1 x 1 x 5 x 6300. The product is formed in 64 bits, so
  // it cannot overflow before Saturate.
  if (node.IsOneOf(OpType::kSort) && node.m_detection.multi_class_sorting) {
    // The boxes of all classes become one row.
    dims[kWidthAxis] = Saturate(int64_t{input.Width()} * input.Channels());
    dims[kChannelAxis] = 1;
    RETURN_IF_FAILED(input.Reshape(dims));
    // The input blob has changed, so the input fields must be read from it again; RowBytes below
    // depends on the width.
    SetInputDataShape(node);
  }
  const int32_t top_k = node.m_detection.top_k;
  // A top_k of zero or less, or one not below the number of boxes, leaves the width alone.
  if (top_k > 0 && top_k < dims[kWidthAxis]) dims[kWidthAxis] = top_k;
  RETURN_IF_FAILED(SetOutputShape(dims, node));

  // The node that starts the detection part sets the row size, from its input width before the
  // top_k cut; later ones reuse it.
  if (node.m_detection.first_detection_param)
    state.row_bytes = RowBytes(node, state.internal_stride);
  CopySharedValues(state, node);
  return kOk;
}

}  // namespace tarlen
