// Copying and filling with a check against the size of the destination. The names and the order of
// the arguments are those of C11's Annex K; the codes and what a failure clears are our own.
#pragma once

#include <cstddef>

#include "global/status.h"

namespace tarlen {

// After these two, nothing has been written.
inline constexpr Status kNullDestination{22};
inline constexpr Status kBadDestinationSize{34};  // 0, or with its top bit set

// After these, the whole destination holds zeros, or the value that it was to be filled with.
inline constexpr Status kNullSource{150};
inline constexpr Status kCountTooLarge{162};
inline constexpr Status kOverlappingRanges{182};

// Refuses a destination size of 0 even when there is nothing to copy.
// NOLINTBEGIN(readability-identifier-naming)
Status memcpy_s(void* dest, size_t dest_size, const void* source, size_t count);
Status memset_s(void* dest, size_t dest_size, int value, size_t count);
// NOLINTEND(readability-identifier-naming)

}  // namespace tarlen
