// Links the nodes through the names of their bottoms and tops.

#include <algorithm>
#include <optional>
#include <ranges>
#include <string_view>

#include "netbuild/layer_checks.h"
#include "netbuild/links.h"
#include "netbuild/net_builder.h"
#include "netbuild/status_codes.h"

namespace tarlen {
namespace {

// Takes the layers in order, and knows at each of them who has written which name so far.
class Wiring {
 public:
  explicit Wiring(const NodeList& inputs) {
    for (OpNode* input : inputs) m_inputs[input->m_output_names.front()].push_back(input);
  }

  Status Add(OpNode& node, bool overwrites) {
    RETURN_IF_FAILED(LinkBottoms(node));

    if (overwrites) m_inputs.erase(node.m_output_names.front());
    if (overwrites || IsInPlace(node))
      for (const std::string& top : node.m_output_names) m_writers.erase(top);
    for (size_t top = 0; top < node.m_output_names.size(); ++top)
      m_writers[node.m_output_names[top]].push_back({&node, top});
    m_readers[&node].resize(node.m_output_names.size());
    return kOk;
  }

  // A layer lists its consumers top by top, and within a top the later reader first.
  void ListConsumers() {
    for (auto& [node, tops] : m_readers)
      for (const NodeList& readers : tops)
        node->m_next_nodes.insert(node->m_next_nodes.end(), readers.rbegin(), readers.rend());
  }

  Status CheckAllBottomsLinked() const {
    if (!m_unlinked) return kOk;
    return LAYER_FAILURE(kConnectionError, *m_unlinked->node, "error: cannot find bottom(%s)!\n",
                         m_unlinked->node->m_input_names[m_unlinked->index].c_str());
  }

 private:
  // A top or a bottom of a node.
  struct Port {
    OpNode* node;
    size_t index;
  };

  Status LinkBottoms(OpNode& node) {
    NodeList first_producers;
    for (size_t bottom = 0; bottom < node.m_input_names.size(); ++bottom) {
      const size_t first = node.m_prev_nodes.size();
      RETURN_IF_FAILED(LinkToLayers(node, node.m_input_names[bottom]));
      LinkToInputs(node, node.m_input_names[bottom]);
      if (first < node.m_prev_nodes.size())
        first_producers.push_back(node.m_prev_nodes[first]);
      else if (!m_unlinked)
        m_unlinked = Port{&node, bottom};
    }
    if (std::ranges::any_of(node.m_prev_nodes, IsInputNode))
      node.m_prev_nodes = std::move(first_producers);
    return kOk;
  }

  // Every writer back to the nearest one in place counts, the latest first.
  Status LinkToLayers(OpNode& node, const std::string& bottom) {
    for (const auto& [writer, top] : m_writers[bottom] | std::views::reverse) {
      // An Eltwise layer may name further tops, but they hold nothing.
      if (top > 0 && writer->IsOneOf(OpType::kEltwise)) return RefuseExtraBlobs(*writer);
      node.m_prev_nodes.push_back(writer);
      m_readers[writer][top].push_back(&node);
    }
    return kOk;
  }

  // An input feeds its readers up to the first one that works in place.
  void LinkToInputs(OpNode& node, const std::string& bottom) {
    const auto found = m_inputs.find(bottom);
    if (found == m_inputs.end()) return;
    for (OpNode* input : found->second) {
      node.m_prev_nodes.push_back(input);
      input->m_next_nodes.push_back(&node);
    }
    if (IsInPlace(node)) m_inputs.erase(found);
  }

  std::unordered_map<std::string_view, NodeList> m_inputs;
  std::unordered_map<std::string_view, std::vector<Port>> m_writers;
  std::unordered_map<OpNode*, std::vector<NodeList>> m_readers;  // per top
  std::optional<Port> m_unlinked;                                // the first such bottom
};

// A node lies in the branch of one input up to the first Eltwise or Concat.
void PropagateInputOrder(const NodeList& nodes) {
  for (OpNode* node : nodes) {
    if (node->IsOneOf(OpType::kEltwise, OpType::kConcat)) continue;
    node->m_input_order = node->m_prev_nodes.front()->m_input_order;
    node->m_origin_input_order = node->m_prev_nodes.front()->m_origin_input_order;
  }
}

// The host computes a Custom layer only to feed the accelerator, so it cannot give a result.
Status CheckCustomTops(const OpNode& node, bool has_reported_top) {
  if (node.m_next_nodes.empty() || has_reported_top)
    return LAYER_FAILURE(node.m_next_nodes.empty() ? kConnectionError : kUnsupportedLayerError,
                         node, "error:CUSTOM node cannot be report layer!\n");
  for (const std::string& top : node.m_output_names) {
    if (std::ranges::none_of(node.m_next_nodes, [&](OpNode* next) { return Reads(*next, top); }))
      return LAYER_FAILURE(kConnectionError, node, "error:CUSTOM top %s cannot be report top!\n",
                           top.c_str());
  }
  return kOk;
}

}  // namespace

Status NetBuilder::ConnectNet() {
  if (m_node_list.empty()) return LOG_FAILURE(kMissingNetworkError, "net has no layer!\n");
  if (m_input_node_list.empty())
    return LOG_FAILURE(kEmptyListError, "original node vec has no node!\n");

  Wiring wiring(m_input_node_list);
  for (OpNode* node : m_node_list)
    RETURN_IF_FAILED(wiring.Add(*node, m_overwriting_nodes.contains(node)));
  wiring.ListConsumers();

  for (const OpNode* input : m_input_node_list) {
    if (input->m_next_nodes.empty())
      return LAYER_FAILURE(kInputLayerError, *input, "error: isolated data layer!\n");
  }
  RETURN_IF_FAILED(wiring.CheckAllBottomsLinked());
  PropagateInputOrder(m_node_list);
  RETURN_IF_FAILED(CheckPreprocessNextNode());
  return kOk;
}

Status NetBuilder::CheckPreprocessNextNode() const {
  for (const OpNode* node : m_node_list) {
    if (node->m_cpu_flag && std::ranges::any_of(node->m_prev_nodes, IsInputNode))
      return LAYER_FAILURE(kConnectionError, *node,
                           "error:CPU process node cannot be first layer!\n");
    if (node->IsOneOf(OpType::kCustom))
      RETURN_IF_FAILED(CheckCustomTops(*node, m_report_tops.contains(node)));
  }
  for (const OpNode* input : m_input_node_list) {
    if (input->m_cpu_flag)
      return LAYER_FAILURE(kConnectionError, *input,
                           "error:CPU process node cannot be data layer!\n");
  }
  return kOk;
}

}  // namespace tarlen
