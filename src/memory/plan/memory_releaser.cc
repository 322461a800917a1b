#include "memory/plan/memory_releaser.h"

#include <algorithm>
#include <cinttypes>
#include <limits>
#include <optional>
#include <unordered_set>
#include <utility>

#include "global/log.h"
#include "memory/plan/node_kinds.h"

namespace tarlen {
namespace {

using enum FreeList::Merge;

NodeList CollectReleaseCandidates(const OpNode& node) {
  NodeList candidates = node.m_prev_nodes;
  if (!IsPassThrough(node)) return candidates;
  for (const OpNode* producer : node.m_prev_nodes)
    candidates.insert(candidates.end(), producer->m_prev_nodes.begin(),
                      producer->m_prev_nodes.end());
  return candidates;
}

// The first path from `from` to a producer of `target`, depth first; `from` alone when none exists.
std::vector<const OpNode*> FindPath(const OpNode& from, const OpNode& target) {
  std::vector<const OpNode*> path = {&from};
  std::vector<size_t> next_consumer = {0};
  std::unordered_set<const OpNode*> visited = {&from};
  while (!path.empty()) {
    if (next_consumer.back() == path.back()->m_next_nodes.size()) {
      path.pop_back();
      next_consumer.pop_back();
      continue;
    }
    const OpNode* consumer = path.back()->m_next_nodes[next_consumer.back()++];
    if (consumer == &target) return path;
    if (consumer->m_id < target.m_id && visited.insert(consumer).second) {
      path.push_back(consumer);
      next_consumer.push_back(0);
    }
  }
  return {&from};
}

bool IsOnlyReported(const OpNode& node) {
  return node.m_next_nodes.size() == 1 && node.m_next_nodes[0]->GetOpType() == OpType::kReportop;
}

bool IsConcatMember(const OpNode& node) {
  return std::ranges::any_of(node.m_next_nodes,
                             [](const OpNode* consumer) { return IsNonInstConcat(*consumer); });
}

uint64_t AddressOf(const OpNode& node) {
  return node.m_output_addrs.empty() ? 0 : node.m_output_addrs.front();
}

// The node whose memory a view shows.
const OpNode& MemoryOwner(const OpNode& node) {
  const OpNode* owner = &node;
  while (IsView(*owner) && !owner->m_prev_nodes.empty()) owner = owner->m_prev_nodes.front();
  return *owner;
}

// Where the memory that `owner` was given ends. The length of a channel concat rounds each picture
// up, but its buffer was carved for the whole batch at once, and ends where its last member ends.
uint64_t EndOfMemory(const OpNode& owner) {
  if (IsNonInstConcat(owner) && !owner.m_prev_nodes.empty() &&
      !owner.m_prev_nodes.back()->m_output_addrs.empty())
    return EndOfMemory(*owner.m_prev_nodes.back());
  const uint64_t length = owner.m_output_mem_size;
  return AddressOf(owner) + (IsConcatMember(owner) ? length : AlignTo256(length));
}

// Whether a layer after `id` that runs in a batch loop reads the map, looking through the nodes
// that pass it on.
bool IsReadInLoopAfter(const OpNode& map, int32_t id) {
  return std::ranges::any_of(map.m_next_nodes, [id](const OpNode* reader) {
    if (IsPassThrough(*reader)) return IsReadInLoopAfter(*reader, id);
    return reader->m_id > id && !reader->TakesWholeBatch();
  });
}

void AddOnce(NodeList& list, OpNode& node) {
  if (std::ranges::find(list, &node) == list.end()) list.push_back(&node);
}

std::string AtNode(const OpNode& node) { return " at node[" + node.GetName() + "]"; }

Status CheckLength(uint64_t length) {
  return length > 0 ? kOk : LOG_FAILURE(kEmptyRelease, "free size with 0 is not allowed.\n");
}

}  // namespace

// The graph stays as it is while a segment is planned, so each producer's last reader is looked for
// once: a map read by many layers would otherwise cost the square of their count.
bool MemoryReleaser::HasConsumerAfter(const OpNode& producer, const OpNode& node) {
  const auto [entry, is_new] =
      m_last_reader_ids.try_emplace(&producer, std::numeric_limits<int32_t>::min());
  if (is_new) {
    for (const OpNode* consumer : producer.m_next_nodes)
      entry->second = std::max(entry->second, consumer->m_id);
  }
  return entry->second > node.m_id;
}

// Whether no node after `node` reads `producer`, directly or through pass-through nodes.
bool MemoryReleaser::CheckLayerIsLast(const OpNode& producer, const OpNode& node) {
  std::vector<const OpNode*> open = {&producer};
  std::unordered_set<const OpNode*> seen;
  while (!open.empty()) {
    const OpNode& current = *open.back();
    open.pop_back();
    if (HasConsumerAfter(current, node)) return false;
    for (const OpNode* consumer : current.m_next_nodes) {
      if (IsPassThrough(*consumer) && seen.insert(consumer).second) open.push_back(consumer);
    }
  }
  return true;
}

// Whether the memory that a view looks into is read again after `node`, through any of the views
// between them or by the source's own readers, however many consumers each one has.
bool MemoryReleaser::SharesLiveMemory(const OpNode& producer, const OpNode& node) {
  for (const OpNode* view = &producer; IsView(*view) && !view->m_prev_nodes.empty();) {
    view = view->m_prev_nodes.front();
    if (!CheckLayerIsLast(*view, node)) return true;
  }
  return false;
}

Status MemoryReleaser::TryMemoryRelease(OpNode& node, uint64_t extra_length) {
  m_loop_is_open = !node.TakesWholeBatch();
  const bool feeds_batch = !node.m_next_nodes.empty() && IsFcBatchLayer(*node.m_next_nodes.back());
  for (OpNode* producer : CollectReleaseCandidates(node)) {
    if (IsBatchLayer(node)) {
      m_has_batch_layer = true;
      m_batch_layers.push_back(&node);
    }
    if (!CheckLayerIsLast(*producer, node)) continue;
    RETURN_IF_FAILED(ReleaseExtraBuffer(node, extra_length));

    if (!node.IsDetectionOp() && IsReadThroughLoop(*producer)) {
      AddOnce(m_read_through_loop, *producer);
    } else if (const std::optional<Status> given = GiveBackByOwnRule(*producer, node)) {
      RETURN_IF_FAILED(*given);
    } else if (node.IsDetectionOp()) {
      break;  // they work in place, or read their input again in the next pass of the box loop
    } else {
      RETURN_IF_FAILED(GiveBackPlainMap(*producer, node, feeds_batch));
    }
  }
  return kOk;
}

// `node` is the last reader of `producer`.
Status MemoryReleaser::GiveBack(OpNode& producer, const OpNode& node, bool feeds_batch) {
  if (const std::optional<Status> given = GiveBackByOwnRule(producer, node)) return *given;
  return GiveBackPlainMap(producer, node, feeds_batch);
}

// Views, concat buffers and the producers of batch layers go back by rules of their own; nothing
// where none of those rules decides.
std::optional<Status> MemoryReleaser::GiveBackByOwnRule(OpNode& producer, const OpNode& node) {
  if (SharesLiveMemory(producer, node)) {
    producer.m_mem_released = true;  // the memory goes back with its source
    return kOk;
  }
  if (IsNonInstConcat(producer)) return TryMemoryReleaseNonInstConcat(producer, node);
  if (OpNode* concat = ConcatLeftBehind(producer, node))
    return ReleaseConcatLeftBehind(*concat, producer, node);
  if (IsBatchLayer(node)) return TryMemoryReleaseBatchLayer(producer);
  return std::nullopt;
}

Status MemoryReleaser::GiveBackPlainMap(OpNode& producer, const OpNode& node, bool feeds_batch) {
  if (feeds_batch) RETURN_IF_FAILED(TryMemoryReleaseFcLayer(producer, node));
  return TryMemoryReleasePrevFcLayer(producer, node, feeds_batch);
}

// A layer of the open batch loop reads the memory for each picture in turn, and the memory was
// written before the loop began, whoever wrote it: the later passes still read their pictures'
// parts, so nothing of this pass may be placed on it.
bool MemoryReleaser::IsReadThroughLoop(const OpNode& map) const {
  if (!m_loops_repeat || !m_loop_is_open) return false;
  const OpNode& owner = MemoryOwner(map);
  int32_t written = owner.m_id;
  if (IsNonInstConcat(owner)) {
    for (const OpNode* member : owner.m_prev_nodes) written = std::min(written, member->m_id);
  }
  return written <= m_loop_opened_after && IsReadInLoopAfter(owner, m_loop_opened_after);
}

Status MemoryReleaser::EndBatchLoop(const OpNode& node) {
  m_loop_is_open = false;
  for (OpNode* map : std::exchange(m_read_through_loop, {}))
    RETURN_IF_FAILED(GiveBack(*map, node, false));
  for (OpNode* map : std::exchange(m_given_back_after_loop, {}))
    RETURN_IF_FAILED(TryMemoryReleaseBatchLayer(*map));
  m_loop_opened_after = node.m_id;
  return kOk;
}

Status MemoryReleaser::ReleaseExtraBuffer(const OpNode& node, uint64_t length) {
  if (!node.IsOneOf(OpType::kSort, OpType::kNMS) || node.m_mem_released || IsOnlyReported(node))
    return kOk;
  LOG_TRACE(m_trace, "net2mem: release node %s addr: 0x%x length: 0x%" PRIx64 "\n",
            node.GetName().c_str(), node.m_extra_buffer_addr, length);
  RETURN_IF_FAILED(CheckLength(length));
  m_free_list.Insert(node.m_extra_buffer_addr, length);
  m_free_list.MergeNeighbours(kWithTail);
  return kOk;
}

// The buffer goes back as a whole, so not while a later layer reads one of its members: that
// layer could be placed on the member it reads. The buffer then goes back with the member's last
// reader.
Status MemoryReleaser::TryMemoryReleaseNonInstConcat(OpNode& concat, const OpNode& node) {
  bool member_is_live = false;
  for (OpNode* const& member : concat.m_prev_nodes) {
    if (!CheckLayerIsLast(*member, node)) {
      member_is_live = true;
    } else if (!member->m_mem_released) {
      LOG_TRACE(m_trace, "net2mem: pre-release node %s addr: 0x%" PRIx64 " length: 0x%x\n",
                member->GetName().c_str(), AddressOf(*member), member->m_output_mem_size);
      member->m_mem_released = true;
      if (&member == &concat.m_prev_nodes.back() && !member_is_live)
        RETURN_IF_FAILED(Release(concat));
    }
  }
  m_free_list.MergeNeighbours(kWithoutTail);
  return kOk;
}

// The channel concat whose buffer holds the memory of `producer`, when its own release was put off
// because a member was still read, no part of the buffer has gone back yet, and none is read after
// `node`. A member gives back only its whole units, so the buffer would otherwise never go back
// whole. Where some part has gone back already, the rest stays taken: a map may lie there now.
OpNode* MemoryReleaser::ConcatLeftBehind(const OpNode& producer, const OpNode& node) {
  const OpNode& owner = MemoryOwner(producer);
  const auto concat = std::ranges::find_if(
      owner.m_next_nodes, [](const OpNode* consumer) { return IsNonInstConcat(*consumer); });
  if (concat == owner.m_next_nodes.end() || IsConcatMember(**concat) ||
      m_given_back.contains(*concat) || !CheckLayerIsLast(**concat, node))
    return nullptr;
  const auto is_left = [&](const OpNode* member) {
    return !m_given_back.contains(member) && CheckLayerIsLast(*member, node);
  };
  return std::ranges::all_of((*concat)->m_prev_nodes, is_left) ? *concat : nullptr;
}

Status MemoryReleaser::ReleaseConcatLeftBehind(OpNode& concat, OpNode& producer,
                                               const OpNode& node) {
  producer.m_mem_released = true;  // the memory goes back with the buffer
  for (OpNode* member : concat.m_prev_nodes) member->m_mem_released = true;
  RETURN_IF_FAILED(Release(concat, AtNode(node)));
  m_free_list.MergeNeighbours(kWithoutTail);
  return kOk;
}

Status MemoryReleaser::TryMemoryReleaseBatchLayer(OpNode& producer) {
  if (producer.m_mem_released) return kOk;
  RETURN_IF_FAILED(
      Release(producer, std::string(" [") + __func__ + ":" + std::to_string(__LINE__) + "]"));
  m_free_list.MergeNeighbours(kWithTail);
  StopHolding(producer);
  return kOk;
}

// `node` ends a batch loop, so the batch layers whose results led up to it are done with, unless
// a later layer still reads one, also through a view that is not on the way to `node`.
Status MemoryReleaser::TryMemoryReleaseFcLayer(const OpNode& producer, const OpNode& node) {
  const auto is_read_later = [&](const OpNode* step) { return HasConsumerAfter(*step, node); };
  for (auto held = m_batch_layers.begin(); held != m_batch_layers.end();) {
    if (*held == &producer || !CheckLayerIsLast(**held, node) ||
        std::ranges::any_of(FindPath(**held, node), is_read_later)) {
      ++held;
      continue;
    }
    RETURN_IF_FAILED(Release(**held, AtNode(node)));
    held = m_batch_layers.erase(held);
  }
  m_free_list.MergeNeighbours(kWithoutTail);
  if (IsHeld(&producer)) m_has_batch_layer = false;
  return kOk;
}

Status MemoryReleaser::TryMemoryReleasePrevFcLayer(OpNode& producer, const OpNode& node,
                                                   bool feeds_batch) {
  const bool joins_into_batch = feeds_batch && node.IsOneOf(OpType::kEltwise, OpType::kConcat);
  if (m_has_batch_layer && IsHeld(&producer)) {
    const auto is_held = [&](const OpNode* input) { return IsHeld(input); };
    if (!joins_into_batch || !std::ranges::all_of(node.m_prev_nodes, is_held)) return kOk;
    for (OpNode* input : node.m_prev_nodes) RETURN_IF_FAILED(TryMemoryReleaseLeft(*input, node));
  } else {
    RETURN_IF_FAILED(Release(producer, AtNode(node)));
    StopHolding(producer);
    for (OpNode* input : node.m_prev_nodes) {
      if (m_has_batch_layer && joins_into_batch && input != &producer && IsFcBatchLayer(*input))
        RETURN_IF_FAILED(TryMemoryReleaseLeft(*input, node));
    }
  }
  m_free_list.MergeNeighbours(kWithoutTail);
  return kOk;
}

// The join of a batch layer with other maps need not be its last reader.
Status MemoryReleaser::TryMemoryReleaseLeft(OpNode& batch_layer, const OpNode& node) {
  if (!CheckLayerIsLast(batch_layer, node)) return kOk;
  RETURN_IF_FAILED(Release(batch_layer));
  StopHolding(batch_layer);
  return kOk;
}

Status MemoryReleaser::Release(OpNode& node, const std::string& at) {
  if (node.m_mem_released) return kOk;
  if (IsReadThroughLoop(node)) {
    AddOnce(m_given_back_after_loop, node);  // whichever rule gives it back
    return kOk;
  }
  uint64_t start = AddressOf(node);
  uint64_t end = start + node.m_output_mem_size;
  LOG_TRACE(m_trace, "net2mem: release node %s addr: 0x%" PRIx64 " length: 0x%x%s\n",
            node.GetName().c_str(), start, node.m_output_mem_size, at.c_str());
  RETURN_IF_FAILED(CheckLength(node.m_output_mem_size));
  node.m_mem_released = true;

  // A view gives back the memory of its source, and none beyond the source's end. The members of a
  // concat buffer lie back to back, so one alone, or a view of one, has only its whole units to
  // give: a length rounded up from a start inside a unit would reach into the next node's memory.
  const OpNode& owner = MemoryOwner(node);
  m_given_back.insert(&owner);
  end = std::min(end, EndOfMemory(owner));
  if (&owner != &node || IsConcatMember(owner)) {
    start = AlignTo256(start);
    end -= end % kMemoryUnitBytes;
  }
  if (start < end) m_free_list.Insert(start, end - start);
  return kOk;
}

bool MemoryReleaser::IsHeld(const OpNode* node) const {
  return std::ranges::find(m_batch_layers, node) != m_batch_layers.end();
}

void MemoryReleaser::StopHolding(const OpNode& node) {
  if (IsHeld(&node)) m_batch_layers.erase(std::ranges::find(m_batch_layers, &node));
}

}  // namespace tarlen
