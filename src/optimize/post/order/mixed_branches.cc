// Finds forks whose branches join again although only some of them hold a batch op.

#include <algorithm>
#include <ranges>

#include "optimize/post/order/batch_order.h"
#include "optimize/post/order/branches.h"
#include "optimize/post/trace.h"
#include "optimize/post/walks.h"

namespace tarlen {
namespace {

// Takes the nodes from the last to the first. The counts run on from fork to fork, so a mixed fork
// passes when a count happens to equal its number of branches.
class MixedBranchFinder {
 public:
  bool IsMixedFork(const OpNode& node) {
    m_batch_op_count += IsRoiRecurrentFcOrPermute0312(&node);
    const size_t branch_count = node.m_next_nodes.size();
    if (branch_count < (IsSliceOrSplit(&node) ? 1 : 2)) return false;

    const NodeSet plain_joins = ClassifyBranches(node);
    if (branch_count == m_plain_branch_count || branch_count == m_batch_op_count) return false;
    return std::ranges::any_of(plain_joins,
                               [&](const OpNode* join) { return m_batch_joins.contains(join); });
  }

  bool SawBatchOps() const { return m_batch_op_count != 0; }

 private:
  // Gives the joins at which the fork's plain branches end.
  NodeSet ClassifyBranches(const OpNode& fork) {
    NodeSet plain_joins;
    for (OpNode* start : fork.m_next_nodes) {
      const NodeList joins = FollowBranch(start);
      if (IsBatchOpPath(start)) {
        m_batch_joins.insert(joins.begin(), joins.end());
        ++m_batch_op_count;
        continue;
      }
      ++m_plain_branch_count;
      if (joins.empty())
        ++m_batch_op_count;
      else
        plain_joins.insert(joins.front());
    }
    return plain_joins;
  }

  // Claims the chain of single consumers from `node` on, and gives the joins that its end feeds.
  NodeList FollowBranch(const OpNode* node) {
    const OpNode* last = nullptr;
    while (!IsConcatOrEltwise(node) && !IsSliceOrSplit(node) && m_claimed.insert(node).second) {
      last = node;
      if (node->m_next_nodes.size() != 1) break;
      node = node->m_next_nodes.front();
    }
    NodeList joins;
    if (last)
      std::ranges::copy_if(last->m_next_nodes, std::back_inserter(joins), IsConcatOrEltwise);
    return joins;
  }

  NodeSet m_claimed;
  NodeSet m_batch_joins;
  size_t m_plain_branch_count = 0;
  size_t m_batch_op_count = 0;  // also counts the batch branches, and plain ones without a join
};

}  // namespace

void WarnOfSingleBatchMode() {
  LOG_WARNING(
      "brances between slice/split and concat/eltwise mixed with branch and non-branch layer. "
      "force to single batch mode for whole network!\n");
}

BatchUse CheckSliceConcat(const NodeList& nodes) {
  POST_TRACE_START();
  MixedBranchFinder finder;
  for (const OpNode* node : nodes | std::views::reverse) {
    if (!finder.IsMixedFork(*node)) continue;
    WarnOfSingleBatchMode();
    return BatchUse::kMixed;
  }
  return finder.SawBatchOps() ? BatchUse::kBatch : BatchUse::kNone;
}

}  // namespace tarlen
