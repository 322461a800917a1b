// The units in which the accelerator moves memory: DDR reads, the GPR RAM and stores all count in
// 32-bit words and 16-byte lines.
#pragma once

#include <cstdint>

namespace tarlen {

inline constexpr uint32_t kWordBytes = 4;
inline constexpr uint32_t kLineBytes = 16;
inline constexpr uint32_t kLineWords = kLineBytes / kWordBytes;

}  // namespace tarlen
