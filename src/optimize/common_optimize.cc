/*
 * Makes and owns a pass's new nodes and computes padded byte sizes from shape fields, with the
 * internal stride behind both the alignment of new nodes and the kBond0 sizes.
 */
#include "optimize/common_optimize.h"

#include <utility>

#include "optimize/extent.h"

namespace tarlen {

CommonOptimize::CommonOptimize(NodeList nodes, NodeList input_nodes)
    : m_nodes(std::move(nodes)), m_input_nodes(std::move(input_nodes)) {}

OpNode& CommonOptimize::NewNode(std::string name, OpType op_type) {
  // Each node has its own heap allocation, so the returned reference stays valid when the vector
  // grows.
  return *m_created_nodes.emplace_back(std::make_unique<OpNode>(std::move(name), op_type));
}

void CommonOptimize::CopyNodeCommonAttr(const OpNode& from, OpNode& to) const {
  // The alignment comes from the pass's stride, not from the neighbour, so a stride set later
  // doesn't reach this node.
  to.m_align_bytes = static_cast<int32_t>(m_internal_stride);
  to.m_calc_type = from.m_calc_type;
  to.m_data_bit_mode = from.m_data_bit_mode;
  to.m_data_delta = from.m_data_delta;
  to.m_net_id = from.m_net_id;
}

uint32_t CommonOptimize::CalcAlignedInputSize(const OpNode& node, BondType layout) const {
  // kBond0 is sized as one row of channels, without height and width: 10 channels of 32 bits at
  // stride 16 take 40 bytes, padded to 48.
  if (layout == BondType::kBond0)
    return AlignedRowSize(node.m_input_channel, node.m_data_bit_mode, m_internal_stride);
  return AlignedSize(InputExtent(node), node.m_data_bit_mode, node.m_align_bytes);
}

uint32_t CommonOptimize::CalcAlignedOutputSize(const OpNode& node, BondType layout) const {
  return CalcAlignedOutputSize(
      node, layout, node.IsReported() ? DataBitMode::k32Bit : FirstConsumerBitMode(node));
}

uint32_t CommonOptimize::CalcAlignedOutputSize(const OpNode& node, BondType layout,
                                               DataBitMode mode) const {
  if (layout == BondType::kBond0)
    return AlignedRowSize(node.m_output_channel, mode, m_internal_stride);
  return AlignedSize(OutputExtent(node), mode, node.m_align_bytes);
}

}  // namespace tarlen
