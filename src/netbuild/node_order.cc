/*
 * Rearranges the layer list of a network unless it has exactly one input. An Upsample takes
 * precedence over a Concat or Eltwise, and without these the list keeps its order.
 */
#include "netbuild/node_order.h"

#include <algorithm>
#include <ranges>
#include <unordered_map>

#include "netbuild/links.h"

namespace tarlen {
namespace {

// Post-order over the producers, starting from the end of the list.
NodeList SortNodesDepthFirst(NodeList work) {
  enum class Visit { kNotYet, kEntered, kEmitted };
  std::unordered_map<const OpNode*, Visit> visits;
  NodeList sorted;
  while (!work.empty()) {
    OpNode* node = work.back();
    // The reference survives the insertions below, since a rehash of an unordered_map does not
    // move its elements.
    Visit& visit = visits[node];
    if (visit == Visit::kNotYet) {
      visit = Visit::kEntered;
      // Pushing in reverse leaves the first producer on top, so its branch comes out first. A node
      // pushed by two consumers is emitted once; the leftover copy is merely popped.
      for (OpNode* producer : node->m_prev_nodes | std::views::reverse)
        if (!IsInputNode(producer) && visits[producer] == Visit::kNotYet) work.push_back(producer);
      continue;
    }
    if (visit == Visit::kEntered) sorted.push_back(node);
    visit = Visit::kEmitted;
    work.pop_back();
  }
  return sorted;
}

template <typename... Types>
bool HasNodeOf(const NodeList& nodes, Types... types) {
  return std::ranges::any_of(nodes, [&](const OpNode* node) { return node->IsOneOf(types...); });
}

}  // namespace

void ReorderNetForMultiInput(const NodeList& inputs, NodeList& nodes) {
  if (inputs.size() == 1) return;
  if (HasNodeOf(nodes, OpType::kUpsample)) {
    nodes = SortNodesDepthFirst(nodes);
  } else if (HasNodeOf(nodes, OpType::kConcat, OpType::kEltwise)) {
    const auto branch = [&](const OpNode* node) {
      // An order that matches no input gives the end iterator, which sorts behind the branches of
      // the inputs.
      return std::ranges::find(inputs, node->m_input_order, &OpNode::m_input_order);
    };
    std::ranges::stable_sort(nodes, {}, branch);
  }
}

}  // namespace tarlen
