// The entries of softmax, LRN, Normalize, MVN, BatchNorm and Scale layers.
#include <cmath>

#include "global/log.h"
#include "instblocknode/normalization/lrn_plan.h"
#include "layertable/entry_writers.h"
#include "layertable/quant_descriptors.h"

namespace tarlen {
namespace {

inline constexpr Status kScaleNotDescribable{0xD0201};

// The LRN entry carries beta as the output unit's 16-bit parameter code.
constexpr int kLrnBetaCodeWidth = 16;

// sqrt(alpha / n) with 20 fraction bits, as the LRN instructions carry it.
uint32_t LrnAlphaTerm(const LrnParams& lrn) {
  // The square root is taken before scaling, and the cast then drops the fraction. With alpha 1
  // and local_size 4 the quotient is 0.25, its root 0.5, and the term 0.5 * 2^20 = 524288.
  constexpr double kAlphaScale = 0x1p20;
  const double size = static_cast<float>(lrn.local_size);
  return static_cast<uint32_t>(std::sqrt(lrn.alpha / size) * kAlphaScale);
}

// The codes of a Scale block. A code whose low 32 bits are all zero would read as 0, so a large
// factor keeps the sign bit instead.
uint32_t ScaleCode(double value) {
  const int64_t code = Q12(value);
  // The test on the value tells two zero codes apart. A tiny factor has a code that is 0 in all 64
  // bits and stays 0, while a large one has set bits above the low 32 alone and would lose them in
  // the cast.
  if (static_cast<uint32_t>(code) == 0 && value > 1.0) return 0x80000000;
  return static_cast<uint32_t>(code);
}

// The second operand as the Scale entry describes it. The defaults, mode 0 and 1 x 1 x 1, are
// themselves an answer: ScaleOperandOf leaves them in place when the layer's stored factors need
// no shape.
struct ScaleOperand {
  uint32_t mode = 0;
  uint32_t height = 1, width = 1, channels = 1;
};

ScaleOperand ShapeOperand(const Blob& blob, uint32_t mode) {
  return {.mode = mode,
          .height = static_cast<uint32_t>(blob.Height()),
          .width = static_cast<uint32_t>(blob.Width()),
          .channels = static_cast<uint32_t>(blob.Channels())};
}

// Fills the operand in one of two ways. With several inputs the shape and mode come from the
// second input; otherwise the factors are stored in the layer, and the bond type and num_axes
// decide how much of the input's shape is described. A refusal leaves the operand untouched.
Status ScaleOperandOf(const OpNode& node, ScaleOperand& operand) {
  const bool row_layout = node.m_bond_type == BondType::kBond1;
  if (node.HasMultipleInputs()) {
    const OpNode* producer = OperandProducer(node);
    if (!producer) return LOG_FAILURE(kFailure, "Check [%s] failed. \n", "preNodes.size() > 1");
    const BondType operand_bond = producer->m_bond_type;
    // A bias is refused when both the layer and the operand's producer are in kBond1. With the
    // producer in another bond type the same bias passes.
    if (row_layout && operand_bond == BondType::kBond1 && node.m_scale.bias_term)
      return LOG_FAILURE(kScaleNotDescribable, "LBS:Scale biasflag Error!\n");
    operand = ShapeOperand(node.m_input_blobs[1], static_cast<uint32_t>(operand_bond));
    return kOk;
  }
  // Outside kBond1 the stored factors keep the default operand, whatever num_axes says.
  if (!row_layout) return kOk;
  if (node.m_input_blobs.empty())
    return LOG_FAILURE(kFailure, "Check [%s] failed. \n", "inputShape.size() > 0");
  const Blob& input = node.m_input_blobs.front();
  // For an 8 x 8 input with 64 channels, num_axes -1 gives mode 1 with 8 x 8 x 64, while 1 or 2
  // gives mode 0 with 1 x 1 x 64. The whole-shape case has no form with a bias.
  switch (node.m_scale.num_axes) {
    case -1:
      if (node.m_scale.bias_term)
        return LOG_FAILURE(kScaleNotDescribable, "LBS:Scale biasflag Error!\n");
      operand = ShapeOperand(input, 1);
      return kOk;
    case 1:
    case 2:
      operand.channels = input.Channels();
      return kOk;
    default:
      return LOG_FAILURE(kScaleNotDescribable, "LBS:Offline mode scale numaxis is not 1 or -1!\n");
  }
}

}  // namespace

// Appends all scales and then all biases, one 32-bit code per output channel, so the biases start
// at 4 * channels bytes into the block. BatchNorm uses it for its own factors and pass-through for
// merged ones; both write the entry fields that point here first.
Status PutAffineBlock(const EntryContext& context) {
  const OpNode& node = context.node;
  const size_t channels = node.m_output_channel;
  // Checked before the first append, so a failure adds nothing to the parameter area. Longer lists
  // are accepted and their tails ignored.
  if (node.m_bn.quant_scale.size() < channels || node.m_bn.quant_bias.size() < channels)
    return LOG_FAILURE(kFailure, "Layer[%s] has fewer factors than channels.\n",
                       node.GetName().c_str());
  for (size_t c = 0; c < channels; ++c) context.params.U32(node.m_bn.quant_scale[c]);
  for (size_t c = 0; c < channels; ++c) context.params.U32(node.m_bn.quant_bias[c]);
  context.EndBlock();
  return kOk;
}

// Has to agree with WriteNormTable about where the scales go: a single one travels inside the
// entry and needs no parameter bytes, two or more go to the parameter area.
Status NormalizeParamSize(const OpNode& node, uint32_t& bytes) {
  if (node.m_norm.scale.size() >= 2) bytes += kCodeBytes * node.m_norm.scale.size();
  return kOk;
}

// One half for the scales and one for the biases, matching the two lengths in the entry and the
// two loops of PutAffineBlock.
Status BatchNormParamSize(const OpNode& node, uint32_t& bytes) {
  bytes += 2 * ChannelCodeBytes(node);
  return kOk;
}

// Counts the same two lists that WriteScaleTable appends. Empty lists add nothing.
Status ScaleParamSize(const OpNode& node, uint32_t& bytes) {
  bytes += kCodeBytes * (node.m_scale.data.size() + node.m_scale.bias_data.size());
  return kOk;
}

Status WriteSoftMaxTable(const EntryContext& context) {
  const OpNode& node = context.node;
  ByteWriter& out = context.entry;
  // Comes before the first field is written, so a layer that fails here leaves its entry empty.
  // The other writers of this file check at the same point.
  RETURN_IF_FAILED(CheckNextLayer(node));
  out.U8(OpType::kSoftmax, node.m_softmax.axis);
  PutCommonLine1(node, out);
  out.U32(node.m_output_height, node.m_output_width, node.m_output_channel, InputAddress(node));
  PutInputModes(node, out);
  out.U32(OutputAddress(node), 0);
  RETURN_IF_FAILED(PutOutputDescriptor(node, out));
  out.U16(node.m_data_delta, CalcOutDelta(node, node.m_next_nodes)).U32(node.m_id, 0, 0);
  return kOk;
}

Status WriteLRNTable(const EntryContext& context) {
  const OpNode& node = context.node;
  ByteWriter& out = context.entry;
  RETURN_IF_FAILED(CheckNextLayer(node));
  out.U8(OpType::kLRN, 0);
  PutCommonLine1(node, out);
  PutCommonLines23(node, out);
  RETURN_IF_FAILED(PutOutputDescriptor(node, out));
  // The table's shift always brings the result to the consumer's delta, also for a 32-bit output.
  const LrnParams& lrn = node.m_lrn;
  const int32_t shift =
      LrnOutputShift(lrn.input_delta, lrn.scale_delta, lrn.beta, /*output_32_bit=*/false,
                     static_cast<int32_t>(CalcOutDelta(node, node.m_next_nodes)));
  out.U16(lrn.local_size, Q12(lrn.k)).U32(LrnAlphaTerm(lrn));
  // Beta is coded to the width of its 16-bit field. The delta beside it is the LRN's own
  // input_delta, the same value that the shift above was computed from, so the two must change
  // together.
  out.U16(FloatToFixedCode(kLrnBetaCodeWidth, lrn.beta), lrn.input_delta);
  out.U16(lrn.scale_delta, shift).U32(node.m_id, 0, 0);
  return kOk;
}

Status WriteNormTable(const EntryContext& context) {
  const OpNode& node = context.node;
  const std::vector<double>& scales = node.m_norm.scale;
  ByteWriter& out = context.entry;
  RETURN_IF_FAILED(CheckNextLayer(node));
  out.U8(OpType::kNormalize, 0).U16(node.m_data_delta);
  out.U32(node.m_input_height, node.m_input_width, node.m_input_channel);
  out.U32(node.m_output_height, node.m_output_width, node.m_output_channel);
  // The byte after the output delta is the PReLU's shared flag, not the layer's own.
  out.U16(CalcOutDelta(node, node.m_next_nodes)).U8(0, node.m_relu.channel_shared);
  PutCommonLine3(node, out);
  RETURN_IF_FAILED(PutOutputDescriptor(node, out));
  // One scale is written here as a code. With none or several this field is 0, and several are
  // found through the parameter offset.
  out.U32(Q12(node.m_norm.sqrt_a), scales.size() == 1 ? Q12(scales.front()) : 0,
          context.ParamOffset());
  // The length counts a single scale too, although its code lies in the entry and not in the
  // parameter area.
  out.U32(kCodeBytes * scales.size()).U16(node.m_batch_num, 0).U32(node.m_id, 0);

  if (scales.size() >= 2)
    for (const double scale : scales) context.params.U32(Q12(scale));
  context.EndBlock();
  return kOk;
}

Status WriteMVNTable(const EntryContext& context) {
  const OpNode& node = context.node;
  const double pre_scale = node.m_norm.sqrt_a;
  ByteWriter& out = context.entry;
  RETURN_IF_FAILED(CheckNextLayer(node));
  out.U8(OpType::kMVN, 0, node.m_mvn.normalize_variance, node.m_mvn.across_channels);
  out.U32(node.m_input_height, node.m_input_width, node.m_input_channel);
  PutCommonLines23(node, out);
  RETURN_IF_FAILED(PutOutputDescriptor(node, out));
  // The factor applied before the normalisation and its reciprocal, both as Q12 codes: a sqrt_a of
  // 4 is written as the codes of 4 and 0.25.
  out.U32(Q12(pre_scale)).U16(node.m_batch_num, 0).U32(Q12(1.0 / pre_scale));
  out.U32(node.m_id, 0, 0, 0);
  return kOk;
}

Status WriteBatchNormTable(const EntryContext& context) {
  const OpNode& node = context.node;
  ByteWriter& out = context.entry;
  RETURN_IF_FAILED(CheckNextLayer(node));
  out.U8(OpType::kBN, node.m_dout_beta);
  PutCommonLine1(node, out);
  PutCommonLines23(node, out);
  RETURN_IF_FAILED(PutOutputDescriptor(node, out));
  // The offset is written before PutAffineBlock appends the codes it refers to. The two equal
  // lengths are those of the scales and the biases.
  out.U32(context.ParamOffset()).U16(ChannelCodeBytes(node), ChannelCodeBytes(node));
  out.U32(node.m_id);
  RETURN_IF_FAILED(PutAffineBlock(context));
  return kOk;
}

Status WriteScaleTable(const EntryContext& context) {
  const OpNode& node = context.node;
  const ScaleParams& scale = node.m_scale;
  ByteWriter& out = context.entry;
  RETURN_IF_FAILED(CheckNextLayer(node));
  ScaleOperand operand;
  // Runs before the first entry field, so a Scale that cannot be described writes nothing.
  RETURN_IF_FAILED(ScaleOperandOf(node, operand));
  out.U8(OpType::kScale, 0);
  PutCommonLine1(node, out);
  PutCommonLines23(node, out);
  RETURN_IF_FAILED(PutOutputDescriptor(node, out));
  out.U8(node.HasMultipleInputs(), scale.bias_term, scale.axis, scale.num_axes);
  out.U8(node.m_bond_type, operand.mode).U16(operand.height, operand.width, operand.channels);
  out.U32(context.ParamOffset(), node.m_id, OnlineOperandAddress(node), 0);

  // Scales first, then biases, in the order in which the entry's offset finds them. ScaleCode
  // rather than plain Q12 keeps a large factor from turning into 0.
  for (const double value : scale.data) context.params.U32(ScaleCode(value));
  for (const double value : scale.bias_data) context.params.U32(ScaleCode(value));
  context.EndBlock();
  return kOk;
}

}  // namespace tarlen
