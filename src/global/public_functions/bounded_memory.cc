#include "global/public_functions/bounded_memory.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace tarlen {
namespace {

Status CheckDestination(const void* dest, size_t dest_size) {
  if (dest_size == 0 || dest_size > PTRDIFF_MAX) return kBadDestinationSize;
  return dest ? kOk : kNullDestination;
}

bool Overlap(const void* first, const void* second, size_t count) {
  const auto [low, high] =
      std::minmax({reinterpret_cast<uintptr_t>(first), reinterpret_cast<uintptr_t>(second)});
  return high - low < count;
}

}  // namespace

Status memcpy_s(void* dest, size_t dest_size, const void* source, size_t count) {
  if (const Status status = CheckDestination(dest, dest_size); status != kOk) return status;
  const auto clear = [&](Status failure) {
    std::memset(dest, 0, dest_size);
    return failure;
  };
  if (!source) return clear(kNullSource);
  if (count > dest_size) return clear(kCountTooLarge);
  if (dest == source) return kOk;
  if (Overlap(dest, source, count)) return clear(kOverlappingRanges);
  std::memcpy(dest, source, count);
  return kOk;
}

Status memset_s(void* dest, size_t dest_size, int value, size_t count) {
  if (dest && dest_size == 0 && count == 0) return kOk;
  if (const Status status = CheckDestination(dest, dest_size); status != kOk) return status;
  std::memset(dest, value, std::min(count, dest_size));
  return count > dest_size ? kCountTooLarge : kOk;
}

}  // namespace tarlen
