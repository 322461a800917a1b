// Gives the memory of a node back to the free list once its last reader has been placed.
#pragma once

#include <limits>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "memory/plan/free_list.h"
#include "opgraph/op_node.h"

namespace tarlen {

inline constexpr Status kEmptyRelease{0xA0008};

class MemoryReleaser {
 public:
  MemoryReleaser(FreeList& free_list, bool trace) : m_free_list(free_list), m_trace(trace) {}

  // The batch layers of one segment hold nothing in the next. Each segment plans the buffer afresh,
  // so an old batch layer's range may hold a live map of the new one by now: giving it back there
  // would let a later map be placed over that one. `loops_repeat` tells whether the batch loops of
  // the segment run more than once, each time over the next picture.
  void BeginSegment(bool loops_repeat) {
    m_batch_layers.clear();
    m_last_reader_ids.clear();
    m_given_back.clear();
    m_loops_repeat = loops_repeat;
    m_loop_opened_after = std::numeric_limits<int32_t>::min();
    m_read_through_loop.clear();
    m_given_back_after_loop.clear();
  }

  // Runs right after `node` was placed. `extra_length` is the size of a Sort or NMS work buffer.
  Status TryMemoryRelease(OpNode& node, uint64_t extra_length = 0);

  // Runs after `node`, which takes the whole batch, was planned: the batch loop before it is over.
  Status EndBatchLoop(const OpNode& node);

 private:
  Status GiveBack(OpNode& producer, const OpNode& node, bool feeds_batch);
  std::optional<Status> GiveBackByOwnRule(OpNode& producer, const OpNode& node);
  Status GiveBackPlainMap(OpNode& producer, const OpNode& node, bool feeds_batch);
  bool IsReadThroughLoop(const OpNode& map) const;
  bool HasConsumerAfter(const OpNode& producer, const OpNode& node);
  bool CheckLayerIsLast(const OpNode& producer, const OpNode& node);
  bool SharesLiveMemory(const OpNode& producer, const OpNode& node);
  Status ReleaseExtraBuffer(const OpNode& node, uint64_t length);
  Status TryMemoryReleaseNonInstConcat(OpNode& concat, const OpNode& node);
  OpNode* ConcatLeftBehind(const OpNode& producer, const OpNode& node);
  Status ReleaseConcatLeftBehind(OpNode& concat, OpNode& producer, const OpNode& node);
  Status TryMemoryReleaseBatchLayer(OpNode& producer);
  Status TryMemoryReleaseFcLayer(const OpNode& producer, const OpNode& node);
  Status TryMemoryReleasePrevFcLayer(OpNode& producer, const OpNode& node, bool feeds_batch);
  Status TryMemoryReleaseLeft(OpNode& batch_layer, const OpNode& node);

  // Does nothing for a node that is marked as released. `at` ends the trace line.
  Status Release(OpNode& node, const std::string& at = "");
  bool IsHeld(const OpNode* node) const;
  void StopHolding(const OpNode& node);

  FreeList& m_free_list;
  bool m_trace;

  // The result of a batch layer is read throughout the batch loop behind it, so it is held until
  // that loop ends. A layer is listed once for each of its producers.
  NodeList m_batch_layers;
  bool m_has_batch_layer = false;
  std::unordered_map<const OpNode*, int32_t> m_last_reader_ids;  // the largest id that reads each
  std::unordered_set<const OpNode*> m_given_back;  // the nodes whose memory went back, all or part

  // A map that a batch loop reads for each picture in turn, although it was written before the
  // loop, lives until the loop ends: a layer placed behind its last reader would write over the
  // pictures still to be read.
  bool m_loops_repeat = false;
  bool m_loop_is_open = false;  // the node being placed runs in a batch loop
  int32_t m_loop_opened_after = std::numeric_limits<int32_t>::min();  // the last whole-batch node
  NodeList m_read_through_loop;      // whose last reader in the loop was placed
  NodeList m_given_back_after_loop;  // that a rule gave back while the loop still reads them
};

}  // namespace tarlen
