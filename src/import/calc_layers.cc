/*
 * Copies the settings of one Caffe layer from its protobuf message into the matching parameter
 * struct of an OpNode, after refusing the configurations that the checks rule out. The functions
 * share no state and do not call one another. The node must come with its input and output names,
 * and a recurrent one with its type, because some checks read them. Where a function also loads
 * weight blobs, it writes the settings first and returns the status of source.weights. An unset
 * protobuf field reads as the schema's default, so only a has_ test can tell a missing setting
 * from a default one.
 */
#include "import/calc_layers.h"

#include "netbuild/status_codes.h"
#include "proto/caffe.pb.h"

namespace tarlen {
namespace {

constexpr Status kLrnError{0x4000A};
constexpr Status kLogError{0x40012};
constexpr Status kMvnError{0x4002C};
constexpr Status kParameterError{0x4002D};

// The weight blobs of a recurrent layer without a static input.
constexpr size_t kLstmBlobCount = 3;
constexpr size_t kRnnBlobCount = 5;

}  // namespace

Status ParseInnerProductLayer(const LayerSource& source, OpNode& node) {
  if (!source.layer.has_inner_product_param())
    return LAYER_FAILURE(kInnerProductError, node,
                         "error: parameter of inner product layer is not config!");
  const caffe::InnerProductParameter& param = source.layer.inner_product_param();
  // Without this test a missing num_output would read as the schema's default and pass for a real
  // channel count.
  if (!param.has_num_output())
    return LAYER_FAILURE(kInnerProductError, node,
                         "error: inner product param has no num output param!");
  node.m_output_channel = param.num_output();
  // Assigning a braced list replaces the whole struct, so a member that is not named here goes
  // back to its default instead of keeping an earlier value.
  node.m_fc = {.axis = param.axis(), .transpose = param.transpose()};
  return source.weights.ParseWeightBiasParam(node);
}

// The bottoms are the sequence, perhaps a static input, and the initial states when exposed.
Status ParseRecurrentLayer(const LayerSource& source, OpNode& node) {
  const caffe::RecurrentParameter& param = source.layer.recurrent_param();
  if (source.layer.has_recurrent_param() && !param.has_num_output())
    return LAYER_FAILURE(kRecurrentError, node, "error:RecurrentParam has no num_output!");

  const bool is_lstm = node.IsOneOf(OpType::kLSTM);
  // Exposed states arrive as extra bottoms: two for an LSTM, one for the other recurrent type,
  // none when expose_hidden is off.
  const size_t states = !param.expose_hidden() ? 0 : is_lstm ? 2 : 1;
  // Whatever exceeds the sequence and the states must be a static input. An LSTM with exposed
  // states has 1 + 2 = 3 bottoms without one, so a fourth sets the flag.
  const bool static_input = node.m_input_names.size() > 1 + states;
  node.m_output_channel = param.num_output();
  node.m_recurrent = {.expose_hidden = param.expose_hidden(), .static_input = static_input};
  // The bool adds 0 or 1, because a static input brings one more weight blob: 3 or 4 for an LSTM,
  // otherwise 5 or 6.
  return source.weights.ParseRecurrentBlobParam(
      (is_lstm ? kLstmBlobCount : kRnnBlobCount) + static_input, node);
}

Status ParseMatMulLayer(const LayerSource& source, OpNode& node) {
  if (!node.HasTwoInputs() || node.m_output_names.size() != 1)
    return LAYER_FAILURE(kUnsupportedLayerError, node,
                         "error:num of MatMul layer bottom or top is error!");
  // The message is optional: without it the node keeps the dimensions it came with and the layer
  // is still accepted.
  if (!source.layer.has_matmul_param()) return kOk;
  const caffe::MatMulParameter& param = source.layer.matmul_param();
  // All three are tested before the first is stored, so a refused layer leaves m_matmul untouched.
  if (param.dim_1() == 0 || param.dim_2() == 0 || param.dim_3() == 0)
    return LAYER_FAILURE(kMatMulError, node, "error:matmul layer dim size must be greater than 0!");
  node.m_matmul.dim_1 = param.dim_1();
  node.m_matmul.dim_2 = param.dim_2();
  node.m_matmul.dim_3 = param.dim_3();
  return kOk;
}

Status ParseParameterLayer(const LayerSource& source, OpNode& node) {
  // Exactly one bottom and one top are accepted, and this is tested before the message is looked
  // at.
  if (node.m_input_names.size() != 1 || node.m_output_names.size() != 1)
    return LAYER_FAILURE(kParameterError, node,
                         "error:bottom or top num of Parameter layer is error!\n");
  if (!source.layer.has_parameter_param())
    return LAYER_FAILURE(kParameterError, node,
                         "error: parameter is not config in parameter layer!");
  node.m_parameter.shape = ToInt32s(source.layer.parameter_param().shape().dim());
  return source.weights.ParseParameterBlobParam(node);
}

Status ParseNormalizeLayer(const LayerSource& source, OpNode& node) {
  // There is no has_ test, so a layer without norm_param gets the schema's defaults.
  const caffe::NormalizeParameter& param = source.layer.norm_param();
  node.m_norm = {.across_spatial = param.across_spatial(),
                 .channel_shared = param.channel_shared(),
                 .sqrt_a = param.sqrt_a()};
  return source.weights.ParseNormalizeScaleParam(node);
}

Status ParseLrnParam(const LayerSource& source, OpNode& node) {
  const caffe::LRNParameter& param = source.layer.lrn_param();
  const int32_t size = param.local_size();
  // The window has to be centred on a channel, and just these three odd sizes are taken. A layer
  // without lrn_param goes through the same test with the schema's default size.
  if (size != 3 && size != 5 && size != 7)
    return LAYER_FAILURE(kLrnError, node, "error: local size of lrn layer is out of range!");
  if (param.norm_region() != caffe::LRNParameter::ACROSS_CHANNELS)
    return LAYER_FAILURE(kLrnError, node, "error: lrn layer do not support WITHIN_CHANNEL mode!");
  node.m_lrn = {.local_size = size, .alpha = param.alpha(), .beta = param.beta(), .k = param.k()};
  return kOk;
}

Status ParseMvnParam(const LayerSource& source, OpNode& node) {
  if (!source.layer.has_mvn_param())
    return LAYER_FAILURE(kMvnError, node, "error: parameter of MVN layer is not config!");
  const caffe::MVNParameter& param = source.layer.mvn_param();
  // The members are set one by one, unlike the braced lists elsewhere, so that eps keeps the
  // node's own default unless the message gives a value.
  node.m_mvn.normalize_variance = param.normalize_variance();
  node.m_mvn.across_channels = param.across_channels();
  if (param.has_eps()) node.m_mvn.eps = param.eps();
  return kOk;
}

Status ParseSoftmaxParam(const LayerSource& source, OpNode& node) {
  node.m_softmax.axis = source.layer.softmax_param().axis();
  return kOk;
}

Status ParseReductionParam(const LayerSource& source, OpNode& node) {
  if (!source.layer.has_reduction_param())
    return LAYER_FAILURE(kReductionError, node, "error: no reduction parameter!");
  const caffe::ReductionParameter& param = source.layer.reduction_param();
  // The schema lists the same operations, but counts them from 1.
  const int32_t operation = param.operation() - caffe::ReductionParameter::SUM;
  node.m_reduction = {.operation = static_cast<ReductionOperation>(operation),
                      .axis = param.axis(),
                      .coeff = param.coeff()};
  return kOk;
}

Status ParseEltwiseParam(const LayerSource& source, OpNode& node) {
  if (!node.HasMultipleInputs())
    return LAYER_FAILURE(kEltwiseError, node, "error:num of Eltwise layer bottomor is error!");
  const caffe::EltwiseParameter& param = source.layer.eltwise_param();
  // Coefficients weight the terms of a sum, so a product or maximum that carries any is refused
  // rather than having them dropped.
  if (param.coeff_size() > 0 && param.operation() != caffe::EltwiseParameter::SUM)
    return LAYER_FAILURE(kEltwiseError, node,
                         "error:Eltwise layer only takes coefficients for summation!");
  // Here the number is cast unchanged, so EltwiseOperation has to keep the schema's numbering.
  // Without coefficients in the message the list stays empty.
  node.m_eltwise = {.operation = static_cast<EltwiseOperation>(param.operation()),
                    .coeffs = {param.coeff().begin(), param.coeff().end()}};
  return kOk;
}

Status ParsePowerParam(const LayerSource& source, OpNode& node) {
  const caffe::PowerParameter& param = source.layer.power_param();
  node.m_power = {.power = param.power(), .scale = param.scale(), .shift = param.shift()};
  return kOk;
}

Status ParseExpParam(const LayerSource& source, OpNode& node) {
  const caffe::ExpParameter& param = source.layer.exp_param();
  node.m_exp = {.base = param.base(), .scale = param.scale(), .shift = param.shift()};
  return kOk;
}

Status ParseLogParam(const LayerSource& source, OpNode& node) {
  const caffe::LogParameter& param = source.layer.log_param();
  // A logarithm to base 1 does not exist: it would divide by ln 1, which is 0.
  if (param.base() == 1)
    return LAYER_FAILURE(kLogError, node, "error: param base must not equal to 1!");
  node.m_log = {.base = param.base(), .scale = param.scale(), .shift = param.shift()};
  return kOk;
}

Status ParseThresholdParam(const LayerSource& source, OpNode& node) {
  node.m_threshold.threshold = source.layer.threshold_param().threshold();
  return kOk;
}

Status ParseEluParam(const LayerSource& source, OpNode& node) {
  node.m_elu.alpha = source.layer.elu_param().alpha();
  return kOk;
}

}  // namespace tarlen
