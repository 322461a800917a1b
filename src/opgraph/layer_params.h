// The settings of each layer family. An op node has one of each; those of other families than its
// own, or than a layer merged into it, keep their defaults. A field without a comment is the
// network description's parameter of that name. "Fixed" values are the real value times 4096.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "global/compile_config.h"
#include "opgraph/blob.h"
#include "opgraph/op_type.h"

namespace tarlen {

// A delta that was neither given nor measured. Every real delta compares greater.
inline constexpr int32_t kDeltaNotSet = static_cast<int32_t>(0x80000001);

// The real value 1 in the accelerator's fixed point, which has 12 fraction bits.
inline constexpr int32_t kFixedOne = 4096;

// Cuts the fraction off, as the processor's conversion does: what does not fit in 32 bits, and NaN,
// gives INT32_MIN.
constexpr int32_t TruncateToInt32(double value) {
  const bool fits = value > INT32_MIN - 1.0 && value < INT32_MAX + 1.0;
  return fits ? static_cast<int32_t>(value) : INT32_MIN;
}

// ---- Network inputs ----

// What an input is to the detection layer that reads it.
enum class InputDataKind : int32_t {
  kOrdinary = 0,
  kBoxDeltas = 1,
  kScores = 2,
  kYolo = 3,
  kBoxes = 4,
  kRecurrent = 5,
};

struct PreprocessParams {
  uint32_t image_type = kImageTypeFeatureMap;  // as configured
  uint32_t norm_type = 0;                      // as configured; 0 for a data node between segments
  RgbOrder rgb_order = RgbOrder::kNotConfigured;
  InputDataKind input_data_kind = InputDataKind::kOrdinary;
  bool has_mean = false;                 // subtracts mean_values
  bool no_mean = false;                  // has no mean values, or is a data node between segments
  std::vector<int32_t> mean_values;      // per channel, round(4096 * mean * scale)
  double data_scale = 0.0;               // as configured
  int32_t fixed_data_scale = kFixedOne;  // round(4096 * scale)
  bool custom_data_node = false;         // carries the outputs of a Custom layer: "data_<layer>"
};

// ---- Inner product ----

// How the block node cut the layer. The weights are laid out in the same order. Inputs come in
// blocks; the columns (outputs) of a block come in parameter items. "lb" is the last input block.
struct FcSlicing {
  int32_t column_per_para = 0;
  int32_t last_column_per_para = 0;
  int32_t data_per_block = 0;
  int32_t last_data_per_block = 0;
  int32_t lb_column_per_para = 0;
  int32_t lb_last_column_per_para = 0;
  int32_t out_block_num = 0;       // items per input block; 0 until the weights are laid out
  int32_t tail_out_block_num = 0;  // items of the last input block; 0 when there is one block
};

struct InnerProductParams {
  int32_t axis = 1;
  bool transpose = false;  // the weights are stored input-major
  FcSlicing slicing;
};

// ---- Pooling ----

enum class RoundMode : int32_t { kCeil = 0, kFloor = 1 };

struct PoolingParams {
  bool global_pooling = false;
  RoundMode round_mode = RoundMode::kCeil;
};

struct SppParams {
  int32_t pyramid_height = 0;
  OpType pool_type = OpType::kPoolingMax;
};

// How the block node uses the input buffer, for the model file and the layer table. The "total"
// fields describe the channel-sliced plan, the others the row-sliced one.
struct RoiBlocking {
  bool is_ping_pong_mode = true;
  int32_t block_num = 1;
  int32_t din_block_height_max = 1;
  int32_t din_w_ram_offset = 0;
  int32_t din_h_ram_offset = 0;
  bool total_is_ping_pong_mode = true;
  int32_t total_din_w_ram_offset = 0;
  int32_t total_din_h_ram_offset = 0;
};

// ROI and position-sensitive ROI pooling.
struct RoiParams {
  int32_t pooled_h = 0;
  int32_t pooled_w = 0;
  double spatial_scale = 0.0;
  float psroi_spatial_scale = 0.0F;
  int32_t output_dim = 0;
  int32_t group_size = 0;
  int32_t max_roi_frame_cnt = 0;  // the configured limit of ROIs per picture
  int32_t layer_index = 0;        // among the network's ROI layers, in parse order
  std::string coordinate_file;    // the ROIs of the calibration pictures
  int32_t forward_count = 0;      // reference runs done, and so the picture that comes next
  RoiBlocking blocking;
};

struct UpsampleParams {
  int32_t scale = 2;
  int32_t upsample_h = 2;
  int32_t upsample_w = 2;
};

struct PassThroughParams {
  int32_t num_output = 0;
  int32_t block_height = 0;
  int32_t block_width = 0;
};

// ---- Activations and element-wise layers ----

// ReLU and PReLU, as a layer of their own or merged into another.
struct ReluParams {
  double negative_slope = 0.0;  // the first slope of a PReLU
  int32_t prelu_c = 0;          // negative_slope, fixed
  bool channel_shared = false;
  std::vector<double> prelu_slopes;     // one per channel, or one when shared
  std::vector<int32_t> prelu_c_values;  // prelu_slopes, fixed
};

struct EluParams {
  double alpha = 1.0;
};

struct ThresholdParams {
  double threshold = 0.0;
};

struct ExpLogParams {
  double base = -1.0;  // -1 stands for e
  double scale = 1.0;
  double shift = 0.0;
};

struct PowerParams {
  double power = 1.0;
  double scale = 1.0;
  double shift = 0.0;
};

struct SoftmaxParams {
  int32_t axis = 1;
  bool dim_trans = false;  // over 2 to 15 channels of a map, which the optimiser transposes
};

enum class EltwiseOperation : int32_t { kProd = 0, kSum = 1, kMax = 2 };

struct EltwiseParams {
  EltwiseOperation operation = EltwiseOperation::kSum;
  std::vector<double> coeffs;  // of a sum; may be empty
};

enum class ReductionOperation : int32_t { kSum = 0, kAsum = 1, kSumSq = 2, kMean = 3 };

struct ReductionParams {
  ReductionOperation operation = ReductionOperation::kSum;
  int32_t axis = 0;
  double coeff = 1.0;
};

// ---- Affine and normalisation layers ----

struct BatchNormParams {
  double eps = 1e-05;
  std::vector<double> mean_data;
  std::vector<double> var_data;
  bool merged = false;  // merged into this node, and not folded into its weights

  // The multiplier and addend per channel, fixed, of a BatchNorm node or of a merged BatchNorm or
  // Scale.
  std::vector<int32_t> quant_scale;
  std::vector<int32_t> quant_bias;
};

struct ScaleParams {
  int32_t axis = 1;
  int32_t num_axes = 1;
  bool bias_term = false;
  std::vector<double> data;       // the factors
  std::vector<double> bias_data;  // the addends, also those of a Bias layer
  std::optional<Blob> blob;       // the shape of the factors
  bool merged = false;            // merged into this node, and not folded into its weights
  bool after_bn = false;          // merged behind a merged BatchNorm
};

// The values are in ScaleParams::bias_data.
struct BiasParams {
  int32_t axis = 1;
  int32_t num_axes = 1;
  std::optional<Blob> blob;  // the shape of the values
};

struct LrnParams {
  int32_t local_size = 5;
  double alpha = 1.0;
  double beta = 0.75;
  double k = 1.0;
  int32_t input_delta = kDeltaNotSet;  // the largest over the calibration runs
  int32_t scale_delta = kDeltaNotSet;  // likewise, of k + alpha / n * sum(x^2)
};

struct NormalizeParams {
  bool across_spatial = true;
  bool channel_shared = true;
  double sqrt_a = 1.0;        // of an MVN node: the pre-scale that keeps its sums in range
  std::vector<double> scale;  // one per channel, or one when shared
};

// A Normalize layer reads its map in rows when a row of it fits in 256 tiles of 16 positions by
// 16 channels, of at most 4096 channels; otherwise the map is transposed to one row of channels
// per position before it.
constexpr bool NormalizeReadsPositions(int64_t width, int64_t channels) {
  constexpr int64_t kTileSide = 16;
  constexpr int64_t kMaxRowTiles = 256;
  constexpr int64_t kMaxRowChannels = 4096;
  const int64_t tiles =
      ((width + kTileSide - 1) / kTileSide) * ((channels + kTileSide - 1) / kTileSide);
  return tiles > kMaxRowTiles || channels > kMaxRowChannels;
}

struct MvnParams {
  bool normalize_variance = true;
  bool across_channels = false;
  double eps = 0x1p-12;
};

// ---- Recurrent and matrix layers ----

inline constexpr int32_t kNotRecurrentSubNode = 16;

struct RecurrentParams {
  int32_t hidden_c = 0;
  int32_t hidden_h = 0;
  int32_t hidden_w = 0;
  bool expose_hidden = false;
  bool static_input = false;
  std::vector<std::vector<double>> blob_data;  // the layer's weight blobs

  // Of a sub-node, the weights that it carries: 0 to 11 in an LSTM, 12 to 15 in an RNN.
  int32_t para_type = kNotRecurrentSubNode;
};

struct MatMulParams {
  int32_t dim_1 = 0;
  int32_t dim_2 = 0;
  int32_t dim_3 = 0;
};

// ---- Shape layers ----

struct ConcatParams {
  int32_t axis = 1;
  int32_t concat_dim = 1;
  int32_t axis_index = 1;  // the axis in effect, as an index into n, c, h, w; also of a Slice
  bool giant = false;      // longer than 16384 along the axis, or joins boxes or permuted maps
};

struct SliceParams {
  int32_t axis = 1;
  int32_t slice_dim = 1;
  std::vector<int32_t> points;  // empty for equal parts, until a later pass fills them in
  bool is_extract = false;      // made from an Extract layer
};

struct FlattenParams {
  int32_t axis = 1;
  int32_t end_axis = -1;
};

struct ReshapeParams {
  std::vector<int32_t> dims;
  int32_t axis = 0;
  int32_t num_axes = -1;
};

struct PermuteParams {
  std::vector<int32_t> order;
  bool inserted = false;  // added by the optimiser to transpose dimensions
};

struct ParameterParams {
  std::vector<int32_t> shape;
  std::vector<double> values;
};

struct CustomParams {
  std::vector<std::vector<int32_t>> output_shapes;  // one per top
};

// ---- Detection ----

enum class DecBboxCalcMode : int32_t { kRpn = 0, kSsd = 1, kYoloV1 = 2, kYoloV2 = 3, kYoloV3 = 4 };

struct DecBboxParams {
  DecBboxCalcMode calc_mode = DecBboxCalcMode::kRpn;
  bool non_ssd = false;
  int32_t code_type = 0;  // only 0, centre and size, is accepted
  bool clip_bbox = true;
  bool share_variance = false;
  bool share_location = false;
  int32_t anchor_num = 1;       // the elements of one class's plane, as the block node reads it
  bool anchors_loaded = false;  // the anchors file has been read into prior_boxes
  std::vector<int32_t> prior_boxes;      // xmin, ymin, xmax, ymax per box, fixed
  std::vector<int32_t> prior_variances;  // four per box, fixed
  std::vector<int32_t> variance;         // the four shared ones, fixed
  std::vector<int32_t> biases;           // width and height per YOLO anchor, fixed
};

// What the DecBbox, Sort, NMS and FilterBox nodes of a detection layer, and their reports, share.
struct DetectionParams {
  bool from_detection_output = false;  // built from a Proposal or DetectionOutput layer
  bool first_detection_param = false;  // from the layer's first detection_output_param
  bool filter_node = false;  // the FilterBox put before a multi-class sort; its thresholds are 0

  int32_t class_num = 0;
  int32_t anchor_num = 0;
  int32_t num_coords = 0;
  int32_t detection_count_4 = 0;  // copied from the import for the box-decoding block node
  int32_t grid_height = 0;
  int32_t grid_width = 0;
  int32_t bboxes_per_grid = 0;
  int32_t image_width = 0;  // decoded boxes are clipped to the image
  int32_t image_height = 0;
  int32_t background_label_id = 0;

  bool use_class_id = false;  // the box data has a plane of class ids
  bool multi_class_sorting = false;
  bool multi_class_output = false;  // a row holds the boxes of all classes: runs in the box loop
  int32_t result_line_size = 0;     // aligned bytes of one row of box data

  bool has_top_k = false;
  int32_t top_k = 0;
  bool has_min_size = false;  // small boxes are dropped
  int32_t min_width = 16;
  int32_t min_height = 16;
  bool has_low_score_threshold = false;  // boxes with a low score are dropped
  int32_t low_score_threshold = 204;
  int32_t nms_threshold = 179;

  // The outcome of the current reference run.
  std::vector<uint32_t> valid_box_counts;  // per picture
  std::vector<double> result_data;
};

}  // namespace tarlen
