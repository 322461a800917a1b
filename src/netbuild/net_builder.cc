/*
 * Runs the passes that turn imported nodes into a shaped, segmented graph, and keeps the records
 * they share. Each pass builds on the one before, and the first failure ends the sequence. Nodes
 * are held by unique_ptr, so references to them, and the report and overwriting records keyed by
 * their addresses, stay valid while m_all_nodes grows.
 */
#include "netbuild/net_builder.h"

#include "netbuild/connection_checks.h"
#include "netbuild/links.h"
#include "netbuild/node_order.h"
#include "netbuild/status_codes.h"

namespace tarlen {

Status NetBuilder::AssembleNet(uint32_t max_roi_frame_cnt) {
  RETURN_IF_FAILED(ConnectNet());
  ReorderNetForMultiInput(m_input_node_list, m_node_list);
  RETURN_IF_FAILED(CalcShape(max_roi_frame_cnt));
  RETURN_IF_FAILED(MergeSplitLayers());
  RETURN_IF_FAILED(SetEntireCalcInfo());
  RETURN_IF_FAILED(CheckSpiltInplace(m_node_list));
  return kOk;
}

OpNode& NetBuilder::CreateNode() {
  OpNode& node = *m_all_nodes.emplace_back(std::make_unique<OpNode>());
  node.m_align_bytes = static_cast<int32_t>(m_internal_stride);
  return node;
}

OpNode& NetBuilder::CreateNode(const OpNode& original) {
  return *m_all_nodes.emplace_back(std::make_unique<OpNode>(original));
}

void NetBuilder::MarkReportedTop(OpNode& node, const std::string& top) {
  node.m_report_flag = ReportFlag::kToHost;
  m_report_tops[&node].insert(top);
}

void NetBuilder::HandOverReportMark(const OpNode& layer, OpNode& producer) {
  if (layer.IsReported()) MarkReportedTop(producer, layer.m_input_names.front());
}

void NetBuilder::MarkChainEnd(const OpNode& layer, const OpNode& last_node) {
  // A chain has no single node that both reads and writes the name, so IsInPlace cannot detect the
  // overwrite later.
  if (Reads(layer, layer.m_output_names.front())) m_overwriting_nodes.insert(&last_node);
}

}  // namespace tarlen
