// The network inputs join the node list, with their preprocessing and their sizes.

#include <algorithm>
#include <cmath>

#include "optimize/post/post_optimize.h"
#include "optimize/post/status_codes.h"

namespace tarlen {
namespace {

// Turns the network inputs into preprocessing nodes of the segment. AddPreprocessNode converts the
// settings of each input to fixed point, tells detection layers' inputs apart and lists each input
// in front of its first reader. SetInputOpInfo then fills in data sizes and bit modes. It depends
// on the image type that AddPreprocessNode stores, so it has to run second.
constexpr uint32_t kFirstScalingNormType = 3;
constexpr uint32_t kLastRgbImageType = 5;
constexpr int32_t kBoxCoordinates = 4;

int32_t RoundToWord(double value) { return static_cast<int32_t>(std::llround(value)); }

void SetPreprocessing(uint32_t norm_type, uint32_t image_type, const std::vector<double>& means,
                      PreprocessParams& params) {
  // Below the first scaling norm type, data_scale is ignored and the factor is 1.
  const double scale = norm_type >= kFirstScalingNormType ? params.data_scale : 1.0;
  params.fixed_data_scale = RoundToWord(kFixedOne * scale);
  params.image_type = image_type;
  params.norm_type = norm_type;
  if (image_type == kImageTypeFeatureMap || image_type > kLastRgbImageType)
    params.rgb_order = RgbOrder::kNotConfigured;
  (means.empty() ? params.no_mean : params.has_mean) = true;
  // The means are scaled like the data: a mean of 128 with a scale of 0.5 is stored as 64 times
  // kFixedOne. They are appended, so a second run over the same input would add them again.
  for (double mean : means) params.mean_values.push_back(RoundToWord(kFixedOne * mean * scale));
}

Status SetDetectionInputKind(const OpNode& consumer, OpNode& input) {
  InputDataKind& kind = input.m_preprocess.input_data_kind;
  if (!consumer.IsOneOf(OpType::kDecBbox)) {
    // A detection layer other than DecBbox takes boxes, whatever the input's shape.
    kind = InputDataKind::kBoxes;
  } else if (consumer.m_decbbox.calc_mode >= DecBboxCalcMode::kYoloV1) {
    // The comparison relies on the enum's order: kYoloV1 and every mode after it count as YOLO,
    // and skip the checks on input count and height below.
    kind = InputDataKind::kYolo;
  } else if (consumer.m_prev_nodes.size() != 2) {
    return LOG_FAILURE(kDecBboxInputError, "Incorrect number of input to decbbox layer, %s\n",
                       consumer.GetName().c_str());
  } else if (input.m_output_height == 1) {
    // The height, not the bottom's position, tells the two inputs apart: 1 means scores, 4 means
    // box deltas, and another height is refused.
    kind = InputDataKind::kScores;
  } else if (input.m_output_height == kBoxCoordinates) {
    kind = InputDataKind::kBoxDeltas;
  } else {
    return LOG_FAILURE(kDecBboxInputError, "Incorrect input height to Decbbox layer, %s!\n",
                       consumer.GetName().c_str());
  }
  return kOk;
}

}  // namespace

Status PostOptimize::AddPreprocessNode(const InputSettings& inputs) {
  RETURN_IF_FAILED(CheckNodeVecEmpty(m_input_nodes, kNoNodes));
  const size_t count = m_input_nodes.size();
  // The three settings lists are read by input index below, so each needs exactly one entry per
  // input.
  if (inputs.norm_types.size() != count || inputs.image_types.size() != count ||
      inputs.mean_values.size() != count)
    return LOG_FAILURE(kInputListSizeError,
                       "size of norm_type/img_type does not match with input data size\n");

  for (size_t i = 0; i < count; ++i) {
    OpNode& input = *m_input_nodes[i];
    SetPreprocessing(inputs.norm_types[i], inputs.image_types[i], inputs.mean_values[i],
                     input.m_preprocess);

    // Set before the skip below, so an input that stays out has an index too. RewriteId numbers
    // the listed inputs by their place in the list.
    input.m_input_index = static_cast<int32_t>(i);

    // An input read only by a layer that has left the list, such as a Custom layer, stays out.
    RETURN_IF_FAILED(CheckNodeVecEmpty(input.m_next_nodes, kUnreadInput));
    const auto consumer = std::ranges::find(m_nodes, input.m_next_nodes.front());
    if (consumer == m_nodes.end()) continue;
    if ((*consumer)->IsDetectionOp()) RETURN_IF_FAILED(SetDetectionInputKind(**consumer, input));
    // Inputs that share a reader keep their order, as each goes directly in front of it. The
    // insertion invalidates `consumer`, which is looked up afresh for each input.
    m_nodes.insert(consumer, &input);
  }
  return kOk;
}

Status PostOptimize::SetInputOpInfo() {
  // This covers all network inputs, including those that were not put into m_nodes.
  for (OpNode* input : m_input_nodes) {
    RETURN_IF_FAILED(CheckNodeVecEmpty(input->m_next_nodes, kUnreadInput));
    const bool is_image = input->m_preprocess.image_type != kImageTypeFeatureMap;
    if (is_image && input->m_bond_type != BondType::kBond1)
      return LOG_FAILURE(kImageBondTypeError, "Incorrect bond type setting for image input!\n");

    input->m_input_op = true;
    input->m_input_data_size = ElementCount(InputExtent(*input));
    input->m_output_data_size = ElementCount(OutputExtent(*input));
    input->m_calc_type = CalcType::kNone;
    // Images are read as 8-bit values, feature maps as 32-bit ones.
    input->m_data_bit_mode = is_image ? DataBitMode::k8Bit : DataBitMode::k32Bit;
    input->m_aligned_input_data_size = CalcAlignedInputSize(*input, input->m_bond_type);
    input->m_aligned_output_data_size = CalcAlignedOutputSize(*input, input->m_bond_type);
  }
  return kOk;
}

}  // namespace tarlen
