#include "global/public_functions/crc32.h"

#include <array>

namespace tarlen {
namespace {

constexpr uint32_t kReversedPolynomial = 0xEDB88320;

// A model file can hold hundreds of megabytes of weights, so the register takes eight bytes a step.
constexpr size_t kStepBytes = 8;

// kTables[n][b] is what byte b followed by n zero bytes leaves in an empty register.
constexpr auto kTables = [] {
  std::array<std::array<uint32_t, 256>, kStepBytes> tables{};
  for (uint32_t byte = 0; byte < 256; ++byte) {
    uint32_t crc = byte;
    for (auto& table : tables) {
      for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (crc & 1 ? kReversedPolynomial : 0);
      table[byte] = crc;
    }
  }
  return tables;
}();

}  // namespace

uint32_t CalcCrc32(std::span<const uint8_t> data, uint32_t state) {
  for (; data.size() >= kStepBytes; data = data.subspan(kStepBytes)) {
    const uint64_t before = state;
    state = 0;
#pragma GCC unroll 8
    for (size_t i = 0; i < kStepBytes; ++i)
      state ^= kTables[kStepBytes - 1 - i][((before >> (8 * i)) ^ data[i]) & 0xFF];
  }
  for (const uint8_t byte : data) state = (state >> 8) ^ kTables[0][(state ^ byte) & 0xFF];
  return ~state;
}

uint32_t Crc32(std::span<const uint8_t> data) { return CalcCrc32(data, 0xFFFFFFFF); }

}  // namespace tarlen
