// Arithmetic on the axes of a blob.
#pragma once

#include <algorithm>
#include <cstdint>

#include "opgraph/blob.h"

namespace tarlen {

inline constexpr int32_t kChannelAxis = 1;
inline constexpr int32_t kHeightAxis = 2;
inline constexpr int32_t kWidthAxis = 3;

// An axis that may count from the end, counted from the front.
inline int32_t CanonicalAxis(int32_t axis, const Blob& blob) {
  return axis < 0 ? axis + blob.Rank() : axis;
}

// The product of the dimensions from `begin` up to, but without, `end`.
inline int64_t DimProduct(const Blob& blob, int32_t begin, int32_t end) {
  int64_t product = 1;
  for (int32_t axis = std::max(begin, 0); axis < std::min(end, blob.Rank()); ++axis)
    product *= blob.Dim(axis);
  return product;
}

}  // namespace tarlen
