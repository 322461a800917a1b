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

}  // namespace tarlen::TARLEN_CPU_LEVEL
