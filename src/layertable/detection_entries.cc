// The entries of box decoding, sorting, non-maximum suppression and box filtering.
#include "global/log.h"
#include "layertable/entry_writers.h"
#include "layertable/quant_descriptors.h"

namespace tarlen {
namespace {

// The simulator numbers the decodings as the network description's calc_mode does.
uint32_t TableMode(DecBboxCalcMode mode) {
  switch (mode) {
    case DecBboxCalcMode::kSsd:
      return 4;
    case DecBboxCalcMode::kYoloV1:
      return 1;
    case DecBboxCalcMode::kYoloV2:
      return 2;
    case DecBboxCalcMode::kYoloV3:
      return 3;
    default:
      return 0;
  }
}

bool IsYolo(DecBboxCalcMode mode) {
  return mode == DecBboxCalcMode::kYoloV1 || mode == DecBboxCalcMode::kYoloV2 ||
         mode == DecBboxCalcMode::kYoloV3;
}

// YOLO v2 and v3 scale their boxes by a width and height per anchor.
bool HasAnchorBiases(DecBboxCalcMode mode) {
  return mode == DecBboxCalcMode::kYoloV2 || mode == DecBboxCalcMode::kYoloV3;
}

// The parts of a box-decoding block: the shared variances, then the anchor biases.
struct DecBboxBlock {
  uint32_t variances = 0;
  uint32_t biases = 0;

  explicit DecBboxBlock(const OpNode& node)
      : variances(node.m_decbbox.share_variance ? node.m_detection.num_coords : 0),
        biases(HasAnchorBiases(node.m_decbbox.calc_mode) ? 2 * node.m_detection.bboxes_per_grid
                                                         : 0) {}

  // Each part starts on a line.
  uint32_t VarianceBytes() const { return CeilToLine(kCodeBytes * variances); }
};

void PutProducerShape(const OpNode& producer, ByteWriter& out) {
  out.U32(producer.m_output_height, producer.m_output_width, producer.m_output_channel);
}

Status PutFirstValues(std::span<const int32_t> values, uint32_t count, const OpNode& node,
                      ByteWriter& out) {
  if (values.size() < count)
    return LOG_FAILURE(kFailure, "Layer[%s] has %zu values where the table needs %u.\n",
                       node.GetName().c_str(), values.size(), count);
  for (uint32_t i = 0; i < count; ++i) out.U32(values[i]);
  out.Align(kLbsLineBytes);
  return kOk;
}

// A decoding of boxes and scores reads two producers, the others one.
Status CheckProducers(const OpNode& node, bool two_inputs) {
  if (node.m_prev_nodes.size() < (two_inputs ? 2u : 1u))
    return LOG_FAILURE(
        kFailure, "Check [%s] failed. \n",
        two_inputs ? "curNode.m_prev_nodes.size() > 1" : "curNode.m_prev_nodes.size() > 0");
  return kOk;
}

}  // namespace

Status DecBboxParamSize(const OpNode& node, uint32_t& bytes) {
  const DecBboxBlock block(node);
  bytes += block.VarianceBytes() + kCodeBytes * block.biases;
  return kOk;
}

// The entry describes the inputs by their producers' outputs. RPN and SSD decode boxes and scores
// from two inputs, YOLO from one.
Status WriteDecbboxTable(const EntryContext& context) {
  const OpNode& node = context.node;
  const DetectionParams& detection = node.m_detection;
  const DecBboxParams& decbbox = node.m_decbbox;
  const bool two_inputs = !IsYolo(decbbox.calc_mode);
  RETURN_IF_FAILED(CheckProducers(node, two_inputs));
  RETURN_IF_FAILED(CheckNextLayer(node));
  const OpNode& first = *node.m_prev_nodes[0];
  const DecBboxBlock block(node);

  ByteWriter& out = context.entry;
  out.U8(OpType::kDecBbox, detection.num_coords).U16(detection.class_num);
  PutProducerShape(first, out);
  if (two_inputs)
    PutProducerShape(*node.m_prev_nodes[1], out);
  else
    out.U32(0, 0, 0);
  out.U32(node.m_output_height, node.m_output_width, node.m_output_channel, OutputAddress(first));
  PutInputModes(node, out);
  if (two_inputs) {
    out.U32(OutputAddress(*node.m_prev_nodes[1]));
    PutInputModes(node, out);
  } else {
    out.U32(0).U8(0, 0, 0, 0);
  }
  out.U32(OutputAddress(node), 0);

  RETURN_IF_FAILED(PutOutputDescriptor(node, out));
  out.U32(detection.anchor_num);
  out.U8(TableMode(decbbox.calc_mode), decbbox.non_ssd, decbbox.share_location,
         decbbox.share_variance);
  out.U16(detection.grid_width, detection.grid_height);
  const uint32_t variance_offset = context.ParamOffset();
  out.U32(decbbox.share_variance ? variance_offset : 0, block.variances);
  out.U32(block.biases ? variance_offset + block.VarianceBytes() : 0, block.biases);
  out.U8(decbbox.code_type, decbbox.clip_bbox).U16(detection.background_label_id);
  out.U32(node.m_id).U8(first.m_detection.multi_class_output, detection.multi_class_output);
  out.U16(0).U32(0);

  RETURN_IF_FAILED(PutFirstValues(decbbox.variance, block.variances, node, context.params));
  RETURN_IF_FAILED(PutFirstValues(decbbox.biases, block.biases, node, context.params));
  return kOk;
}

// Sort, NMS and FilterBox share one entry.
Status WriteRpnTable(const EntryContext& context) {
  const OpNode& node = context.node;
  const DetectionParams& detection = node.m_detection;
  RETURN_IF_FAILED(CheckProducers(node, false));
  RETURN_IF_FAILED(CheckNextLayer(node));
  const DetectionParams& input = node.m_prev_nodes.front()->m_detection;

  ByteWriter& out = context.entry;
  out.U8(node.GetOpType(), detection.multi_class_sorting).U16(detection.class_num);
  out.U32(node.m_input_height, node.m_input_width, node.m_input_channel);
  out.U32(node.m_output_height, node.m_output_width, node.m_output_channel, InputAddress(node));
  PutInputModes(node, out);
  out.U32(OutputAddress(node), 0);
  RETURN_IF_FAILED(PutOutputDescriptor(node, out));
  out.U32(node.m_id, detection.top_k);
  out.U8(input.multi_class_output, detection.multi_class_output);
  out.U16(detection.multi_class_sorting ? input.class_num : detection.class_num).U32(0);
  return kOk;
}

}  // namespace tarlen
