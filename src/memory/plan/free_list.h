// The free ranges of the temporary buffer, sorted by address. The last one, the tail, is
// open-ended. Sizes are rounded up to whole units.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "global/public_functions/ceil.h"

namespace tarlen {

inline constexpr uint64_t kMemoryUnitBytes = 256;

constexpr uint64_t AlignTo256(uint64_t bytes) { return AlignUp(bytes, kMemoryUnitBytes); }

class FreeList {
 public:
  struct Block {
    uint64_t start, size;
    uint64_t End() const { return start + size; }
  };

  // Memory that joins the tail can later hold a whole batch, which a range that a layer of the same
  // batch loop rewrites for every picture must not. So most releases leave the tail alone.
  enum class Merge { kWithoutTail, kWithTail };

  const std::vector<Block>& Blocks() const { return m_blocks; }
  const Block& Tail() const { return m_blocks.back(); }
  bool TailHolds(uint64_t bytes) const { return AlignTo256(bytes) <= Tail().size; }

  // Each gives the address of `bytes` that are no longer free, or nothing when they do not fit.
  std::optional<uint64_t> TakeFirstFit(uint64_t bytes);
  std::optional<uint64_t> TakeFromTail(uint64_t bytes);

  // Leaves out what is free already, as two views may give back the same memory. Never merges.
  void Insert(uint64_t start, uint64_t bytes);
  void MergeNeighbours(Merge merge);

 private:
  std::vector<Block> m_blocks = {{0, UINT32_MAX}};
};

}  // namespace tarlen
