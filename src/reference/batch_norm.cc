// The BatchNorm layer that is a node of its own.
#include "global/log.h"
#include "reference/activation.h"
#include "reference/bn_scale_fold.h"
#include "reference/forward_steps.h"
#include "reference/forwards.h"
#include "reference/quant_kernels.h"

namespace tarlen {
namespace {

constexpr ProducerGuard kBatchNormGuard{
    Needs::kData, "proposal or matmul is before batch norm layer error!\n", Status{0x8000D}};

// Unlike those of a Scale layer or of a merged BatchNorm, these words are not rounded.
void MakeTruncatedWords(ConstValues values, std::vector<int32_t>& words) {
  if (!words.empty()) return;
  for (const double value : values) words.push_back(SaturateToWord(kFixedOne * value));
}

}  // namespace

Status BatchNormForward(ForwardContext& context, OpNode& node) {
  RETURN_IF_FAILED(CheckSingleInput(node, kBatchNormGuard));
  if (context.m_calib_index == 0) RETURN_IF_FAILED(BatchNormParamProcess(node));

  const int64_t plane = int64_t{node.m_input_height} * node.m_input_width;
  const int64_t count = plane * node.m_input_channel * node.m_input_num;
  ConstValues input;
  RETURN_IF_FAILED(FirstInput(node, input));
  RETURN_IF_FAILED(AllocateOutputForOverwrite(node, count));
  RETURN_IF_FAILED(RequireValues(input, count));

  BatchNormParams& bn = node.m_bn;
  MakeTruncatedWords(bn.var_data, bn.quant_scale);
  MakeTruncatedWords(bn.mean_data, bn.quant_bias);
  RETURN_IF_FAILED(ApplyTransform(node, {bn.var_data, bn.mean_data}, node.m_input_channel, plane,
                                  {input, node.m_output_data[0]}));
  return SingleInstActivate(node);
}

}  // namespace tarlen
