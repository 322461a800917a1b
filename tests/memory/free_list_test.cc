#include "memory/plan/free_list.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tarlen {
namespace {

// The free blocks as "[start, end)" pairs, the tail by its start alone.
std::string Shown(const FreeList& list) {
  std::string text;
  const std::vector<FreeList::Block>& blocks = list.Blocks();
  for (size_t i = 0; i + 1 < blocks.size(); ++i)
    text += "[" + std::to_string(blocks[i].start) + ", " + std::to_string(blocks[i].End()) + ") ";
  return text + "tail " + std::to_string(blocks.back().start);
}

// Merging folds each block into the one before it wherever the two meet, testing the grown block
// again, and without the tail stops before the tail, so the block before it never joins it.
TEST(FreeList, MergesEveryRunOfBlocksThatMeet) {
  const struct {
    std::vector<uint64_t> freed;  // units of 256 bytes, out of the first eight taken
    FreeList::Merge merge;
    std::string expected;
  } cases[] = {
      {{0, 1, 2, 3, 4, 5, 6, 7}, FreeList::Merge::kWithTail, "tail 0"},
      {{0, 1, 2, 3, 4, 5, 6, 7}, FreeList::Merge::kWithoutTail, "[0, 2048) tail 2048"},
      {{0, 1, 2, 5, 6, 7}, FreeList::Merge::kWithTail, "[0, 768) tail 1280"},
      {{0, 1, 2, 5, 6, 7}, FreeList::Merge::kWithoutTail, "[0, 768) [1280, 2048) tail 2048"},
      {{1, 3, 5, 6},
       FreeList::Merge::kWithoutTail,
       "[256, 512) [768, 1024) [1280, 1792) tail 2048"},
      {{6, 7}, FreeList::Merge::kWithoutTail, "[1536, 2048) tail 2048"},
      {{7}, FreeList::Merge::kWithTail, "tail 1792"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.freed));
    FreeList list;
    for (int i = 0; i < 8; ++i) ASSERT_EQ(list.TakeFirstFit(200), uint64_t{256} * i);
    for (const uint64_t unit : c.freed) list.Insert(unit * 256, 256);
    list.MergeNeighbours(c.merge);
    EXPECT_EQ(Shown(list), c.expected);
  }
}

}  // namespace
}  // namespace tarlen
