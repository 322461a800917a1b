// The entries of element-wise and arithmetic layers.
#include "global/log.h"
#include "layertable/entry_writers.h"
#include "layertable/quant_descriptors.h"

namespace tarlen {
namespace {

constexpr size_t kEltwiseInputs = 2;

// Coefficients count only when the list holds exactly two, which also keeps index 0 or 1 in range;
// with any other length both operands weigh kFixedOne. A list of {1, -0.5} gives 4096 and -2048,
// the latter as its low 32 bits, 0xFFFFF800.
uint32_t EltwiseCoefficient(const OpNode& node, size_t index) {
  const std::vector<double>& coeffs = node.m_eltwise.coeffs;
  return coeffs.size() == kEltwiseInputs ? Q12(coeffs[index]) : kFixedOne;
}

// A vector operand (one value per channel) is read as such whatever its producer's layout.
uint32_t OnlineBiasMode(const OpNode& producer) {
  if (producer.m_input_height == 1 && producer.m_input_width == 1) return 0;
  return static_cast<uint32_t>(producer.m_bond_type);
}

}  // namespace

const OpNode* OperandProducer(const OpNode& node) {
  return node.m_prev_nodes.size() > 1 ? node.m_prev_nodes[1] : nullptr;
}

// The operand may be a later top of its producer, such as a slice's second part, which only the
// input address names.
uint32_t OnlineOperandAddress(const OpNode& node) {
  const OpNode* producer = OperandProducer(node);
  if (!node.HasMultipleInputs() || !producer) return 0;
  // Output 0 can be found through the producer's own first address; any other output must come
  // from this node's second input address.
  if (node.m_input_blobs[1].m_output_index != 0) return InputAddress(node, 1);
  return OutputAddress(*producer);
}

// Writers call this before they hand the consumer list to CalcOutDelta or PutOutputDescriptor,
// which takes the first consumer from it.
Status CheckNextLayer(const OpNode& node) {
  if (node.m_next_nodes.empty())
    return LOG_FAILURE(kNoNextLayer, "we must report to user when there is no next layer.\n");
  return kOk;
}

Status BiasParamSize(const OpNode& node, uint32_t& bytes) {
  // Adds to a running total, so it must not assign. The test has to agree with the `online` flag
  // of WriteBiasTable: only an offline layer appends codes, four bytes for each value.
  if (node.m_input_blobs.size() == 1) bytes += kCodeBytes * node.m_scale.bias_data.size();
  return kOk;
}

Status WriteEltwiseTable(const EntryContext& context) {
  const OpNode& node = context.node;
  // Both lists are indexed at 0 and 1 below.
  if (node.m_input_blobs.size() < kEltwiseInputs || node.m_input_deltas.size() < kEltwiseInputs)
    return LOG_FAILURE(kFailure, "Check [%s] failed. \n", "inputShape.size() > 1");
  RETURN_IF_FAILED(CheckNextLayer(node));
  ByteWriter& out = context.entry;
  out.U8(OpType::kEltwise, node.m_eltwise.operation, node.m_af_type == ActivationType::kReLU, 0);
  PutBlobShape(node.m_input_blobs[0], out);
  PutBlobShape(node.m_input_blobs[1], out);
  out.U32(node.m_output_height, node.m_output_width, node.m_output_channel, InputAddress(node, 0));
  PutInputModes(node, out);
  out.U32(InputAddress(node, 1));
  // The modes belong to the node, not to one input, so both operands carry the same four bytes.
  PutInputModes(node, out);
  out.U32(OutputAddress(node), 0);
  RETURN_IF_FAILED(PutOutputDescriptor(node, out));
  out.U16(node.m_input_deltas[0], node.m_input_deltas[1], CalcOutDelta(node, node.m_next_nodes),
          node.m_batch_num);
  out.U32(EltwiseCoefficient(node, 0), EltwiseCoefficient(node, 1), node.m_id, 0, 0);
  return kOk;
}

Status WritePowerTable(const EntryContext& context) {
  const OpNode& node = context.node;
  ByteWriter& out = context.entry;
  RETURN_IF_FAILED(CheckNextLayer(node));
  // Doubling lets half powers fit an integer: 0.5 becomes 1 and 2 becomes 4. Finer fractions are
  // cut, so 0.75 also becomes 1.
  out.U8(OpType::kPower, static_cast<int32_t>(2 * node.m_power.power));
  PutCommonLine1(node, out);
  PutCommonLines23(node, out);
  RETURN_IF_FAILED(PutOutputDescriptor(node, out));
  out.U32(Q12(node.m_power.scale), Q12(node.m_power.shift), node.m_id);
  return kOk;
}

Status WriteThresholdTable(const EntryContext& context) {
  const OpNode& node = context.node;
  ByteWriter& out = context.entry;
  RETURN_IF_FAILED(CheckNextLayer(node));
  // The zero byte fills the second place, so that the common line starts at byte 2 and ends on the
  // line boundary.
  out.U8(OpType::kThreshold, 0);
  PutCommonLine1(node, out);
  PutCommonLines23(node, out);
  RETURN_IF_FAILED(PutOutputDescriptor(node, out));
  out.U32(Q12(node.m_threshold.threshold), node.m_id, 0);
  return kOk;
}

Status WriteBiasTable(const EntryContext& context) {
  const OpNode& node = context.node;
  const bool online = node.HasMultipleInputs();
  const std::vector<double>& values = node.m_scale.bias_data;
  uint32_t mode = node.m_bond_type == BondType::kBond1 && node.m_bias.num_axes == -1;
  if (online) {
    const OpNode* producer = OperandProducer(node);
    if (!producer) return LOG_FAILURE(kFailure, "Check [%s] failed. \n", "preNodes.size() > 1");
    // An online layer drops the mode derived from its own bond type and axes: the second operand's
    // layout decides.
    mode = OnlineBiasMode(*producer);
  }
  RETURN_IF_FAILED(CheckNextLayer(node));
  ByteWriter& out = context.entry;
  out.U8(OpType::kBias, online);
  PutCommonLine1(node, out);
  PutCommonLines23(node, out);
  RETURN_IF_FAILED(PutOutputDescriptor(node, out));
  out.U8(node.m_bias.axis, node.m_bias.num_axes, node.m_bond_type, mode);
  // The same two words serve both forms: length and offset of the block, or 0 and the operand's
  // address. The offset is the current end of the parameter area, so it must be read before the
  // codes are appended below.
  out.U32(online ? 0 : kCodeBytes * values.size(),
          online ? OnlineOperandAddress(node) : context.ParamOffset());
  out.U32(node.m_id, 0, 0, 0);
  if (online) return kOk;

  for (const double value : values) context.params.U32(Q12(value));
  // Three values take 12 bytes and are padded to 16, keeping the next layer's offset on a line.
  context.EndBlock();
  return kOk;
}

Status WriteReductionTable(const EntryContext& context) {
  const OpNode& node = context.node;
  ByteWriter& out = context.entry;
  RETURN_IF_FAILED(CheckNextLayer(node));
  out.U8(OpType::kReduction, node.m_reduction.axis, node.m_reduction.operation, 0);
  // Axis and operation fill the bytes that PutCommonLine1 would give to the batch number, so the
  // shape is written alone and the batch number follows near the end.
  out.U32(node.m_input_height, node.m_input_width, node.m_input_channel);
  PutCommonLines23(node, out);
  RETURN_IF_FAILED(PutOutputDescriptor(node, out));
  out.U32(Q12(node.m_reduction.coeff)).U16(node.m_batch_num, 0).U32(node.m_id);
  return kOk;
}

}  // namespace tarlen
