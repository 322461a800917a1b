// The batch ops cut a segment into runs, each a loop over the batch items. A run is closed when
// all that crosses its border is data with room for the whole batch.

#include <algorithm>
#include <ranges>
#include <utility>
#include <vector>

#include "optimize/post/order/batch_order.h"
#include "optimize/post/order/branches.h"
#include "optimize/post/walks.h"

namespace tarlen {
namespace {

// Here a Permute counts only behind ROI pooling.
bool IsBatchOp(const OpNode* node) {
  if (node->IsPermute0312()) return node->m_prev_nodes.front()->IsRoiPoolingOp();
  return IsRoiRecurrentFcOrPermute0312(node);
}

bool FeedsBatchData(const OpNode* node) {
  if (IsBatchOp(node)) return true;
  if (node->IsOneOf(OpType::kPreprocess) && !node->m_next_nodes.empty() &&
      node->m_next_nodes.front()->IsRoiPoolingOp())
    return false;
  return std::ranges::any_of(node->m_next_nodes, [](const OpNode* consumer) {
    return consumer->IsBatchNode() && !consumer->IsRoiPoolingOp();
  });
}

bool IsClosed(const NodeSet& run) {
  const auto may_feed_run = [&](const OpNode* node) {
    return run.contains(node) || FeedsBatchData(node);
  };
  const auto may_read_run = [&](const OpNode* node) {
    return run.contains(node) || IsBatchOp(node);
  };
  return std::ranges::all_of(run, [&](const OpNode* node) {
    return std::ranges::all_of(node->m_prev_nodes, may_feed_run) &&
           (std::ranges::all_of(node->m_next_nodes, may_read_run) || FeedsBatchData(node));
  });
}

// The run behind the last batch op is not tested.
bool CheckBatchRunsClosed(const NodeList& order) {
  NodeSet run;
  for (const OpNode* node : order) {
    if (!IsBatchOp(node))
      run.insert(node);
    else if (!IsClosed(std::exchange(run, {})))
      return false;
  }
  return true;
}

// The run, with every consumer that waits for no batch op pulled in right behind its last producer.
// Moving consumers up one by one until all is settled gives the same order, in exponential time.
NodeList PullConsumersIntoRun(const NodeList& run) {
  struct Visit {
    OpNode* node;
    size_t next_consumer = 0;
  };
  NodeList finished;
  NodeSet seen;
  std::vector<Visit> path;
  for (OpNode* root : run | std::views::reverse) {
    if (seen.insert(root).second) path.push_back({root});
    while (!path.empty()) {
      auto& [node, next_consumer] = path.back();
      if (next_consumer == node->m_next_nodes.size()) {
        finished.push_back(node);
        path.pop_back();
        continue;
      }
      OpNode* consumer = node->m_next_nodes[next_consumer++];
      if (!IsBatchOp(consumer) && std::ranges::none_of(consumer->m_prev_nodes, IsBatchOp) &&
          seen.insert(consumer).second)
        path.push_back({consumer});
    }
  }
  return {finished.rbegin(), finished.rend()};
}

void GroupRunsForward(NodeList& order) {
  for (auto start = order.begin(); start != order.end();) {
    const auto stop = std::find_if(start, order.end(), IsBatchOp);
    const OpNode* batch_op = stop == order.end() ? nullptr : *stop;
    const NodeList run = PullConsumersIntoRun({start, stop});
    const NodeSet members(run.begin(), run.end());

    std::erase_if(order, [&](const OpNode* node) { return members.contains(node); });
    start = order.insert(std::ranges::find(order, batch_op), run.begin(), run.end()) + run.size();
    if (batch_op) ++start;
  }
}

// Works back from `last` to the batch op, and moves each producer of single items that does not
// stand between the two to the front of the run.
void PullProducersIntoRun(const OpNode* batch_op, ptrdiff_t last, NodeList& order) {
  const auto position = [&](const OpNode* node) { return std::ranges::find(order, node); };
  for (const OpNode* node = order[last]; node != batch_op; node = *(position(node) - 1)) {
    for (OpNode* producer : node->m_prev_nodes) {
      const auto at = position(producer);
      if (FeedsBatchData(producer) || at == order.end()) continue;
      if (position(batch_op) < at && at < position(node)) continue;
      order.erase(at);
      order.insert(position(batch_op) + 1, producer);
    }
  }
}

// The first node of the list is never taken for a batch op, so the first run stays as it is.
void GroupRunsBackward(NodeList& order) {
  ptrdiff_t last = std::ssize(order) - 1;
  for (ptrdiff_t index = last; index > 0; --index) {
    const OpNode* node = order[index];
    if (!IsBatchOp(node)) continue;
    PullProducersIntoRun(node, last, order);
    index = std::ranges::find(order, node) - order.begin();
    last = index - 1;
  }
}

}  // namespace

void RearrangeBatchRuns(NodeList& nodes) {
  NodeList order = nodes;
  if (!CheckBatchRunsClosed(order)) GroupRunsForward(order);
  if (!CheckBatchRunsClosed(order)) GroupRunsBackward(order);
  if (CheckBatchRunsClosed(order)) nodes = std::move(order);
}

}  // namespace tarlen
