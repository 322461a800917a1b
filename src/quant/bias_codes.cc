/*
 * Derives the real value A from a node's type and delta factors, then stores it as a fixed-point
 * factor with its mode. QuantizeBias drives the steps in a fixed order: the data factor comes
 * first because GetBiasDeltaSum reads it, and A must be known before the output unit and the bias
 * codes can be made.
 */
#include "quant/bias_codes.h"

#include "global/log.h"
#include "quant/data_deltas.h"
#include "reference/forward_steps.h"
#include "reference/op_classes.h"
#include "reference/output_unit_words.h"
#include "reference/quant_kernels.h"

namespace tarlen {
namespace {

constexpr Status kMatmulDeltaError{0x80010};

constexpr int kFactorBits = 32;

// What differs between a node of 8-bit codes and one of 12-bit codes.
struct Accumulator {
  int bias_bits;
  double copy_step;  // of a layer that only selects values, in units of its data factor
};

Accumulator AccumulatorOf(const OpNode& node) {
  // Any word length other than that of kCodes8 gets the 12-bit settings.
  if (node.m_quant_code_bits == kCodes8.word_length) return {.bias_bits = 24, .copy_step = 0x1p-8};
  return {.bias_bits = 32, .copy_step = 0x1p-11};
}

Status GetBiasDeltaSum(const OpNode& node, double& a) {
  using enum OpType;
  const double data_factor = node.m_data_delta_factor;
  if (IsConvFcOp(node)) {
    a = node.m_weight_delta_factor * data_factor;
  } else if (node.IsOneOf(kPoolingAve)) {
    // The division by the window's area is folded into A, so the accumulator can hold a plain sum.
    // A 2 by 2 window with data factor 0.5 gives 0.125.
    a = data_factor / (static_cast<double>(node.m_kernel_w) * node.m_kernel_h);
  } else if (node.IsOneOf(kPoolingMax, kROIPooling, kPassthrough, kPermute)) {
    a = data_factor * AccumulatorOf(node).copy_step;
  } else if (node.IsOneOf(kPSROI, kUpsample) || IsWidthConcat(node)) {
    a = data_factor;
  } else if (node.IsOneOf(kMatMul)) {
    // Both operands are data, so the second input's scale takes the place of a weight factor.
    const std::vector<int32_t>& deltas = node.m_input_deltas;
    if (deltas.size() != 2) return LOG_FAILURE(kMatmulDeltaError, "matmul delta num error.\n");
    a = DeltaToScale(deltas[0], CodeFormatOf(node)) * DeltaToScale(deltas[1], CodeFormatOf(node));
  } else {
    return LOG_FAILURE(kUnknownOpType,
                       "Unrecognized layer type, cannot compute linear delta for A.\n");
  }
  return kOk;
}

Status MakeBiasCodes(OpNode& node, double a) {
  if (!node.m_has_bias) {
    RETURN_IF_FAILED(CheckAllocationSize(node.m_output_channel));
    // A node without biases still gets one zero code for each output channel.
    node.m_quant_bias.assign(node.m_output_channel, 0);
    return kOk;
  }
  RETURN_IF_FAILED(CheckAllocationSize(node.m_bias_count));
  RETURN_IF_FAILED(RequireValues(node.m_bias_data, node.m_bias_count));
  const Values biases = Values(node.m_bias_data).first(node.m_bias_count);
  // The scaling works in place on the node's own biases, so the second call must undo the first.
  // With A = 0.25, a bias of 1.5 becomes 6 steps and then returns to 1.5.
  CnnScal(1 / a, biases);
  node.m_quant_bias = kernel::LinearQuantization(AccumulatorOf(node).bias_bits, 0, biases);
  CnnScal(a, biases);
  return kOk;
}

}  // namespace

Status QuantizeBias(const ForwardContext& context, OpNode& node) {
  node.m_data_delta_factor = DeltaToScale(node.m_data_delta, CodeFormatOf(node));
  double a = 0;
  RETURN_IF_FAILED(GetBiasDeltaSum(node, a));
  const auto [mode, position] = GetDeltaModePos(context, node, a);
  // The position chosen for A must be the one its factor is quantized with.
  node.m_dout_delta_a = LinearQuantizeScalar(kFactorBits, position, a);
  node.m_dout_beta = mode;
  if (IsConvFcOp(node)) RETURN_IF_FAILED(MakeBiasCodes(node, a));
  return kOk;
}

}  // namespace tarlen
