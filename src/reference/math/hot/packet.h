// One vector register of the instruction-set level being built, for the loops that the compiler
// does not vectorise by itself.
#pragma once

#include <cstddef>

namespace tarlen::TARLEN_CPU_LEVEL {

#if defined(__AVX512F__)
constexpr size_t kPacketLanes = 8;
#elif defined(__AVX__)
constexpr size_t kPacketLanes = 4;
#else
constexpr size_t kPacketLanes = 2;
#endif
using Packet [[gnu::vector_size(kPacketLanes * sizeof(double))]] = double;

// Lanes is double or Packet.
template <typename Lanes>
Lanes Load(const double* x) {
  Lanes values;
  __builtin_memcpy(&values, x, sizeof(values));
  return values;
}

template <typename Lanes>
void Store(Lanes values, double* y) {
  __builtin_memcpy(y, &values, sizeof(values));
}

// The rows a, b, c and d of a block of 4 x 4 stored as its columns, `stride` apart: the classic
// transpose, pairs within the halves of the rows, then halves across them. Lanes is a vector of
// four.
template <typename Lanes>
void StoreColumnsOfFourByFour(Lanes a, Lanes b, Lanes c, Lanes d, double* y, size_t stride) {
  const Lanes low_ab = __builtin_shufflevector(a, b, 0, 4, 2, 6);
  const Lanes high_ab = __builtin_shufflevector(a, b, 1, 5, 3, 7);
  const Lanes low_cd = __builtin_shufflevector(c, d, 0, 4, 2, 6);
  const Lanes high_cd = __builtin_shufflevector(c, d, 1, 5, 3, 7);
  Store(__builtin_shufflevector(low_ab, low_cd, 0, 1, 4, 5), y);
  Store(__builtin_shufflevector(high_ab, high_cd, 0, 1, 4, 5), y + stride);
  Store(__builtin_shufflevector(low_ab, low_cd, 2, 3, 6, 7), y + 2 * stride);
  Store(__builtin_shufflevector(high_ab, high_cd, 2, 3, 6, 7), y + 3 * stride);
}

}  // namespace tarlen::TARLEN_CPU_LEVEL
