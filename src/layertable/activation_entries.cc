// The entries of stand-alone activation layers. They carry shapes, addresses and a few
// coefficients; the simulator has its own function tables.
#include <cmath>

#include "global/log.h"
#include "layertable/entry_writers.h"
#include "layertable/quant_descriptors.h"

namespace tarlen {
namespace {

// The base that the description writes for e.
constexpr double kNaturalBase = -1.0;

// Op type, a zero byte and the three common lines.
void PutActivationHead(const OpNode& node, ByteWriter& out) {
  out.U8(node.GetOpType(), 0);
  PutCommonLine1(node, out);
  PutCommonLines23(node, out);
}

// The layer's function written as e^(slope * x + offset).
struct ExpCoefficients {
  double slope, offset;
};

// Since base^y = e^(ln(base) * y), both coefficients are multiplied by ln(base): base 2, scale 1
// and shift 3 give a slope of about 0.693 and an offset of about 2.079. The natural base has to
// return first, as the logarithm of -1 is NaN.
ExpCoefficients ExpCoefficientsOf(const ExpLogParams& exp) {
  if (exp.base == kNaturalBase) return {exp.scale, exp.shift};
  const double log_base = std::log(exp.base);
  return {log_base * exp.scale, log_base * exp.shift};
}

// Turns a natural logarithm into one of the layer's base.
double LogBaseFactor(const ExpLogParams& log) {
  // log_b(x) = ln(x) / ln(b), so base 2 gives 1 / 0.693, about 1.443.
  return log.base == kNaturalBase ? 1.0 : 1.0 / std::log(log.base);
}

}  // namespace

// Adds to `bytes` and does not reset it. The count has to match what WriteReluTable stores, so
// both go through StoredSlopes; shared slopes add nothing.
Status ReluParamSize(const OpNode& node, uint32_t& bytes) {
  bytes += kCodeBytes * StoredSlopes(node).size();
  return kOk;
}

Status WriteReluTable(const EntryContext& context) {
  const OpNode& node = context.node;
  const std::vector<int32_t>& slopes = node.m_relu.prelu_c_values;
  ByteWriter& out = context.entry;
  RETURN_IF_FAILED(CheckNextLayer(node));
  // The second byte is 1 for PReLU and 0 for any other op type.
  out.U8(node.GetOpType(), node.GetOpType() == OpType::kPReLUAF);
  PutCommonLine1(node, out);
  out.U32(node.m_output_height, node.m_output_width, node.m_output_channel);
  out.U16(node.m_data_delta, 0, CalcOutDelta(node, node.m_next_nodes));
  out.U8(node.m_af_type, node.m_relu.channel_shared);
  out.U32(PreluCoefficient(node), InputAddress(node));
  PutInputModes(node, out);
  out.U32(OutputAddress(node), 0);
  RETURN_IF_FAILED(PutOutputDescriptor(node, out));
  // The offset is taken before the loop below appends the slopes, so that it marks where they
  // start. The byte count is of all slopes, also of shared ones, which the loop leaves out.
  out.U32(context.ParamOffset(), kCodeBytes * slopes.size(), node.m_id, 0, 0);

  for (const int32_t slope : StoredSlopes(node)) context.params.U32(slope);
  context.EndBlock();
  return kOk;
}

Status WriteSigmoidTable(const EntryContext& context) {
  const OpNode& node = context.node;
  ByteWriter& out = context.entry;
  RETURN_IF_FAILED(CheckNextLayer(node));
  out.U8(OpType::kSigmoidAF, 0);
  PutCommonLine1(node, out);
  PutCommonLine2(node, out);
  out.U32(InputAddress(node), 0);
  PutInputModes(node, out);
  out.U32(OutputAddress(node));
  RETURN_IF_FAILED(PutOutputDescriptor(node, out));
  out.U32(node.m_id, 0, 0);
  return kOk;
}

Status WriteTanhTable(const EntryContext& context) {
  const OpNode& node = context.node;
  ByteWriter& out = context.entry;
  RETURN_IF_FAILED(CheckNextLayer(node));
  out.U8(OpType::kTanHAF, 0);
  PutCommonLine1(node, out);
  PutCommonLine2(node, out);
  // Unlike the sigmoid entry, this one has the output descriptor ahead of the addresses and a zero
  // ahead of the layer id.
  RETURN_IF_FAILED(PutOutputDescriptor(node, out));
  out.U32(InputAddress(node));
  PutInputModes(node, out);
  out.U32(OutputAddress(node));
  out.U32(0, node.m_id, 0, 0);
  return kOk;
}

// BNLL entries are the same but for their op type.
Status WriteAbsTable(const EntryContext& context) {
  const OpNode& node = context.node;
  RETURN_IF_FAILED(CheckNextLayer(node));
  // The head takes the op type from the node, which is what lets BNLL layers use this function.
  PutActivationHead(node, context.entry);
  RETURN_IF_FAILED(PutOutputDescriptor(node, context.entry));
  context.entry.U32(node.m_id, 0, 0);
  return kOk;
}

Status WriteEluTable(const EntryContext& context) {
  const OpNode& node = context.node;
  RETURN_IF_FAILED(CheckNextLayer(node));
  PutActivationHead(node, context.entry);
  RETURN_IF_FAILED(PutOutputDescriptor(node, context.entry));
  context.entry.U32(Q12(node.m_elu.alpha), node.m_id, 0);
  return kOk;
}

Status WriteExpTable(const EntryContext& context) {
  const OpNode& node = context.node;
  const ExpCoefficients exp = ExpCoefficientsOf(node.m_exp);
  RETURN_IF_FAILED(CheckNextLayer(node));
  PutActivationHead(node, context.entry);
  RETURN_IF_FAILED(PutOutputDescriptor(node, context.entry));
  // The coefficients are worked out in double and narrowed to single precision only here, just
  // before the conversion.
  context.entry.U32(Q12Single(static_cast<float>(exp.slope)),
                    Q12Single(static_cast<float>(exp.offset)), node.m_id);
  return kOk;
}

Status WriteLogTable(const EntryContext& context) {
  const OpNode& node = context.node;
  RETURN_IF_FAILED(CheckNextLayer(node));
  PutActivationHead(node, context.entry);
  RETURN_IF_FAILED(PutOutputDescriptor(node, context.entry));
  // The base enters the first word alone; scale and shift are written as given, whereas the
  // exponential entry has the base folded into both.
  context.entry.U32(Q12Single(static_cast<float>(LogBaseFactor(node.m_log))), Q12(node.m_log.scale),
                    Q12(node.m_log.shift));
  context.entry.U32(node.m_id, 0, 0, 0);
  return kOk;
}

}  // namespace tarlen
