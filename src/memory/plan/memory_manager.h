// Plans the accelerator's temporary buffer, one segment at a time: gives every node the addresses
// of its inputs and outputs. The segments run one after another and share the buffer.
#pragma once

#include <cstdint>
#include <unordered_set>

#include "memory/plan/free_list.h"
#include "memory/plan/memory_releaser.h"
#include "memory/plan/output_sizes.h"

namespace tarlen {

inline constexpr Status kEmptySegment{0xA0004};
inline constexpr Status kBatchLayerBehindChannelConcat{0xA0009};
inline constexpr Status kRecurrentTopUnread{0xA000A};
inline constexpr Status kUnevenSlice{0xA000B};
inline constexpr Status kSlicePointCount{0xA000C};
inline constexpr Status kVectorChannelConcat{0xA000D};
inline constexpr Status kResultUnread{0xA000E};

class MemoryManager {
 public:
  // Takes from the configuration the stride, the batch, ROI and step counts, and the road.
  explicit MemoryManager(const CompileConfig& config);

  // `nodes` stand in execution order.
  Status StartMemoryManager(const NodeList& nodes, QarnNetType net_type);

  // The largest need of the segments planned so far.
  uint32_t GetTempBufSize() const { return m_temp_buf_size; }

 private:
  Status MemoryManagerCore(const NodeList& nodes);
  Status MemoryManagerPostprocess(const NodeList& nodes);
  Status PlanNode(OpNode& node);
  Status PlanOrdinary(OpNode& node);
  Status Place(OpNode& node, const MemoryRequest& request);

  Status AllocMemoryChannelSlice(OpNode& slice);
  Status AssignMemorySlice(OpNode& slice);
  Status AllocMemoryRecurrent(OpNode& node);
  Status AllocMemoryInPlace(OpNode& node);
  Status AllocMemoryDetection(OpNode& node);

  Status AssignMemoryConcat(OpNode& member, OpNode& concat);
  Status LayOutConcatBuffer(OpNode& first_member, OpNode& concat);
  Status AllocMemoryChannelConcat(OpNode& concat);

  Status Allocate(const OpNode& node, const MemoryRequest& request, uint64_t& address);
  void TraceAlloc(const OpNode& node, const std::string& what, uint64_t address,
                  uint64_t length) const;

  bool m_trace = IsTracing(DebugModule::kMemoryManager);
  SizeRules m_rules;  // the batch number carries over from one segment to the next
  FreeList m_free_list;
  MemoryReleaser m_releaser{m_free_list, m_trace};
  std::unordered_set<const OpNode*> m_laid_out_concats;
  uint64_t m_temp_buf_size = 0;
  uint64_t m_request_size = 0;  // of the latest node
  uint64_t m_work_offset = 0;   // of the latest node that has a work buffer
};

}  // namespace tarlen
