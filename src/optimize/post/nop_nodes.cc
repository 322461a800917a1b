// A Split, and a Concat or Slice along the channels, have no instructions: they only share out
// addresses. Where a neighbour has a claim on the same address, a Nop between them copies the data.

#include "opgraph/axes.h"
#include "optimize/post/order/branches.h"
#include "optimize/post/post_optimize.h"
#include "optimize/post/trace.h"
#include "optimize/post/walks.h"

namespace tarlen {
namespace {

bool IsChannelConcat(const OpNode& node) {
  return node.IsOneOf(OpType::kConcat) && node.m_concat.axis_index == kChannelAxis;
}

bool IsChannelSliceOrSplit(const OpNode& node) {
  return node.IsOneOf(OpType::kSplit) ||
         (node.IsOneOf(OpType::kSlice) && node.m_slice.axis == kChannelAxis);
}

bool IsChannelConcatSliceOrSplit(const OpNode& node) {
  return IsChannelConcat(node) || IsChannelSliceOrSplit(node);
}

bool NeedsNopBehind(const OpNode& node, const OpNode& consumer) {
  const bool to_batch_op = IsRoiRecurrentFcOrPermute0312(&consumer);
  if (IsChannelConcat(node)) return to_batch_op || IsChannelConcat(consumer);
  if (node.IsOneOf(OpType::kSlice) && consumer.IsOneOf(OpType::kConcat)) return true;
  return IsSliceOrSplit(&node) && (to_batch_op || IsChannelConcatSliceOrSplit(consumer));
}

// An edge from a Slice or Split already has the Nop that it needs.
bool NeedsNopBefore(const OpNode& node, const OpNode& producer) {
  return IsChannelConcatSliceOrSplit(node) && IsRoiRecurrentFcOrPermute0312(&producer) &&
         !producer.IsRoiPoolingOp();
}

}  // namespace

void PostOptimize::AddNopNodeAtNonInstNode() {
  POST_TRACE_START();
  NodeList nodes;
  for (OpNode* node : m_nodes) {
    NodeList behind;
    for (size_t top = 0; top < node->m_output_blobs.size(); ++top)
      for (OpNode* consumer : NodeList(node->m_output_blobs[top].m_consumer_nodes))
        if (NeedsNopBehind(*node, *consumer)) behind.push_back(&AddNopNode({node, top}, *consumer));

    for (size_t bottom = 0; bottom < node->m_prev_nodes.size(); ++bottom)
      if (NeedsNopBefore(*node, *node->m_prev_nodes[bottom]))
        nodes.push_back(&AddNopNode(SourceOf(*node, bottom), *node));
    nodes.push_back(node);
    Append(nodes, behind);
  }
  m_nodes = std::move(nodes);
}

OpNode& PostOptimize::AddNopNode(Top source, OpNode& consumer) {
  OpNode& nop = NewNode(NumberedName("nop", m_segment_index, m_nop_count++), OpType::kNop);
  CopyNodeCommonAttr(consumer, nop);
  nop.m_calc_type = CalcType::kNone;
  // A vector lies in one row of its channels; the copy moves that row and nothing past it.
  const bool is_vector = source.GetBlob().GetDimType() == kDimTypeVector;
  const Blob blob = BlobOf(ExtentOf(source.GetBlob()));
  AddTop(blob, nop);
  InsertOnEdge(consumer, BottomReading(source, consumer), blob, nop);
  nop.m_aligned_input_data_size = nop.m_aligned_output_data_size =
      CalcAlignedOutputSize(nop, is_vector ? BondType::kBond0 : BondType::kBond1);
  return nop;
}

}  // namespace tarlen
