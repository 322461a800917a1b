/*
 * Turns a DetectionOutputParameter into the box decoding settings of a DecBbox node.
 * ParseDecbboxSettings runs three steps on the same DecBboxParams: the calculation mode, the
 * shared variance, then the variance and bias values. The mode has to come first because both
 * later steps test it. A Dialect, picked once and passed along, carries the limit and the wording
 * that depend on where the settings were found. The first failure ends the sequence.
 */
#include "import/decbbox_param.h"

#include <array>

#include "import/layer_weights.h"
#include "netbuild/status_codes.h"
#include "proto/caffe.pb.h"

namespace tarlen {
namespace {

using enum DecBboxCalcMode;
using Param = caffe::DetectionOutputParameter;

// By the schema's calc_mode.
constexpr std::array kCalcModes = {kRpn, kYoloV1, kYoloV2, kYoloV3, kSsd};

// What differs between the two places a DecBbox can be configured: the largest bias allowed and
// the pieces of text put into the messages.
struct Dialect {
  float max_bias;
  const char* yolo;
  const char* yolo_net;
  const char* gap;
};
constexpr Dialect kEntryDialect = {32, "Yolo_V2", "(yolo net)", ""};
constexpr Dialect kLayerDialect = {1024, "Yolo", " (Yolo net)", " "};

Status ParseDecbboxCalcMode(const Param& param, const DetectionCounts& counts, const OpNode& layer,
                            const Dialect& dialect, DecBboxParams& decbbox) {
  // Must precede the lookup, since the mode is used as an index into the five entries of
  // kCalcModes.
  if (param.calc_mode() >= kCalcModes.size())
    return DETECTION_FAILURE(layer, "has invalid calc_mode, must in [0,4]!");
  decbbox.calc_mode = kCalcModes[param.calc_mode()];
  decbbox.non_ssd = decbbox.calc_mode != kSsd;
  decbbox.share_location = param.share_location();
  // The grid and share_location are required of the YOLO modes alone, so RPN and SSD are done
  // here.
  if (decbbox.calc_mode == kRpn || decbbox.calc_mode == kSsd) return kOk;

  if (counts.num_grids_width == 0 || counts.num_grids_height == 0)
    return LAYER_FAILURE(
        kDetectionError, layer,
        "error:Proposal/DetectionOutput %s layer has invalid num_grids_width/num_grids_height!",
        dialect.yolo);
  if (!decbbox.share_location)
    return LAYER_FAILURE(kDetectionError, layer,
                         "error:share_location must be set as ture if calc_mode is not 0%s!",
                         dialect.yolo_net);
  return kOk;
}

Status ParseShareVariance(const Param& param, const OpNode& layer, DecBboxParams& decbbox) {
  // An absent field leaves the node's own default in place, and the two tests below work on
  // whichever value results.
  if (param.has_share_variance()) {
    decbbox.share_variance = param.share_variance();
    if (decbbox.calc_mode != kSsd) LAYER_WARNING(layer, "warning:share variance only used in SSD!");
  }
  if (decbbox.share_variance && param.variance().empty())
    return LAYER_FAILURE(kDetectionError, layer,
                         "error:variance must be set when share_variance is true!");
  // Unused variances draw a warning only. They are still range checked and stored in the next
  // step.
  if (!decbbox.share_variance && !param.variance().empty())
    LAYER_WARNING(layer, "warning:variance only work when share_variance is true!");
  return kOk;
}

// Tells whether all values lie in [0, limit].
bool AppendFixed(const google::protobuf::RepeatedField<float>& values, float limit,
                 std::vector<int32_t>& fixed) {
  // Values ahead of a bad one are already appended when this returns false: with 0.5, 1.5 and a
  // limit of 1, 0.5 has been stored. Both callers then fail the layer.
  for (const float value : values) {
    // Written so that a NaN fails too.
    // NOLINTNEXTLINE(readability-simplify-boolean-expr)
    if (!(value >= 0 && value <= limit)) return false;
    fixed.push_back(ToFixed(value));
  }
  return true;
}

Status ParseDecbboxVarianceAndBias(const Param& param, const OpNode& layer, const Dialect& dialect,
                                   DecBboxParams& decbbox) {
  // Only these two modes need bias values; for the others an empty list passes, and so does an
  // empty variance list below.
  if ((decbbox.calc_mode == kYoloV2 || decbbox.calc_mode == kYoloV3) && param.bias().empty())
    return LAYER_FAILURE(kDetectionError, layer,
                         "error:bias must be set when calc_mode is 2 or 3%s(yolo_v2 or yolo_v3)!",
                         dialect.gap);
  if (!AppendFixed(param.variance(), 1, decbbox.variance))
    return LAYER_FAILURE(kDetectionError, layer, "error:variance is limited in [0.0, 1.0]!");
  // The limit is inclusive: 32 passes in an entry and 33 does not, while a DecBBox layer goes up
  // to 1024.
  if (!AppendFixed(param.bias(), dialect.max_bias, decbbox.biases))
    return LAYER_FAILURE(kDetectionError, layer, "error: bias is limited in [0.0, %.1f]!",
                         dialect.max_bias);
  return kOk;
}

}  // namespace

Status ParseDecbboxSettings(const Param& param, const DetectionCounts& counts, const OpNode& layer,
                            OpNode& node) {
  // The addresses are compared, not the contents: passing the same object twice is how a caller
  // says that the layer itself is the DecBbox node.
  const Dialect& dialect = &layer == &node ? kLayerDialect : kEntryDialect;
  DecBboxParams& decbbox = node.m_decbbox;
  RETURN_IF_FAILED(ParseDecbboxCalcMode(param, counts, layer, dialect, decbbox));
  RETURN_IF_FAILED(ParseShareVariance(param, layer, decbbox));
  // This appends to the node's lists, so the settings must be read just once per node.
  RETURN_IF_FAILED(ParseDecbboxVarianceAndBias(param, layer, dialect, decbbox));
  decbbox.anchor_num = counts.num_anchors;
  decbbox.clip_bbox = param.clip_bbox();
  node.m_detection.background_label_id = param.background_label_id();
  return kOk;
}

}  // namespace tarlen
