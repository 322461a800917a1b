// Cuts the network into segments by net id. A data node stands in for each top that a segment reads
// from outside, and the layers of the host CPU drop out.

#include <algorithm>
#include <unordered_map>

#include "optimize/post/post_optimize.h"
#include "optimize/post/status_codes.h"

namespace tarlen {
namespace {

// The node keeps its own list of producers, by which the runtime order places it.
void UnlinkCpuNode(OpNode& cpu_node) {
  for (OpNode* producer : cpu_node.m_prev_nodes) {
    std::erase(producer->m_next_nodes, &cpu_node);
    for (Blob& top : producer->m_output_blobs) std::erase(top.m_consumer_nodes, &cpu_node);
  }
}

// The segments come in the order in which their net ids first appear.
std::vector<Segment> SplitNetwork(const NodeList& nodes) {
  std::vector<Segment> segments;
  std::unordered_map<int32_t, size_t> index_of;
  for (OpNode* node : nodes) {
    const auto [entry, is_new] = index_of.try_emplace(node->m_net_id, segments.size());
    if (is_new) segments.emplace_back();
    if (node->m_cpu_flag)
      UnlinkCpuNode(*node);
    else
      segments[entry->second].nodes.push_back(node);
  }
  std::erase_if(segments, [](const Segment& segment) { return segment.nodes.empty(); });
  return segments;
}

Status ScanNetType(std::vector<Segment>& segments) {
  for (Segment& segment : segments) {
    const bool is_recurrent = std::ranges::any_of(segment.nodes, &OpNode::IsRecurrentOp);
    const bool has_roi = std::ranges::any_of(segment.nodes, &OpNode::IsRoiPoolingOp);
    if (is_recurrent && has_roi)
      return LOG_FAILURE(kRecurrentWithRoi, "LSTM/RNN and ROI exist together!!\n");
    if (is_recurrent) segment.net_type = QarnNetType::kRecurrent;
    if (has_roi) segment.net_type = QarnNetType::kRoi;
  }
  if (segments.size() > 1 &&
      std::ranges::count(segments, QarnNetType::kRecurrent, &Segment::net_type) > 0)
    return LOG_FAILURE(kRecurrentWithHostLayer,
                       "LSTM/RNN with CPU/CUSTOM/PROPOSAL node is not supported!!\n");
  return kOk;
}

// Makes all readers of `source` in the segment of `first` read the data node, `first` first.
void RelinkDataNode(Top source, OpNode& first, Top data) {
  MoveReader(first, BottomReading(source, first), data);
  for (OpNode* reader : NodeList(source.GetBlob().m_consumer_nodes))
    if (reader->m_net_id == first.m_net_id)
      MoveReader(*reader, BottomReading(source, *reader), data);
}

}  // namespace

Status PostOptimize::ProcessProposalAndSplitNetwork() {
  NodeList nodes;
  size_t data_count = 0;
  for (OpNode* node : m_nodes) {
    for (size_t bottom = 0; bottom < node->m_prev_nodes.size() && !node->m_cpu_flag; ++bottom) {
      if (node->m_prev_nodes[bottom]->m_net_id == node->m_net_id) continue;
      if (node->IsRoiPoolingOp()) node->m_data_bit_mode = node->m_origin_data_bit_mode;
      nodes.push_back(&AddDataNode(SourceOf(*node, bottom), *node, data_count++));
    }
    nodes.push_back(node);
  }
  m_segments = SplitNetwork(nodes);
  RETURN_IF_FAILED(ScanNetType(m_segments));
  return kOk;
}

OpNode& PostOptimize::AddDataNode(Top source, OpNode& consumer, size_t number) {
  OpNode& producer = *source.node;
  OpNode& data = NewNode(NumberedName("data_" + producer.GetName(), number), OpType::kPreprocess);
  data.m_preprocess.no_mean = true;
  data.m_net_id = consumer.m_net_id;
  data.m_batch_mode = producer.m_batch_mode;
  data.m_source_nodes = {&producer};

  const Blob blob(source.GetBlob().Shape());
  data.m_bond_type = blob.m_bond_type;
  data.m_input_names = {source.GetName()};
  data.m_input_blobs = {blob};
  SetInputExtent(ExtentOf(blob), data);
  RelinkDataNode(source, consumer, AddTop(blob, data));

  // The producer's size is that of its first top.
  data.m_aligned_input_data_size = source.index == 0 ? producer.m_aligned_output_data_size
                                                     : CalcAlignedInputSize(data, data.m_bond_type);
  data.m_aligned_output_data_size = data.m_aligned_input_data_size;
  if (consumer.m_data_bit_mode != data.m_data_bit_mode) {
    data.m_aligned_output_data_size =
        AlignedSize(ExtentOf(blob), consumer.m_data_bit_mode, m_internal_stride);
    consumer.m_aligned_input_data_size = data.m_aligned_output_data_size;
  }
  return data;
}

}  // namespace tarlen
