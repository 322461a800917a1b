#include "memory/plan/free_list.h"

#include <algorithm>

namespace tarlen {
namespace {

std::optional<uint64_t> Carve(FreeList::Block& block, uint64_t bytes) {
  const uint64_t size = AlignTo256(bytes);
  if (size > block.size) return std::nullopt;
  block.start += size;
  block.size -= size;
  return block.start - size;
}

}  // namespace

std::optional<uint64_t> FreeList::TakeFirstFit(uint64_t bytes) {
  for (Block& block : m_blocks) {
    if (const auto start = Carve(block, bytes)) return start;
  }
  return std::nullopt;
}

std::optional<uint64_t> FreeList::TakeFromTail(uint64_t bytes) {
  return Carve(m_blocks.back(), bytes);
}

void FreeList::Insert(uint64_t start, uint64_t bytes) {
  const uint64_t end = start + AlignTo256(bytes);
  for (auto block = m_blocks.begin(); block != m_blocks.end() && start < end; ++block) {
    if (block->start > start)
      block = m_blocks.insert(block, {start, std::min(end, block->start) - start});
    start = std::max(start, block->End());
  }
}

void FreeList::MergeNeighbours(Merge merge) {
  const size_t kept = merge == Merge::kWithoutTail;
  for (size_t i = 0; i + 1 + kept < m_blocks.size();) {
    if (m_blocks[i].End() == m_blocks[i + 1].start) {
      m_blocks[i].size += m_blocks[i + 1].size;
      m_blocks.erase(m_blocks.begin() + i + 1);
    } else {
      ++i;
    }
  }
}

}  // namespace tarlen
