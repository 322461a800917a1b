/*
 * Runs memcpy_s and memset_s on a six-letter text and checks both the status and every byte
 * afterwards.
 */
#include "global/public_functions/bounded_memory.h"

#include <gtest/gtest.h>

#include "support/workspace.h"

namespace tarlen {
namespace {

using namespace std::string_literals;

TEST(BoundedMemory, CopiesOrClears) {
  // A refused copy can still write: count 3 into 2 bytes clears those 2, and source bytes 2 to 4
  // overlapping the destination clear all 4. With a destination size of 0 or 2^63 nothing is
  // touched.
  const struct {
    size_t dest_size, source_offset, count;
    int code;
    std::string after;
  } cases[] = {
      {3, 3, 3, 0, "defdef"},
      {3, 1, 0, 0, "abcdef"},
      {3, 0, 3, 0, "abcdef"},
      {0, 3, 0, 34, "abcdef"},
      {size_t{1} << 63, 3, 1, 34, "abcdef"},
      {2, 3, 3, 162, "\0\0cdef"s},
      {4, 2, 3, 182, "\0\0\0\0ef"s},
  };
  for (const auto& c : cases) {
    std::string text = "abcdef";
    EXPECT_EQ(memcpy_s(text.data(), c.dest_size, &text[c.source_offset], c.count), Status{c.code});
    EXPECT_EQ(text, c.after);
  }
  char byte = 'x';
  EXPECT_EQ(memcpy_s(nullptr, 1, &byte, 1), Status{22});
  EXPECT_EQ(memcpy_s(&byte, 1, nullptr, 1), Status{150});
  EXPECT_EQ(byte, 0);
}

TEST(BoundedMemory, FillsNoFurtherThanTheDestination) {
  std::string text = "abcdef";
  // The fill stops at 4 bytes though 5 were asked for, giving xxxxef; the next call turns that
  // into yyxxef.
  EXPECT_EQ(memset_s(text.data(), 4, 'x', 5), Status{162});
  EXPECT_EQ(memset_s(text.data(), 4, 'y', 2), kOk);
  EXPECT_EQ(memset_s(text.data(), 0, 'z', 0), kOk);
  EXPECT_EQ(memset_s(text.data(), 0, 'z', 1), Status{34});
  EXPECT_EQ(memset_s(nullptr, 1, 'z', 1), Status{22});
  EXPECT_EQ(text, "yyxxef");
}

}  // namespace
}  // namespace tarlen
