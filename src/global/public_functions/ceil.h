// Rounding to a multiple. All four functions wrap in unsigned 32-bit arithmetic, and log an error
// and give 0x7FFFFFFF for a divisor of 0. Generated instructions depend on both.
#pragma once

#include <cstdint>

namespace tarlen {

int32_t CeilDiv(int32_t x, uint32_t y);
int32_t CeilAlign(int32_t x, uint32_t y);
int32_t FloorAlign(uint32_t x, uint32_t y);

// The size of the last block when x is cut into blocks of y: y when nothing is left over.
int32_t GetLastBlock(uint32_t x, uint32_t y);

// Sizes in 64 bits, so that one too large for a buffer is refused instead of wrapping. The group or
// alignment is never 0.
constexpr uint64_t CountGroups(uint64_t count, uint64_t group) {
  return (count + group - 1) / group;
}
constexpr uint64_t AlignUp(uint64_t count, uint64_t alignment) {
  return CountGroups(count, alignment) * alignment;
}

}  // namespace tarlen
