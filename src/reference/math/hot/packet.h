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

}  // namespace tarlen::TARLEN_CPU_LEVEL
