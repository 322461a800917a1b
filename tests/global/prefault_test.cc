#include "global/public_functions/prefault.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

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

#if defined(__linux__) && defined(MADV_POPULATE_WRITE)
// Pages of a fresh mapping, present or not, as the kernel tells them.
std::vector<bool> Present(uint8_t* pages, size_t count, size_t page) {
  std::vector<unsigned char> flags(count);
  EXPECT_EQ(mincore(pages, count * page, flags.data()), 0);
  std::vector<bool> present(count);
  for (size_t i = 0; i < count; ++i) present[i] = flags[i] & 1;
  return present;
}

// The pages wholly inside a large range come in, and not the partial ones at its ends, which may
// belong to something else; a small range is left to fault in. The range starts two bytes into a
// page, so that a bound rounded to anything but a whole page is refused and shows. Where the kernel
// does not take such a call, every page is left to fault in.
TEST(Prefault, TakesTheWholePagesOfALargeRangeOnly) {
  const size_t page = sysconf(_SC_PAGESIZE), count = (size_t{1} << 20) / page;
  const size_t small_count = (size_t{64} << 10) / page, bytes = (count + small_count) * page;
  void* probe = mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(probe, MAP_FAILED);
  const bool can_ask = madvise(probe, page, MADV_POPULATE_WRITE) == 0;
  munmap(probe, page);

  void* mapped = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mapped, MAP_FAILED);
  uint8_t* pages = static_cast<uint8_t*>(mapped);
  madvise(pages, bytes, MADV_NOHUGEPAGE);  // a huge page would bring in its neighbours
  PrefaultForWriting(pages + 2, count * page - 3);
  PrefaultForWriting(pages + count * page, small_count * page);
  std::vector<bool> expected(count + small_count, false);
  for (size_t i = 1; can_ask && i + 1 < count; ++i) expected[i] = true;
  EXPECT_EQ(Present(pages, count + small_count, page), expected);
  munmap(mapped, bytes);
}
#endif

}  // namespace
}  // namespace tarlen
