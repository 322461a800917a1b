// The order of a dictionary: byte values by how often a block holds them, most frequent first.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace tarlen {

using ByteCounts = std::array<uint32_t, 256>;

// Sorts `values` so that a value with a larger count comes first. The sort is not stable, and the
// order it leaves among equal counts is part of every stream that carries a dictionary, so it is
// given here step by step: an introsort with the median of three, which no library's sort may
// decide for us. Values of equal count that a block does not hold at all still reach the stream.
void SortByCount(std::span<uint8_t> values, const ByteCounts& counts);

}  // namespace tarlen
