// The entries of pooling, upsampling, ROI pooling, max-pooling mask and pass-through layers.
#include <algorithm>

#include "global/log.h"
#include "layertable/entry_writers.h"
#include "layertable/quant_descriptors.h"

namespace tarlen {
namespace {

// The simulator's kinds of region pooling.
constexpr uint32_t kRoiPoolingKind = 3;
constexpr uint32_t kPsRoiPoolingKind = 2;
// The kind byte of the upsampling and mask entries.
constexpr uint32_t kMaskKind = 3;
// Both unpool through the 2 x 2 windows of a max-pooling mask.
constexpr uint32_t kMaskWindow = 2;
// A mask is stored as 8-bit window indices.
constexpr DataBitMode kMaskBitMode = DataBitMode::k8Bit;
// The same mask carries a different quantisation type on each side: this one where an upsampling
// reads it, the next where the mask layer writes it.
constexpr uint32_t kMaskQuantType = 1;     // as an input
constexpr uint32_t kMaskOutQuantType = 0;  // as an output

// Which of an Upsample's inputs is the data and which the mask.
struct UpsampleInputs {
  // With no mask both indices stay 0, so the writer can look up a mask producer and address
  // without a special case; they are then those of the data.
  size_t data = 0, mask = 0;
  bool has_mask = false;
};

// Two input names need not have two producers; the writer refuses the entry when they are missing.
UpsampleInputs UpsampleInputsOf(const OpNode& node) {
  // The mask is recognised by its producer's type and may come first or second. If the first
  // producer is a kMaxPoolingMask, data is 1 and mask is 0; otherwise data is 0 and mask is 1,
  // also when the second producer is no mask layer.
  if (node.m_input_names.size() != 2) return {};
  const bool mask_first = !node.m_prev_nodes.empty() &&
                          node.m_prev_nodes.front()->GetOpType() == OpType::kMaxPoolingMask;
  return {.data = mask_first ? 1u : 0u, .mask = mask_first ? 0u : 1u, .has_mask = true};
}

// Becomes the last byte of an input description in the upsampling entry, 1 when the input comes
// straight from a kPreprocess layer.
bool FromPreprocess(const OpNode& producer) { return producer.GetOpType() == OpType::kPreprocess; }

// The common writer of both region poolings. The entries have the same layout and differ in the
// operation type, taken from the node, and the kind, given by the caller.
Status WriteRpnPoolingTable(const EntryContext& context, uint32_t kind) {
  const OpNode& node = context.node;
  ByteWriter& out = context.entry;
  RETURN_IF_FAILED(CheckNextLayer(node));
  out.U8(node.GetOpType(), kind, node.m_dout_beta, node.m_af_type);
  out.U32(node.m_input_height, node.m_input_width, node.m_input_channel);
  PutCommonLine2(node, out);
  // The spatial scale goes out as a Q12 code; with twelve fraction bits, 1/16 would be 256.
  out.U32(node.m_id, node.m_roi.max_roi_frame_cnt, Q12(node.m_roi.spatial_scale),
          PreluCoefficient(node));
  PutCommonLine3(node, out);
  RETURN_IF_FAILED(PutOutputDescriptor(node, out));
  out.U32(node.m_dout_delta_a, node.m_dout_delta_b).U16(node.m_batch_num, 0);
  return kOk;
}

}  // namespace

// Uses the same test as WritePassthroughTable. If the two disagreed, the size counted here would
// not match the block appended there.
Status PassthroughParamSize(const OpNode& node, uint32_t& bytes) {
  if (HasMergedAffine(node)) bytes += 2 * ChannelCodeBytes(node);
  return kOk;
}

// Unlike its neighbours, the pooling entry holds the single PReLU coefficient, never a first slope.
Status WritePoolingTable(const EntryContext& context) {
  const OpNode& node = context.node;
  ByteWriter& out = context.entry;
  RETURN_IF_FAILED(CheckNextLayer(node));
  // The second byte is 1 for kPoolingAve and 0 for other types that reach this writer.
  out.U8(node.GetOpType(), node.GetOpType() == OpType::kPoolingAve, node.m_pooling.global_pooling,
         node.m_dout_beta);
  out.U32(node.m_input_height, node.m_input_width, node.m_input_channel);
  // The output is described by height and width alone, unlike in the neighbouring entries, which
  // also write its channels.
  out.U32(node.m_output_height, node.m_output_width);
  out.U16(node.m_kernel_h, node.m_kernel_w, node.m_stride_h, node.m_stride_w);
  out.U16(node.m_pad_up, node.m_pad_down, node.m_pad_left, node.m_pad_right, node.m_data_delta,
          CalcOutDelta(node, node.m_next_nodes));
  out.U8(0, node.m_af_type).U16(node.m_batch_num);
  out.U32(node.m_relu.prelu_c, InputAddress(node));
  PutInputModes(node, out);
  out.U32(OutputAddress(node), 0);
  RETURN_IF_FAILED(PutOutputDescriptor(node, out));
  out.U32(node.m_dout_delta_a, node.m_dout_delta_b);
  out.U32(node.m_id, 0, 0, 0);
  return kOk;
}

Status WriteUpSamplingTable(const EntryContext& context) {
  const OpNode& node = context.node;
  const UpsampleInputs inputs = UpsampleInputsOf(node);
  // The larger index must exist: one producer is enough without a mask, two are needed with one.
  // The check has to precede the two lookups below, which index the list directly.
  if (node.m_prev_nodes.size() <= std::max(inputs.data, inputs.mask))
    return LOG_FAILURE(
        kFailure, "Check [%s] failed. \n",
        inputs.has_mask ? "curNode.m_prev_nodes.size() > 1" : "curNode.m_prev_nodes.size() > 0");
  RETURN_IF_FAILED(CheckNextLayer(node));
  const OpNode& data = *node.m_prev_nodes[inputs.data];
  const OpNode& mask = *node.m_prev_nodes[inputs.mask];
  ByteWriter& out = context.entry;
  out.U8(OpType::kUpsample, kMaskKind).U16(node.m_batch_num);
  // Input sizes are read from the producers' outputs and not from this node's own input fields,
  // because data and mask can arrive in either order.
  out.U32(data.m_output_height, data.m_output_width, data.m_output_channel);
  // The zeros take the same four 16-bit fields as a mask's shape, so the fields after them keep
  // their place in the entry.
  if (inputs.has_mask)
    out.U16(mask.m_output_height, mask.m_output_width, mask.m_output_channel, 0);
  else
    out.U16(0, 0, 0, 0);
  out.U32(node.m_output_height, node.m_output_width, node.m_output_channel);
  out.U16(kMaskWindow, kMaskWindow, kMaskWindow, kMaskWindow, data.m_data_delta, 0);

  out.U16(CalcOutDelta(node, node.m_next_nodes)).U8(node.m_upsample.scale, node.m_af_type);
  // The address follows the index chosen above. With the mask first, the data address is that of
  // input 1.
  out.U32(PreluCoefficient(node), InputAddress(node, inputs.data));
  out.U8(node.m_data_bit_mode, node.m_bond_type, CalcInQuantType(node), FromPreprocess(data));
  // Without a mask this repeats the data address, as both indices are 0.
  out.U32(InputAddress(node, inputs.mask));
  out.U8(kMaskBitMode, node.m_bond_type, kMaskQuantType, FromPreprocess(mask));
  out.U32(OutputAddress(node), 0);
  RETURN_IF_FAILED(PutOutputDescriptor(node, out));
  out.U32(node.m_id, 0, 0);
  return kOk;
}

Status WriteRoiPoolingTable(const EntryContext& context) {
  return WriteRpnPoolingTable(context, kRoiPoolingKind);
}

Status WritePsRoiPoolingTable(const EntryContext& context) {
  return WriteRpnPoolingTable(context, kPsRoiPoolingKind);
}

Status WritePoolingMaskTable(const EntryContext& context) {
  const OpNode& node = context.node;
  ByteWriter& out = context.entry;
  uint32_t flag = 0;
  // Must succeed before front() is used below for the consumer's bond type; an early return here
  // also leaves the entry unwritten.
  RETURN_IF_FAILED(CalcOutFlag(node.m_next_nodes, flag));
  out.U8(OpType::kMaxPoolingMask, kMaskKind);
  PutCommonLine1(node, out);
  out.U32(node.m_output_height, node.m_output_width, node.m_output_channel);
  out.U16(kMaskWindow, kMaskWindow, kMaskWindow, kMaskWindow, node.m_data_delta, 0);
  out.U32(InputAddress(node));
  PutInputModes(node, out);
  out.U32(OutputAddress(node), 0);
  // Written field by field because the output is 8-bit whatever bit mode the consumer has. The
  // bond type is still that of the first consumer.
  out.U8(kMaskBitMode, node.m_next_nodes.front()->m_bond_type, kMaskOutQuantType, flag);
  out.U32(node.m_id);
  return kOk;
}

Status WritePassthroughTable(const EntryContext& context) {
  const OpNode& node = context.node;
  const bool merged = HasMergedAffine(node);
  // Stays 0 without a merged BatchNorm or Scale, so both lengths in the entry are 0 and the
  // parameter offset beside them refers to no affine codes.
  const uint32_t affine_bytes = merged ? ChannelCodeBytes(node) : 0;
  ByteWriter& out = context.entry;
  RETURN_IF_FAILED(CheckNextLayer(node));
  out.U8(OpType::kPassthrough, node.m_dout_beta, node.m_pass_through.block_width,
         node.m_pass_through.block_height);
  out.U32(node.m_input_height, node.m_input_width, node.m_input_channel);
  PutCommonLines23(node, out);
  RETURN_IF_FAILED(PutOutputDescriptor(node, out));
  out.U32(node.m_dout_delta_a, node.m_dout_delta_b);
  out.U8(merged, node.m_af_type, node.m_relu.channel_shared, 0);
  // Scales and biases have equal lengths, given one after the other as PutAffineBlock lays them
  // out.
  out.U32(PreluCoefficient(node), context.ParamOffset()).U16(affine_bytes, affine_bytes);
  out.U32(kCodeBytes * node.m_relu.prelu_c_values.size());
  out.U16(node.m_batch_num, 0).U32(node.m_id, 0, 0);
  // The entry is complete at this point. The codes follow in the parameter area, and a list
  // shorter than the output channels still fails the layer here.
  if (merged) RETURN_IF_FAILED(PutAffineBlock(context));
  return kOk;
}

}  // namespace tarlen
