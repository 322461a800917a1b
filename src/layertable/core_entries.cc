// The entries of the layers that carry weights, and of matrix multiplication.
#include "global/log.h"
#include "layertable/entry_writers.h"
#include "layertable/quant_descriptors.h"

namespace tarlen {
namespace {

// With a merged BatchNorm or Scale the block's multipliers replace the output unit's factor.
constexpr uint32_t kMergedDeltaA = kFixedOne;
constexpr uint32_t kMergedDeltaB = 0;

// What a weighted layer's entry says of its parameter block.
struct WeightedBlock {
  bool merged;
  uint32_t unit;  // bytes of one weight
  // The size of the multipliers alone. The addends take as much again, so sums over the block
  // count it twice.
  uint32_t affine_bytes;
  uint32_t weight_bytes;
  uint32_t bias_bytes;
  uint32_t slope_bytes;  // of all slopes, also of shared ones that the block leaves out
  uint32_t delta_a, delta_b;

  // Members are initialised in the order of their declaration, and `merged` and `unit` feed the
  // ones after them. Moving either further down would make the others read an unset value.
  explicit WeightedBlock(const OpNode& node)
      : merged(HasMergedAffine(node)),
        unit(GetCalcUnitSize(node.m_calc_type)),
        affine_bytes(merged ? ChannelCodeBytes(node) : 0),
        weight_bytes(unit * node.m_weight_count),
        bias_bytes(kCodeBytes * node.m_bias_count),
        slope_bytes(kCodeBytes * node.m_relu.prelu_c_values.size()),
        delta_a(merged ? kMergedDeltaA : node.m_dout_delta_a),
        delta_b(merged ? kMergedDeltaB : node.m_dout_delta_b) {}
};

// The first size is written twice, once for the multipliers and once for the addends. Without a
// merged layer both are 0.
void PutBiasRecord(const WeightedBlock& block, ByteWriter& out) {
  out.U16(block.affine_bytes, block.affine_bytes);
  out.U32(block.weight_bytes, block.bias_bytes, block.slope_bytes);
}

void PutLayerIdRecord(const OpNode& node, ByteWriter& out) { out.U32(node.m_id, 0, 0, 0); }

void PutConvHead(const OpNode& node, const WeightedBlock& block, ByteWriter& out) {
  // The op type comes from the node, so each kind of layer that shares this head keeps its own.
  out.U8(node.GetOpType(), node.m_dout_beta).U16(node.m_group);
  out.U32(node.m_input_height, node.m_input_width, node.m_input_channel);
  out.U32(node.m_output_height, node.m_output_width, node.m_output_channel);
  out.U16(0, node.m_kernel_h, node.m_kernel_w, node.m_stride_h, node.m_stride_w);
  out.U16(node.m_pad_up, node.m_pad_down, node.m_pad_left, node.m_pad_right);
  out.U16(node.m_dilation_h, node.m_dilation_w, node.m_batch_num, node.m_data_delta,
          CalcOutDelta(node, node.m_next_nodes));
  out.U8(node.m_has_bias, block.merged, node.m_af_type, node.m_relu.channel_shared);
  out.U32(PreluCoefficient(node));
  PutCommonLine3(node, out);
}

// Multipliers and addends, the weight codes in trained order, the biases, the unshared slopes.
Status WriteConvTableParam(const EntryContext& context, const WeightedBlock& block) {
  const OpNode& node = context.node;
  const size_t channels = node.m_output_channel;
  // The factors are read from m_bn even when it is a Scale that was merged, so both lists are
  // checked for every merged layer. The loops below index them without a check of their own.
  if (block.merged &&
      (node.m_bn.quant_scale.size() < channels || node.m_bn.quant_bias.size() < channels))
    return LOG_FAILURE(kFailure, "Layer[%s] has fewer merged factors than channels.\n",
                       node.GetName().c_str());

  ByteWriter& out = context.params;
  // All multipliers come before the first addend: two channels give scale 0, scale 1, bias 0, bias
  // 1.
  if (block.merged) {
    for (size_t c = 0; c < channels; ++c) out.U32(node.m_bn.quant_scale[c]);
    for (size_t c = 0; c < channels; ++c) out.U32(node.m_bn.quant_bias[c]);
  }
  RETURN_IF_FAILED(PutWeightCodes(node, block.unit, out));
  RETURN_IF_FAILED(PutBiasCodes(node, out));
  for (const int32_t slope : StoredSlopes(node)) out.U32(slope);
  context.EndBlock();
  return kOk;
}

}  // namespace

// `unit` is the number of bytes written for each code. Codes beyond the count are ignored, and a
// count of 0 writes nothing and succeeds.
Status PutWeightCodes(const OpNode& node, uint32_t unit, ByteWriter& out) {
  if (node.m_quant_weight.size() < static_cast<size_t>(node.m_weight_count))
    return LOG_FAILURE(kFailure, "Layer[%s] has fewer quantised weights than counted.\n",
                       node.GetName().c_str());
  for (int32_t i = 0; i < node.m_weight_count; ++i) out.Put(unit, node.m_quant_weight[i]);
  return kOk;
}

Status PutBiasCodes(const OpNode& node, ByteWriter& out) {
  if (node.m_quant_bias.size() < static_cast<size_t>(node.m_bias_count))
    return LOG_FAILURE(kFailure, "Layer[%s] has fewer quantised biases than counted.\n",
                       node.GetName().c_str());
  // Biases take 32 bits each, whatever the unit of the weights.
  for (int32_t i = 0; i < node.m_bias_count; ++i) out.U32(node.m_quant_bias[i]);
  return kOk;
}

bool HasMergedAffine(const OpNode& node) { return node.m_bn.merged || node.m_scale.merged; }

// An entry has room for one coefficient. Slopes of 410 and 820 give 410 here, while the full list
// goes into the parameter block unless it is shared.
uint32_t PreluCoefficient(const OpNode& node) {
  const std::vector<int32_t>& slopes = node.m_relu.prelu_c_values;
  return slopes.empty() ? node.m_relu.prelu_c : slopes.front();
}

// The result is a view of the node's own vector, so it must not outlive the node or a change to
// that vector. Shared slopes give an empty view, which makes the loops and sizes built on it come
// to nothing.
std::span<const int32_t> StoredSlopes(const OpNode& node) {
  if (node.m_relu.channel_shared) return {};
  return node.m_relu.prelu_c_values;
}

Status WeightedParamSize(const OpNode& node, uint32_t& bytes) {
  const WeightedBlock block(node);
  // The sum has to follow what WriteConvTableParam writes, so it takes the stored slopes and not
  // `slope_bytes`. With 64 affine bytes, 1000 of weights, 64 of biases and shared slopes it adds
  // 128 + 1000 + 64 + 0 = 1192.
  bytes += 2 * block.affine_bytes + block.weight_bytes + block.bias_bytes +
           kCodeBytes * StoredSlopes(node).size();
  return kOk;
}

Status WriteConvTable(const EntryContext& context) {
  const OpNode& node = context.node;
  const WeightedBlock block(node);
  ByteWriter& out = context.entry;
  RETURN_IF_FAILED(CheckNextLayer(node));
  PutConvHead(node, block, out);
  RETURN_IF_FAILED(PutOutputDescriptor(node, out));
  // The offset has to be taken before WriteConvTableParam appends the block, or it would no longer
  // mark the block's start.
  out.U32(block.delta_a, block.delta_b, context.ParamOffset());
  PutBiasRecord(block, out);
  PutLayerIdRecord(node, out);
  RETURN_IF_FAILED(WriteConvTableParam(context, block));
  return kOk;
}

// Holds the values of the convolution entry in another order. Depthwise layers take it too.
Status WriteDeconvTable(const EntryContext& context) {
  const OpNode& node = context.node;
  const WeightedBlock block(node);
  ByteWriter& out = context.entry;
  RETURN_IF_FAILED(CheckNextLayer(node));
  PutConvHead(node, block, out);
  RETURN_IF_FAILED(PutOutputDescriptor(node, out));
  // The slope size stands ahead of the offset here, which is why PutBiasRecord does not serve this
  // entry.
  out.U32(block.delta_a, block.delta_b, block.slope_bytes, context.ParamOffset());
  out.U16(block.affine_bytes, block.affine_bytes).U32(block.weight_bytes, block.bias_bytes);
  PutLayerIdRecord(node, out);
  RETURN_IF_FAILED(WriteConvTableParam(context, block));
  return kOk;
}

Status WriteInnerProductTable(const EntryContext& context) {
  const OpNode& node = context.node;
  const WeightedBlock block(node);
  ByteWriter& out = context.entry;
  RETURN_IF_FAILED(CheckNextLayer(node));
  out.U8(OpType::kInnerProduct, node.m_fc.transpose, node.m_af_type, node.m_relu.channel_shared);
  out.U32(node.m_input_height, node.m_input_width, node.m_input_channel);
  out.U32(node.m_output_height, node.m_output_width, node.m_output_channel);
  out.U16(node.m_fc.slicing.data_per_block, node.m_fc.slicing.last_data_per_block);
  out.U16(node.m_data_delta, CalcOutDelta(node, node.m_next_nodes));
  out.U32(PreluCoefficient(node), InputAddress(node)).U16(node.m_batch_num, 0);
  PutInputModes(node, out);
  out.U32(OutputAddress(node), 0);
  RETURN_IF_FAILED(PutOutputDescriptor(node, out));

  // The bias and merge flags and the beta, which a convolution has in its head, follow the output
  // descriptor here. The parameter block itself has the same layout as a convolution's.
  out.U8(0, node.m_has_bias, block.merged, node.m_dout_beta);
  out.U32(block.delta_a, block.delta_b, context.ParamOffset());
  PutBiasRecord(block, out);
  PutLayerIdRecord(node, out);
  RETURN_IF_FAILED(WriteConvTableParam(context, block));
  return kOk;
}

Status WriteMatmulTable(const EntryContext& context) {
  const OpNode& node = context.node;
  // Both lists are indexed at 0 and 1 below, so each needs two elements before anything is read or
  // written.
  if (node.m_prev_nodes.size() < 2 || node.m_input_deltas.size() < 2)
    return LOG_FAILURE(kFailure, "Check [%s] failed. \n", "curOpNode.m_prev_nodes.size() > 1");
  RETURN_IF_FAILED(CheckNextLayer(node));
  const OpNode& left = *node.m_prev_nodes[0];
  const OpNode& right = *node.m_prev_nodes[1];
  ByteWriter& out = context.entry;
  out.U8(OpType::kMatMul, node.m_dout_beta).U16(node.m_batch_num);
  out.U32(left.m_input_height, left.m_input_width, right.m_input_height, right.m_input_width);
  out.U32(node.m_output_height, node.m_output_width);
  out.U16(node.m_input_deltas[0], CalcOutDelta(node, node.m_next_nodes));
  out.U32(InputAddress(node, 0));
  // Both inputs get the same modes, since these come from this node and not from the producers.
  PutInputModes(node, out);
  out.U32(InputAddress(node, 1));
  PutInputModes(node, out);
  out.U32(OutputAddress(node), 0);
  RETURN_IF_FAILED(PutOutputDescriptor(node, out));
  out.U32(node.m_dout_delta_a, node.m_dout_delta_b, node.m_id);
  // The second input's delta stands apart from the first, behind the layer id. No parameter block
  // follows, as both operands are computed by other layers.
  out.U16(node.m_input_deltas[1], 0).U32(0);
  return kOk;
}

}  // namespace tarlen
