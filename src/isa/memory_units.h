// The units in which the accelerator moves memory: a store counts its width in 32-bit words, and
// DDR reads and the GPR RAM go by lines of four words.
#pragma once

#include <cstdint>

namespace tarlen {

inline constexpr uint32_t kWordBytes = 4;
inline constexpr uint32_t kLineBytes = 16;
inline constexpr uint32_t kLineWords = kLineBytes / kWordBytes;

}  // namespace tarlen
