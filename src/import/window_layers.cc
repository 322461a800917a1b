/*
 * Turns the Caffe parameters of convolution, pooling, ROI, SPP and upsample layers into fields of
 * an OpNode, and refuses settings outside what it supports. A parser first checks that its
 * parameter message or its inputs and outputs are acceptable, then copies values, and returns the
 * first failure it meets. Convolution and pooling share ParseWindow for kernel, pads and strides,
 * while pooling and SPP share ParsePoolMethod. Fields are written as parsing goes on, so a node
 * whose parse failed may be partly filled. Convolution ends by having the weights parsed, and
 * pooling by calling ReorderMaxpoolingForUpsample.
 */
#include "import/window_layers.h"

#include <optional>

#include "netbuild/layer_checks.h"
#include "netbuild/status_codes.h"
#include "proto/caffe.pb.h"

namespace tarlen {
namespace {

constexpr uint32_t kPyramidHeightLimit = 7;
constexpr uint32_t kUpsampleScale = 2;

// The fields that give one value for both axes. Each overrides its "_h" and "_w" fields.
struct SquareWindow {
  // Empty means that the layer did not give the value. A given 0 is not empty, so it still
  // overrides the per-axis fields.
  std::optional<uint32_t> kernel;
  std::optional<uint32_t> pad;
  std::optional<uint32_t> stride;
};

// In a convolution these fields are lists. The first entry of each counts for both axes, and an
// empty list leaves the choice to the per-axis fields.
SquareWindow SquareWindowOf(const caffe::ConvolutionParameter& param) {
  const auto first = [](const auto& list) {
    return list.empty() ? std::nullopt : std::optional(list[0]);
  };
  return {first(param.kernel_size()), first(param.pad()), first(param.stride())};
}

SquareWindow SquareWindowOf(const caffe::PoolingParameter& param) {
  // Presence has to be tested here, since an unset protobuf field reads as its default. Copying an
  // unset stride, whose default is 1, would override a stride_h of 2.
  SquareWindow square;
  if (param.has_kernel_size()) square.kernel = param.kernel_size();
  if (param.has_pad()) square.pad = param.pad();
  if (param.has_stride()) square.stride = param.stride();
  return square;
}

// Reads the kernel, pads and strides, and tells whether the kernel was given.
template <typename Param>
bool ParseWindow(const Param& param, OpNode& node) {
  const SquareWindow square = SquareWindowOf(param);
  node.m_kernel_h = square.kernel.value_or(param.kernel_h());
  node.m_kernel_w = square.kernel.value_or(param.kernel_w());
  // Each pad is kept twice, as one value for the axis and as one for each side, and both forms
  // start out equal.
  node.m_pad_h = node.m_pad_up = node.m_pad_down = square.pad.value_or(param.pad_h());
  node.m_pad_w = node.m_pad_left = node.m_pad_right = square.pad.value_or(param.pad_w());
  // An unset stride_h would read as 0, so a missing stride becomes 1 explicitly. With only
  // stride_h = 2 given, the strides are 2 and 1.
  node.m_stride_h = square.stride.value_or(param.has_stride_h() ? param.stride_h() : 1);
  node.m_stride_w = square.stride.value_or(param.has_stride_w() ? param.stride_w() : 1);
  // Tests presence, not value: a kernel of 0 counts as given, and the callers check for zero.
  // Without the square field, both axes must be there.
  return square.kernel || (param.has_kernel_h() && param.has_kernel_w());
}

Status ParseDilationAndGroup(const caffe::ConvolutionParameter& param, OpNode& node) {
  // With one entry, count - 1 is 0 and both axes read the same value; with the entries 2 and 3,
  // the height gets 2 and the width 3. For any other count the node keeps the dilation it came
  // with, and the checks below apply to that.
  if (const int count = param.dilation_size(); count == 1 || count == 2) {
    node.m_dilation_h = param.dilation(0);
    node.m_dilation_w = param.dilation(count - 1);
  }
  if (node.m_dilation_h == 0 || node.m_dilation_w == 0)
    return LAYER_FAILURE(kConvolutionError, node,
                         "error: dilation is 0, it is not supported in convolution layer!");

  if (node.IsOneOf(OpType::kDepthwiseConv)) {
    if (node.m_dilation_h != 1 || node.m_dilation_w != 1)
      return LAYER_FAILURE(kConvolutionError, node,
                           "error: dilation is not supported in depthwise conv!");
    // The presence of the field is what counts, so even an explicit group of 1 is refused for a
    // depthwise convolution.
    if (param.has_group())
      return LAYER_FAILURE(kConvolutionError, node,
                           "error: group is not supported in depthwise conv!");
  }
  node.m_group = param.group();
  // A group count of 0 gets the same failure as outputs that the groups cannot divide.
  return node.m_group < 1 ? RefuseGroupCount(node) : kOk;
}

Status ParseConvParam(const caffe::LayerParameter& layer, OpNode& node) {
  if (!layer.has_convolution_param())
    return LAYER_FAILURE(kConvolutionError, node, "error: no convolution param error!");
  const caffe::ConvolutionParameter& param = layer.convolution_param();
  if (!param.has_num_output())
    return LAYER_FAILURE(kConvolutionError, node,
                         "error: num output of convolution is not config!");
  node.m_output_channel = param.num_output();

  // The square form is also refused when its value is 0, because ParseWindow reports only that a
  // kernel was given.
  if (!ParseWindow(param, node) || (param.kernel_size_size() > 0 && node.m_kernel_h == 0))
    return LAYER_FAILURE(kConvolutionError, node,
                         "error: kernel size of convolution layer is error!");
  RETURN_IF_FAILED(ParseDilationAndGroup(param, node));
  // Axis 1 is the channel axis in Caffe's order of batch, channel, height and width. It is also
  // the schema's default, so a layer that leaves the axis out passes.
  if (param.axis() != 1)
    return LAYER_FAILURE(kConvolutionError, node, "error: axis is not 1, not supported!");
  return kOk;
}

// Pooling and SPP layers must both say how they pool, whatever the schema's default.
template <typename Param>
Status ParsePoolMethod(const Param& param, const OpNode& node, OpType& type) {
  // The node's type picks the failure code, so the node must still have its original type when
  // this runs. The result goes to `type` and not into the node, because pooling makes it the type
  // of the node while SPP keeps it among its own parameters. On failure `type` is left alone.
  const bool is_spp = node.IsOneOf(OpType::kSPPPooling);
  const Status failure = is_spp ? kSppError : kPoolingError;
  if (!param.has_pool())
    return LAYER_FAILURE(failure, node, "error: pool type of pooling layer is not config!");
  if (param.pool() == Param::STOCHASTIC)
    return LAYER_FAILURE(failure, node, "error:unknown %spooling type or unsupported pooling type!",
                         is_spp ? "spp " : "");
  type = param.pool() == Param::MAX ? OpType::kPoolingMax : OpType::kPoolingAve;
  return kOk;
}

Status ParsePoolingKernelPadStride(const caffe::PoolingParameter& param, OpNode& node) {
  const bool has_kernel = ParseWindow(param, node);
  // The window is parsed first even here, for its pads and strides. A kernel that the layer gives
  // is overwritten, and a missing one is no error. Unset strides have become 1 and unset pads 0,
  // so a layer that sets only global_pooling passes.
  if (param.global_pooling()) {
    node.m_kernel_h = node.m_kernel_w = 1;  // until the size of the input is known
    if (node.m_pad_h != 0 || node.m_pad_w != 0 || node.m_stride_h != 1 || node.m_stride_w != 1)
      return LAYER_FAILURE(kPoolingError, node,
                           "error:error:With 'Global_pooling:true' only pad = 0 and stride = 1.");
    return kOk;
  }

  if (!has_kernel)
    return LAYER_FAILURE(kPoolingError, node, "error: kernel size of pooling layer is error!");
  if (node.m_kernel_h == 0 || node.m_kernel_w == 0)
    return LAYER_FAILURE(kPoolingError, node, "error: pooling Filter dimensions cannot be zero.");
  // A pad as large as the kernel would let a window at the border cover nothing but padding. With
  // a kernel of 3, a pad of 2 passes and a pad of 3 fails.
  const auto fits = [](uint32_t pad, uint32_t kernel) { return pad < kernel; };
  if (!fits(node.m_pad_h, node.m_kernel_h) || !fits(node.m_pad_w, node.m_kernel_w))
    return LAYER_FAILURE(kPoolingError, node, "error:error:pooling pad is GE kernel size!");
  return kOk;
}

Status ParsePoolingParam(const caffe::LayerParameter& layer, OpNode& node) {
  if (!layer.has_pooling_param())
    return LAYER_FAILURE(kPoolingError, node, "error: parameter of pooling layer is not config!");
  const caffe::PoolingParameter& param = layer.pooling_param();
  OpType type{};
  RETURN_IF_FAILED(ParsePoolMethod(param, node, type));
  node.SetOpType(type);
  // Assigns the whole struct, so a member not named here returns to its default. The round mode is
  // carried over by number, which needs both enums to number their modes alike.
  node.m_pooling = {.global_pooling = param.global_pooling(),
                    .round_mode = static_cast<RoundMode>(param.round_mode())};
  return ParsePoolingKernelPadStride(param, node);
}

void ParseUpsampleParam(const LayerSource& source, OpNode& node) {
  // Without the message, protobuf hands out its default instance, so the reads below work in
  // either case. The warnings do not stop the parse, and the scale is only compared, not stored.
  const caffe::UpsampleParameter& param = source.layer.upsample_param();
  if (source.verbose && !source.layer.has_upsample_param())
    LAYER_WARNING(node, "warning: no upsample parameter,use default(2x2,stride=2)!");
  if (source.verbose && param.scale() != kUpsampleScale)
    LAYER_WARNING(node, "warning: upsample only support scale=2!");
  // A size that the layer does not give leaves the node's own value in place.
  if (param.has_upsample_h()) node.m_upsample.upsample_h = param.upsample_h();
  if (param.has_upsample_w()) node.m_upsample.upsample_w = param.upsample_w();
}

}  // namespace

Status ParseConvolutionLayer(const LayerSource& source, OpNode& node) {
  // The weights come second, so that ParseWeightBiasParam receives a node with its output count,
  // kernel and groups filled in.
  RETURN_IF_FAILED(ParseConvParam(source.layer, node));
  return source.weights.ParseWeightBiasParam(node);
}

Status RefuseGroupCount(const OpNode& node) {
  return LAYER_FAILURE(
      kConvolutionError, node,
      "error: in convolution layer, number of output should be multiples of group!");
}

Status ParsePoolingLayer(const LayerSource& source, OpNode& node) {
  // A second output is accepted because Caffe's max pooling can also give the positions of its
  // maxima.
  if (node.m_input_names.size() != 1 || node.m_output_names.size() > 2)
    return LAYER_FAILURE(kUnsupportedLayerError, node,
                         "error:num of pooling layer bottom or top size is error!");
  RETURN_IF_FAILED(ParsePoolingParam(source.layer, node));
  // Comes last, when the node already has its max or average type and its window.
  return ReorderMaxpoolingForUpsample(node);
}

Status ParseRoiPoolingPara(const LayerSource& source, OpNode& node) {
  const caffe::ROIPoolingParameter& param = source.layer.roi_pooling_param();
  if (source.layer.has_roi_pooling_param() && !(param.has_pooled_h() && param.has_pooled_w()))
    return LOG_FAILURE(kRoiPoolingError, "Layer [%s]: ROI Pooling has not pooled_h or pooled_w!",
                       node.GetName().c_str());
  node.m_roi.pooled_h = param.pooled_h();
  node.m_roi.pooled_w = param.pooled_w();
  node.m_roi.spatial_scale = param.spatial_scale();
  return kOk;
}

Status ParsePsroiPoolingPara(const LayerSource& source, OpNode& node) {
  const caffe::PSROIPoolingParameter& param = source.layer.psroi_pooling_param();
  // IsInitialized is false while a required field of the message is unset.
  if (source.layer.has_psroi_pooling_param() && !param.IsInitialized())
    return LOG_FAILURE(kPsroiPoolingError, "Layer [%s]: PSROI Pooling has not set required param!",
                       node.GetName().c_str());
  node.m_roi.spatial_scale = node.m_roi.psroi_spatial_scale = param.spatial_scale();
  node.m_roi.output_dim = param.output_dim();
  node.m_roi.group_size = param.group_size();
  return kOk;
}

Status ParseSppPoolingParam(const LayerSource& source, OpNode& node) {
  if (!source.layer.has_spp_param())
    return LAYER_FAILURE(kSppError, node, "error: parameter of spp is not config!");
  const caffe::SPPParameter& param = source.layer.spp_param();
  if (!param.has_pyramid_height())
    return LAYER_FAILURE(kSppError, node,
                         "error: the param pyramid height of spp layer is not config!");
  // Heights up to 6 pass. In Caffe's SPP, level n cuts the input into 2^n by 2^n bins, so a height
  // of 6 ends with 32 by 32 and gives 1365 bins in all.
  if (param.pyramid_height() >= kPyramidHeightLimit)
    return LAYER_FAILURE(kSppError, node, "error: spp param pyramid height is GE 7!");
  node.m_spp.pyramid_height = param.pyramid_height();
  // The method goes into the SPP parameters, and the node's type stays SPP.
  return ParsePoolMethod(param, node, node.m_spp.pool_type);
}

Status ParseUpsampleLayer(const LayerSource& source, OpNode& node) {
  const std::vector<std::string>& bottoms = node.m_input_names;
  if (bottoms.size() > 2 || node.m_output_names.size() != 1)
    return LAYER_FAILURE(kUnsupportedLayerError, node,
                         "error:num of upsample layer bottom or top size is error!!");
  // The two inputs play different parts, values and mask, so one blob cannot serve as both.
  if (bottoms.size() == 2 && bottoms[0] == bottoms[1])
    return LAYER_FAILURE(
        kUnsupportedLayerError, node,
        "error: upsample layer bottom[0][%s] should be different to bottom[1][%s] when it has two "
        "bottom.\nOne bottom should be MAX value and another bottom should be MASK value.",
        bottoms[0].c_str(), bottoms[1].c_str());
  ParseUpsampleParam(source, node);
  return kOk;
}

}  // namespace tarlen
