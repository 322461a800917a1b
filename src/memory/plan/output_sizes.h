// How many bytes of the temporary buffer the outputs of a node take.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "opgraph/op_node.h"

namespace tarlen {

inline constexpr Status kOutOfTempBuffer{0xA0007};

struct SizeRules {
  uint64_t stride = kDefaultInternalStride;
  uint64_t batch_num = 1;
  uint64_t recurrent_tmax = 1;
  uint64_t roi_count = 0;
  QarnNetType net_type = QarnNetType::kPlain;
  bool all_in_batch = false;  // the simulator keeps the whole batch in every layer

  // The pictures that every map holds, and that one read by `consumer` holds.
  uint64_t Pictures() const { return all_in_batch ? batch_num : 1; }
  uint64_t PicturesFor(const OpNode& consumer) const {
    return consumer.IsBatchNode() ? batch_num : Pictures();
  }
};

struct MemoryRequest {
  uint64_t bytes = 0;
  std::optional<uint64_t> work_offset;  // where the node's work buffer starts within `bytes`

  // A map that gathers a batch must not land in a hole that an earlier layer of its loop rewrites
  // for the next picture.
  bool from_tail = false;

  // The tail must have room for this many bytes, or the request fails with this message.
  uint64_t tail_bytes = 0;
  const char* tail_message = "";
};

// One picture of a node without a rule of its own.
Status AllocMemoryDefault(const OpNode& node, const SizeRules& rules, uint64_t& bytes);

// Those bytes for as many pictures or time steps as the node's consumers read at once.
MemoryRequest ForConsumers(const OpNode& node, uint64_t bytes, const SizeRules& rules);

// The request of an inner product, Normalize, ROI pooling, MatMul or DecBbox; nothing for others.
std::optional<MemoryRequest> AllocMemoryProcessPartial(const OpNode& node, const SizeRules& rules);

// One entry for each top of a Slice, along any axis.
std::vector<uint64_t> SliceSizes(const OpNode& slice, const SizeRules& rules);
// One entry for each top.
std::vector<MemoryRequest> RecurrentRequests(const OpNode& node, const SizeRules& rules);

// The work buffer of a Sort or NMS node.
uint64_t DetectionWorkBytes(const OpNode& node);

}  // namespace tarlen
