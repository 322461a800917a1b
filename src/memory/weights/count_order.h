// The order of a dictionary: byte values by how often a block holds them, most frequent first.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace tarlen {

using ByteCounts = std::array<uint32_t, 256>;

// How often `value` occurs in `bytes`.
size_t CountOf(std::span<const uint8_t> bytes, uint8_t value);

// Sorts `values` so that a value with a larger count comes first. The sort is not stable, and the
// order it leaves among equal counts is part of every stream that carries a dictionary, also among
// values that the block does not hold. So it is written out here, an introsort with the median of
// three, and does not depend on the standard library that the compiler brings.
void SortByCount(std::span<uint8_t> values, const ByteCounts& counts);

// Leaves the first `front` values as SortByCount does, and the others behind them in any order.
void SortFrontByCount(std::span<uint8_t> values, const ByteCounts& counts, size_t front);

}  // namespace tarlen
