/*
 * Converts the real multipliers and addends of a merged layer into 32-bit fixed-point words.
 * BnScaleParaQuant picks the arrays, the largest magnitude among the multipliers chooses one
 * format for all of them, and the addends use a fixed format. Both steps write the rounded values
 * back into the arrays they were given, so that later readers compute with what the words can
 * express.
 */
#include "reference/output_unit_words.h"

#include "global/log.h"
#include "reference/forward_steps.h"
#include "reference/quant_kernels.h"

namespace tarlen {
namespace {

constexpr int kWordBits = 32;
constexpr int kAddendFracBits = 12;

constexpr double kSmallestMultiplier = 0x1p-42;

struct MultiplierRange {
  double below;
  DeltaModePos format;
};

// Searched from the top, so the bounds must rise. Each bound times 2^position stays within 2^31:
// 2^-11 with 42 bits reaches 2^31, and 127 with 16 bits reaches 8323072.
constexpr MultiplierRange kMultiplierRanges[] = {
    {0x1p-11, {.mode = 3, .position = 42}},
    {1, {.mode = 2, .position = 31}},
    {127, {.mode = 1, .position = 16}},
    {32767, {.mode = 0, .position = 8}},
};

// The words also carry the accumulator's own factor.
Status QuantizeMultipliers(const ForwardContext& context, OpNode& node, Values multipliers) {
  RETURN_IF_FAILED(CheckAllocationSize(std::ssize(multipliers)));
  const double factor = node.m_weight_delta_factor * node.m_data_delta_factor;
  // The format is chosen with the factor in, because the words include it; the division below
  // takes it out of the doubles again.
  CnnScal(factor, multipliers);
  const auto [mode, position] = GetDeltaModePos(context, node, kernel::GetAbsMax(multipliers));
  node.m_dout_beta = mode;
  node.m_bn.quant_scale = kernel::LinearQuantization(kWordBits, position, multipliers);
  for (double& multiplier : multipliers) multiplier /= factor;
  return kOk;
}

Status QuantizeAddends(OpNode& node, Values addends) {
  RETURN_IF_FAILED(CheckAllocationSize(std::ssize(addends)));
  node.m_bn.quant_bias = kernel::LinearQuantization(kWordBits, kAddendFracBits, addends);
  return kOk;
}

Status ConvBnParamProcess(const ForwardContext& context, OpNode& node) {
  RETURN_IF_FAILED(QuantizeMultipliers(context, node, node.m_bn.var_data));
  return QuantizeAddends(node, node.m_bn.mean_data);
}

Status ConvScaleParamProcess(const ForwardContext& context, OpNode& node) {
  RETURN_IF_FAILED(QuantizeMultipliers(context, node, node.m_scale.data));
  if (node.m_scale.bias_term) return QuantizeAddends(node, node.m_scale.bias_data);
  // Without a bias the node still gets one addend word, zero, for each output channel.
  std::vector<double> zeros(node.m_output_channel);
  return QuantizeAddends(node, zeros);
}

}  // namespace

DeltaModePos GetDeltaModePos(const ForwardContext& context, const OpNode& node, double value) {
  if (context.m_dump_enabled && value < kSmallestMultiplier)
    LOG_WARNING("layer[%s] value [%.20f] is too small\n", node.GetName().c_str(), value);
  for (const MultiplierRange& range : kMultiplierRanges) {
    if (value < range.below) return range.format;
  }
  if (context.m_dump_enabled)
    LOG_WARNING("layer[%s] linear data[%f] is too big\n", node.GetName().c_str(), value);
  return std::rbegin(kMultiplierRanges)->format;
}

Status BnScaleParaQuant(const ForwardContext& context, OpNode& node) {
  // When both are merged, the BatchNorm arrays are the ones turned into words.
  const bool scale_only = node.m_scale.merged && !node.m_bn.merged;
  return scale_only ? ConvScaleParamProcess(context, node) : ConvBnParamProcess(context, node);
}

}  // namespace tarlen
