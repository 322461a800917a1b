// Cuts the graph at the layers that the host runs: "_cpu", Proposal and Custom layers. A Custom
// layer leaves the graph, and data nodes stand in for its results.

#include <algorithm>
#include <utility>

#include "netbuild/data_shape.h"
#include "netbuild/links.h"
#include "netbuild/net_builder.h"
#include "netbuild/segments.h"
#include "netbuild/status_codes.h"

namespace tarlen {
namespace {

// Marks the producer, and those of its outputs that the consumer reads.
void ReportTo(const OpNode& consumer, ReportFlag flag, OpNode& producer) {
  producer.m_report_flag = flag;
  for (size_t top = 0; top < producer.m_output_blobs.size(); ++top)
    if (Reads(consumer, producer.m_output_names[top]))
      producer.m_output_blobs[top].m_report_flag = flag;
}

void ReportToOtherSegments(OpNode& node) {
  for (const OpNode* consumer : node.m_next_nodes)
    if (!consumer->m_cpu_flag && consumer->m_net_id != node.m_net_id)
      ReportTo(*consumer, ReportFlag::kToSegment, node);
}

void SetSplitReportFlags(OpNode& layer) {
  if (!layer.IsOneOf(OpType::kCustom)) {
    layer.m_report_flag = ReportFlag::kToHost;
    for (Blob& blob : layer.m_output_blobs) blob.m_report_flag = ReportFlag::kToHost;
  }
  for (OpNode* producer : layer.m_prev_nodes)
    if (!IsInputNode(producer)) ReportTo(layer, ReportFlag::kToHost, *producer);
}

Status CheckHostLayerConsumers(const OpNode& layer) {
  const auto is_upsample = [](const OpNode* node) { return node->IsOneOf(OpType::kUpsample); };
  if (std::ranges::any_of(layer.m_next_nodes, is_upsample))
    return LOG_FAILURE(kUnsupportedLayerError,
                       "parser module: the next of cpu layer can`t be UPSAMPLE!\n");
  if (layer.IsOneOf(OpType::kCustom) && std::ranges::any_of(layer.m_next_nodes, IsCpuNode))
    return LOG_FAILURE(kUnsupportedLayerError,
                       "parser module: the next of custom can`t be cpu layer!\n");
  return kOk;
}

// From here on the ROI layer takes its boxes from the host, not through the graph.
void CutLinkToProposal(OpNode& roi, bool verbose) {
  OpNode* proposal = roi.m_prev_nodes[1];
  if (!proposal->IsOneOf(OpType::kProposal)) {
    if (verbose) LAYER_WARNING(roi, "The second bottom of ROI(PSROI) should be PROPOSAL!\n");
    return;
  }
  roi.m_input_blobs.pop_back();
  roi.m_input_names.pop_back();
  roi.m_prev_nodes.pop_back();
  roi.m_source_nodes.push_back(proposal);
  NodeList& readers = proposal->m_next_nodes;
  const auto last = std::find(readers.rbegin(), readers.rend(), &roi);
  if (last != readers.rend()) readers.erase(std::prev(last.base()));
}

void JoinSegmentOfFirst(const NodeList& readers, OpNode& input) {
  if (!readers.empty()) input.m_net_id = readers.front()->m_net_id;
}

// Reduces a data node, or a copy of one, to a single one of its outputs.
Status KeepOnlyOutput(size_t top, QarnNetType net_type, OpNode& node) {
  Dims dims = node.m_output_blobs[top].Shape();
  if (net_type != QarnNetType::kRecurrent) RETURN_IF_FAILED(SetBatchDim(1, dims));
  node.m_next_nodes = node.m_output_blobs[top].m_consumer_nodes;
  node.m_output_names = {node.m_output_names[top]};
  node.m_input_names = node.m_output_names;

  RETURN_IF_FAILED(SetInputNodeShape(dims, node));
  node.m_input_blobs.front().m_owner = &node;
  node.m_output_blobs.front().m_owner = &node;
  node.m_output_blobs.front().m_consumer_nodes = node.m_next_nodes;
  JoinSegmentOfFirst(node.m_next_nodes, node);
  return kOk;
}

// Makes the bottoms that read that top of the data node read its copy.
void RelinkCustomDataNodeCopy(const OpNode& data_node, size_t top, OpNode& copy) {
  for (OpNode* reader : copy.m_next_nodes) {
    NodeList& producers = reader->m_prev_nodes;
    for (size_t bottom = 0; bottom < reader->m_input_blobs.size(); ++bottom) {
      Blob& blob = reader->m_input_blobs[bottom];
      if (std::ranges::count(blob.m_producer_nodes, &data_node) == 0 || blob.m_output_index != top)
        continue;
      blob.m_producer_nodes = {&copy};
      blob.m_output_index = 0;
      const auto entry = std::find(producers.begin() + bottom, producers.end(), &data_node);
      if (entry != producers.end()) *entry = &copy;
    }
  }
}

Status SortReadersByLayerOrder(const NodeList& layers, OpNode& input) {
  if (input.m_next_nodes.size() < 2) return kOk;
  for (const OpNode* reader : input.m_next_nodes) {
    const auto position = static_cast<size_t>(reader->m_id);
    if (position >= layers.size() || layers[position] != reader)
      return LOG_FAILURE(kInputLayerError, "m_preprocessNodes vec error!\n");
  }
  std::ranges::sort(input.m_next_nodes, {}, &OpNode::m_id);
  return kOk;
}

}  // namespace

Status NetBuilder::SplitNetForCpu() {
  if (m_split_layer_count != 0) NumberSegments(m_node_list);
  if (std::ranges::any_of(m_node_list, &OpNode::m_split_flag))
    RETURN_IF_FAILED(SplitAtHostLayers());
  for (OpNode* node : m_node_list)
    if (node->IsRoiPoolingOp() && node->m_input_names.size() == 2)
      CutLinkToProposal(*node, m_verbose);
  for (OpNode* input : m_input_node_list) JoinSegmentOfFirst(input->m_next_nodes, *input);
  return kOk;
}

Status NetBuilder::SplitAtHostLayers() {
  // A data node goes behind the inputs that are in use by then, and the data nodes before it.
  std::unordered_set<const OpNode*> earlier_inputs;
  NodeList kept;
  for (OpNode* node : m_node_list) {
    for (const OpNode* producer : node->m_prev_nodes)
      if (IsInputNode(producer)) earlier_inputs.insert(producer);
    if (node->m_split_flag) {
      RETURN_IF_FAILED(CheckHostLayerConsumers(*node));
      SetSplitReportFlags(*node);
    }
    if (!node->IsOneOf(OpType::kCustom)) {
      kept.push_back(node);
      continue;
    }
    if (kept.empty())
      return LOG_FAILURE(kUnsupportedLayerError, "parser module: layer 0 is splited.\n");
    ReportToOtherSegments(*node);
    OpNode& data_node = CreateCustomDataNode(*node);
    m_input_node_list.insert(m_input_node_list.begin() + earlier_inputs.size(), &data_node);
    earlier_inputs.insert(&data_node);
  }
  m_node_list = std::move(kept);

  // Last, since this mark wins over that of a reader on the host.
  for (OpNode* node : m_node_list) ReportToOtherSegments(*node);
  return kOk;
}

// The data node takes over the layer's consumers, and at first all its tops.
OpNode& NetBuilder::CreateCustomDataNode(OpNode& custom) {
  OpNode& node = CreateNode(custom);
  node.SetOpType(OpType::kPreprocess);
  node.SetName("data_" + custom.GetName());
  node.m_id = 0;
  node.m_source_nodes.push_back(&custom);
  // The host hands over its results in 32 bits.
  node.m_calc_type = CalcType::kNone;
  node.m_data_bit_mode = DataBitMode::k32Bit;
  node.m_origin_data_bit_mode = DataBitMode::k32Bit;
  node.m_split_flag = false;
  node.m_cpu_flag = false;
  node.m_report_flag = ReportFlag::kNone;
  node.m_preprocess.custom_data_node = true;
  node.m_batch_mode = m_batch_value;

  node.m_input_names = {node.m_output_names.front()};
  for (Blob& blob : node.m_output_blobs) {
    blob = Blob(blob.Shape());
    blob.m_owner = &node;
  }
  node.m_input_blobs = node.m_output_blobs;
  SetInputDataShape(node);
  SetOutputDataShape(node);
  node.m_bond_type = BondTypeByRank(node.m_input_blobs.front());

  node.m_prev_nodes.clear();
  for (OpNode* consumer : node.m_next_nodes)
    std::ranges::replace(consumer->m_prev_nodes, &custom, &node);
  custom.m_next_nodes.clear();
  for (OpNode* producer : custom.m_prev_nodes) std::erase(producer->m_next_nodes, &custom);
  return node;
}

Status NetBuilder::SplitCustomDataNode() {
  NodeList inputs;
  for (OpNode* input : m_input_node_list) {
    inputs.push_back(input);
    if (std::exchange(input->m_preprocess.custom_data_node, false) &&
        input->m_output_blobs.size() > 1)
      RETURN_IF_FAILED(SplitOutputs(*input, inputs));
  }
  m_input_node_list = std::move(inputs);
  for (OpNode* input : m_input_node_list)
    RETURN_IF_FAILED(SortReadersByLayerOrder(m_node_list, *input));
  return kOk;
}

// The data node keeps its first output; a copy for each further one is appended to `inputs`.
Status NetBuilder::SplitOutputs(OpNode& data_node, NodeList& inputs) {
  for (size_t top = 1; top < data_node.m_output_blobs.size(); ++top) {
    OpNode& copy = CreateNode(data_node);
    copy.SetName(data_node.GetName() + "_" + std::to_string(top));
    RETURN_IF_FAILED(KeepOnlyOutput(top, m_net_type, copy));
    RelinkCustomDataNodeCopy(data_node, top, copy);
    inputs.push_back(&copy);
  }
  RETURN_IF_FAILED(KeepOnlyOutput(0, m_net_type, data_node));
  return kOk;
}

}  // namespace tarlen
