// An activation merged into a node whose block cannot apply it becomes a node again.

#include <utility>

#include "opgraph/axes.h"
#include "optimize/post/post_optimize.h"

namespace tarlen {
namespace {

bool NeedsAfNode(const OpNode& node) {
  if (node.m_af_type == ActivationType::kNone) return false;
  if (node.IsOneOf(OpType::kEltwise))
    return node.m_af_type != ActivationType::kReLU || node.m_relu.prelu_c != 0;
  if (node.IsOneOf(OpType::kConcat)) return node.m_concat.axis_index != kWidthAxis;
  return node.IsAfSeparateOp();
}

OpType OpTypeOf(ActivationType activation) {
  switch (activation) {
    case ActivationType::kPReLU:
      return OpType::kPReLUAF;
    case ActivationType::kAbs:
      return OpType::kAbsAF;
    case ActivationType::kSigmoid:
      return OpType::kSigmoidAF;
    case ActivationType::kTanH:
      return OpType::kTanHAF;
    default:
      return OpType::kReLUAF;
  }
}

void CopySlopes(const ReluParams& from, OpNode& af) {
  if (af.IsOneOf(OpType::kReLUAF)) af.m_relu.prelu_c = from.prelu_c;
  if (!af.IsOneOf(OpType::kPReLUAF)) return;
  af.m_relu.channel_shared = from.channel_shared;
  af.m_relu.prelu_c_values = from.prelu_c_values;
  af.m_relu.prelu_slopes = from.prelu_slopes;
}

}  // namespace

void PostOptimize::MakeAfSingle() {
  size_t count = 0;
  for (OpNode* node : Select(m_nodes, NeedsAfNode))
    ListBehind(*node, {&AddAfNode(*node, count++)}, m_nodes);
}

OpNode& PostOptimize::AddAfNode(OpNode& producer, size_t number) {
  OpNode& af = NewNode(NumberedName(producer.GetName() + "af", m_segment_index, number),
                       OpTypeOf(std::exchange(producer.m_af_type, ActivationType::kNone)));
  CopySlopes(producer.m_relu, af);
  af.m_align_bytes = static_cast<int32_t>(m_internal_stride);
  // A vector stays two-dimensional. Its memory is planned as one vector of c values, and a node
  // behind it that sees four dims, as a report does, takes the rows layout; the activation then
  // stores c rows of one value, each padded to the stride: 28 values of 4 bytes take 448 bytes
  // where 112 are planned.
  const bool is_vector = producer.m_output_blobs.front().Rank() == 2;
  if (is_vector) af.m_bond_type = BondType::kBond0;

  const Extent extent = OutputExtent(producer);
  const Blob blob =
      is_vector ? Blob(1, static_cast<int32_t>(ElementCount(extent))) : BlobOf(extent);
  AddTop(blob, af);
  InsertBehind({&producer}, blob, af);
  af.m_input_blobs.front().m_bond_type = af.m_bond_type;
  SetReportFlag(std::exchange(producer.m_report_flag, ReportFlag::kNone), af);

  // The producer's bond type is the layout of what it reads: a Reshape or Flatten between a
  // vector and a map writes the other layout.
  const BondType layout = is_vector ? BondType::kBond0 : BondType::kBond1;
  af.m_aligned_input_data_size = producer.m_aligned_output_data_size =
      CalcAlignedOutputSize(producer, layout, DataBitMode::k32Bit);
  af.m_aligned_output_data_size = CalcAlignedOutputSize(af, layout, FirstConsumerBitMode(af));
  return af;
}

}  // namespace tarlen
