#include "global/public_functions/prefault.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace tarlen {
namespace {

// Whatever the pages hold, inside the range or beside it at either end, stays as it was: over
// ranges that start and end inside a page, that are whole pages, and that are too small to ask.
TEST(Prefault, LeavesEveryByteAsItWas) {
  constexpr size_t kBytes = size_t{3} << 20;
  std::vector<uint8_t> buffer(kBytes);
  for (size_t i = 0; i < kBytes; ++i) buffer[i] = static_cast<uint8_t>(i * 7 + i / 4096);
  const std::vector<uint8_t> before = buffer;
  const size_t ranges[][2] = {
      {0, kBytes}, {1, kBytes - 2}, {4095, 300'001}, {8192, 1 << 20}, {5, 40}};
  for (const auto [start, bytes] : ranges) {
    PrefaultForWriting(buffer.data() + start, bytes);
    ASSERT_EQ(buffer, before) << start << " + " << bytes;
  }
}

}  // namespace
}  // namespace tarlen
