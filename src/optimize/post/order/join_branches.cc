// Orders the branches before a Concat or Eltwise around their batch ops.

#include <algorithm>
#include <ranges>
#include <vector>

#include "optimize/post/order/batch_order.h"
#include "optimize/post/order/branches.h"
#include "optimize/post/status_codes.h"
#include "optimize/post/trace.h"
#include "optimize/post/walks.h"

namespace tarlen {
namespace {

// Looks back as far as the last fork or join.
bool HasBatchOpUpstream(const OpNode* node) {
  for (; !IsConcatOrEltwise(node) && node->m_next_nodes.size() <= 1;
       node = node->m_prev_nodes.front()) {
    if (IsRoiRecurrentFcOrPermute0312(node)) return true;
    if (node->m_prev_nodes.empty()) break;
  }
  return false;
}

// Lines up the joins and the branches that lead to them.
class JoinCollector {
 public:
  void Add(OpNode& join) {
    std::vector<NodeList> heads, batch_runs;
    for (OpNode* input : join.m_prev_nodes) SplitConcatInputBranch(input, heads, batch_runs);
    MoveToBatchBranches(heads);
    MoveToBatchBranches(batch_runs);

    if (std::ranges::any_of(join.m_next_nodes, IsBatchOpPath))
      MoveToBatchBranches(m_plain_branches);
    if (m_plain_branches.empty() && m_batch_branches.empty()) m_plain_branches.emplace_back();
    (m_plain_branches.empty() ? m_batch_branches : m_plain_branches).back().push_back(&join);
  }

  bool HasBatchInput() const { return m_has_batch_input; }

  NodeList Order() const {
    NodeList order;
    for (const NodeList& branch : m_batch_branches) Append(order, branch);
    for (const NodeList& branch : m_plain_branches) Append(order, branch);
    return order;
  }

 private:
  // Cuts the branch around its last run of batch ops.
  void SplitConcatInputBranch(OpNode* input, std::vector<NodeList>& heads,
                              std::vector<NodeList>& batch_runs) {
    const NodeList branch = CollectBackwardBranch(input);
    if (!HasBatchOpUpstream(input)) {
      m_plain_branches.emplace_back(branch.rbegin(), branch.rend());
      return;
    }
    m_has_batch_input = true;
    const auto add_part = [](auto first, auto last, std::vector<NodeList>& parts) {
      if (first != last)
        parts.emplace_back(std::reverse_iterator(last), std::reverse_iterator(first));
    };
    const auto run = std::ranges::find_if(branch, IsRoiRecurrentFcOrPermute0312);
    const auto head = std::find_if_not(run, branch.end(), IsRoiRecurrentFcOrPermute0312);
    add_part(branch.begin(), run, m_plain_branches);
    add_part(run, head, batch_runs);
    add_part(head, branch.end(), heads);
  }

  // From the join's input backwards.
  NodeList CollectBackwardBranch(OpNode* node) {
    NodeList branch;
    while (node->m_next_nodes.size() < 2 && !IsConcatOrEltwise(node) && !IsSliceOrSplit(node) &&
           m_claimed.insert(node).second) {
      branch.push_back(node);
      if (node->m_prev_nodes.size() != 1) break;
      node = node->m_prev_nodes.front();
    }
    return branch;
  }

  void MoveToBatchBranches(std::vector<NodeList>& branches) {
    std::ranges::move(branches, std::back_inserter(m_batch_branches));
    branches.clear();
  }

  std::vector<NodeList> m_batch_branches;
  std::vector<NodeList> m_plain_branches;
  NodeSet m_claimed;
  bool m_has_batch_input = false;
};

// The producer itself, or the nearest batch op on the chain of single inputs above it.
const OpNode* FindBatchAncestor(const OpNode* producer) {
  if (IsRoiRecurrentFcOrPermute0312(producer)) return producer;
  for (const OpNode* node = producer; node->m_prev_nodes.size() == 1;
       node = node->m_prev_nodes.front())
    if (IsRoiRecurrentFcOrPermute0312(node)) return node;
  return nullptr;
}

// False when two of the batch ops that feed the node hang off one producer.
bool CheckBranchBatchOp(const OpNode* node) {
  NodeSet batch_ops, producers;
  for (const OpNode* input : node->m_prev_nodes) {
    const OpNode* batch_op = FindBatchAncestor(input);
    if (!batch_op) continue;
    POST_TRACE("branch[%s] batchOp[%s]\n", node->GetName().c_str(), batch_op->GetName().c_str());
    batch_ops.insert(batch_op);
    producers.insert(batch_op->m_prev_nodes.front());
  }
  if (producers.size() == batch_ops.size()) return true;
  POST_TRACE(
      "branch[%s] has more than 2 batch op and link to the same op[%s], may rearrange failed.\n",
      node->GetName().c_str(), (*producers.begin())->GetName().c_str());
  return false;
}

// A node outside the branches goes behind its last producer or, if it has none, before its first
// consumer. Where that neighbour is not placed yet, it goes to the front.
void PlacePendingNodes(const NodeList& pending, NodeList& order) {
  const NodeSet placed(order.begin(), order.end());
  size_t front_count = 0;
  for (OpNode* node : pending) {
    const bool has_producer = !node->m_prev_nodes.empty();
    if (placed.contains(node) || (!has_producer && node->m_next_nodes.empty())) continue;
    const auto anchor = std::ranges::find(
        order, has_producer ? node->m_prev_nodes.back() : node->m_next_nodes.front());
    if (anchor == order.end())
      order.insert(order.begin() + front_count++, node);
    else
      order.insert(has_producer ? anchor + 1 : anchor, node);
  }
}

}  // namespace

Status RearrangeParallelFcConcat(NodeList& nodes) {
  POST_TRACE_START();
  JoinCollector collector;
  for (OpNode* join : nodes | std::views::filter(IsConcatOrEltwise)) collector.Add(*join);
  NodeList order = collector.Order();
  if (!collector.HasBatchInput() || !std::ranges::all_of(order, CheckBranchBatchOp)) return kOk;

  const auto behind_last_join =
      std::find_if(nodes.rbegin(), nodes.rend(), IsConcatOrEltwise).base();
  PlacePendingNodes({nodes.begin(), behind_last_join}, order);
  order.insert(order.end(), behind_last_join, nodes.end());
  if (order.size() != nodes.size())
    return LOG_FAILURE(kConcatRearrangeError, "Error after concat branches rearranged!!\n");
  nodes = std::move(order);
  return kOk;
}

}  // namespace tarlen
