// Orders the branches behind a Slice or Split around their batch ops.

#include <algorithm>
#include <deque>
#include <optional>
#include <vector>

#include "optimize/post/order/batch_order.h"
#include "optimize/post/order/branches.h"
#include "optimize/post/status_codes.h"
#include "optimize/post/trace.h"
#include "optimize/post/walks.h"

namespace tarlen {
namespace {

// Goes by ids, which the nodes that the optimiser has made still share: of those, the search
// passes only the first that it meets.
bool ReachesBatchOp(OpNode* start) {
  std::unordered_set<int32_t> ids;
  bool found = false;
  WalkDown({start}, [&](const OpNode* node) {
    if (found || !ids.insert(node->m_id).second) return false;
    found = IsRoiRecurrentFcOrPermute0312(node);
    return true;
  });
  return found;
}

bool HasDuplicates(const NodeList& nodes) {
  return NodeSet(nodes.begin(), nodes.end()).size() != nodes.size();
}

// Orders a list at its first split, and each batch branch in turn at its own first split.
class BranchGatherer {
 public:
  // The order may lack nodes that no branch reaches. There is none if two branches take one node.
  std::optional<NodeList> Gather(const NodeList& nodes) {
    std::vector<Level> levels = {Open(nodes)};
    while (true) {
      if (auto& starts = levels.back().batch_starts; !starts.empty()) {
        const NodeList branch = CollectForwardBranch(starts.front());
        starts.pop_front();
        levels.push_back(Open(branch));
        continue;
      }
      const NodeList order = Close(std::move(levels.back()));
      if (HasDuplicates(order)) return std::nullopt;
      levels.pop_back();
      if (levels.empty()) return order;
      AddBatchBranch(order, levels.back());
    }
  }

 private:
  struct Level {
    NodeList order;
    bool is_rearranged = false;
    std::deque<OpNode*> batch_starts;  // of the batch branches still to be placed
    NodeList deferred;                 // those placed, from their first batch op on
  };

  // Places all but the batch branches. Every level forgets what the outer ones have gathered.
  Level Open(const NodeList& nodes) {
    m_gathered.clear();
    const auto split = std::ranges::find_if(nodes, IsSliceOrSplit);
    if (split == nodes.end()) return {.order = nodes};

    Level level{.order = {nodes.begin(), split + 1}, .is_rearranged = true};
    NodeList plain_starts;
    for (OpNode* start : (*split)->m_next_nodes) {
      if (ReachesBatchOp(start))
        level.batch_starts.push_back(start);
      else
        plain_starts.push_back(start);
    }
    if (level.batch_starts.empty()) return {.order = nodes};
    for (OpNode* start : plain_starts) Append(level.order, CollectForwardBranch(start));
    return level;
  }

  void AddBatchBranch(const NodeList& branch, Level& level) {
    const auto batch_op = std::ranges::find_if(branch, IsRoiRecurrentFcOrPermute0312);
    m_gathered.insert(branch.begin(), batch_op);
    level.order.insert(level.order.end(), branch.begin(), batch_op);
    level.deferred.insert(level.deferred.end(), batch_op, branch.end());
  }

  NodeList Close(Level level) {
    if (level.is_rearranged) m_gathered.insert(level.order.begin(), level.order.end());
    Append(level.order, level.deferred);
    return std::move(level.order);
  }

  // A join goes with the branch that brings its last input.
  NodeList CollectForwardBranch(OpNode* start) {
    const auto is_there = [&](const OpNode* input) {
      return m_gathered.contains(input) || IsSliceOrSplit(input);
    };
    return WalkDown({start}, [&](const OpNode* node) {
      if (IsConcatOrEltwise(node) && !std::ranges::all_of(node->m_prev_nodes, is_there))
        return false;
      return m_gathered.insert(node).second;
    });
  }

  NodeSet m_gathered;
};

// Behind the last producer, unless that is the very first node; else before the first consumer.
void PutBack(OpNode* node, NodeList& order) {
  const NodeList& producers = node->m_prev_nodes;
  const auto behind_producer =
      std::find_first_of(order.rbegin(), order.rend(), producers.begin(), producers.end()).base();
  const bool follows_producer = behind_producer - order.begin() > 1;
  order.insert(
      follows_producer ? behind_producer : std::ranges::find_first_of(order, node->m_next_nodes),
      node);
}

}  // namespace

Status RearrangeParallelFcSplitSlice(NodeList& nodes) {
  POST_TRACE_START();
  std::optional<NodeList> order = BranchGatherer().Gather(nodes);
  if (order) {
    const NodeSet gathered(order->begin(), order->end());
    for (OpNode* node : nodes)
      if (!gathered.contains(node)) PutBack(node, *order);
  }
  if (!order || order->size() != nodes.size())
    return LOG_FAILURE(kSplitRearrangeError,
                       "Error after split branches rearranged! Please set [batch_num] 1 in "
                       "configure file.\n");
  nodes = *std::move(order);
  return kOk;
}

}  // namespace tarlen
