#include "global/public_functions/crc32.h"

#include <array>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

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

// The register itself, not complemented.
uint32_t RunTables(std::span<const uint8_t> data, uint32_t state) {
  for (; data.size() >= kStepBytes; data = data.subspan(kStepBytes)) {
    const uint64_t before = state;
    state = 0;
#pragma GCC unroll 8
    for (size_t i = 0; i < kStepBytes; ++i)
      state ^= kTables[kStepBytes - 1 - i][((before >> (8 * i)) ^ data[i]) & 0xFF];
  }
  for (const uint8_t byte : data) state = (state >> 8) ^ kTables[0][(state ^ byte) & 0xFF];
  return state;
}

#if defined(__x86_64__)

// With a carry-less multiply the bytes go by folding: a block of 16 bytes, as a polynomial A, is
// replaced by a remainder congruent to A x^D modulo the polynomial and added to the block D bits
// further on, which leaves the register at the end as it was. The register's state goes into the
// first four bytes, and the last 16 bytes and the rest go through the tables from an empty
// register. Four blocks in flight hide the multiply's latency.
//
// In the register of 128 bits, bit k holds the coefficient of x^(127 - k) of a block, as the bytes
// come (the first bit of the stream is the highest power). Its low half H and high half L stand
// for A = H x^64 + L; with 64-bit constants of which bit j holds the coefficient of x^(63 - j), the
// multiply gives the product times x, so the fold by D bits takes x^(D + 63) and x^(D - 1), each
// modulo the polynomial, for H and L.
constexpr size_t kBlockBytes = 16, kLanes = 4;
constexpr size_t kFoldMinBytes = 256;  // below, the tables are as fast

// x^n modulo the polynomial, bit j holding the coefficient of x^(31 - j), moved to the top half.
constexpr uint64_t PowerOfX(uint32_t n) {
  uint32_t remainder = 0x80000000;  // x^0
  for (uint32_t i = 0; i < n; ++i)
    remainder = (remainder >> 1) ^ (remainder & 1 ? kReversedPolynomial : 0);
  return uint64_t{remainder} << 32;
}

struct FoldConstants {
  uint64_t high, low;
};

constexpr FoldConstants FoldBy(uint32_t bits) { return {PowerOfX(bits + 63), PowerOfX(bits - 1)}; }

constexpr FoldConstants kFoldLanes = FoldBy(8 * kBlockBytes * kLanes);
constexpr FoldConstants kFoldBlock = FoldBy(8 * kBlockBytes);

__attribute__((target("pclmul"))) inline __m128i Fold(__m128i block, __m128i constants,
                                                      __m128i next) {
  const __m128i high = _mm_clmulepi64_si128(block, constants, 0x00);
  const __m128i low = _mm_clmulepi64_si128(block, constants, 0x11);
  return _mm_xor_si128(_mm_xor_si128(high, low), next);
}

__attribute__((target("pclmul"))) inline __m128i Load(const uint8_t* bytes) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes));
}

__attribute__((target("pclmul"))) uint32_t RunFolds(std::span<const uint8_t> data, uint32_t state) {
  const uint8_t* bytes = data.data();
  size_t left = data.size();
  const __m128i fold_lanes = _mm_set_epi64x(kFoldLanes.low, kFoldLanes.high);
  const __m128i fold_block = _mm_set_epi64x(kFoldBlock.low, kFoldBlock.high);

  __m128i lanes[kLanes];
  for (size_t lane = 0; lane < kLanes; ++lane) lanes[lane] = Load(bytes + lane * kBlockBytes);
  lanes[0] = _mm_xor_si128(lanes[0], _mm_cvtsi32_si128(static_cast<int>(state)));
  bytes += kLanes * kBlockBytes;
  left -= kLanes * kBlockBytes;

  for (; left >= kLanes * kBlockBytes;
       left -= kLanes * kBlockBytes, bytes += kLanes * kBlockBytes) {
    for (size_t lane = 0; lane < kLanes; ++lane)
      lanes[lane] = Fold(lanes[lane], fold_lanes, Load(bytes + lane * kBlockBytes));
  }
  __m128i block = lanes[0];
  for (size_t lane = 1; lane < kLanes; ++lane) block = Fold(block, fold_block, lanes[lane]);
  for (; left >= kBlockBytes; left -= kBlockBytes, bytes += kBlockBytes)
    block = Fold(block, fold_block, Load(bytes));

  std::array<uint8_t, kBlockBytes> last;
  _mm_storeu_si128(reinterpret_cast<__m128i*>(last.data()), block);
  return RunTables({bytes, left}, RunTables(last, 0));
}

// Asked once, on the first long buffer, when the processor's features have surely been read.
bool HasCarrylessMultiply() {
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("pclmul") != 0;
  }();
  return has;
}

#endif

}  // namespace

uint32_t CalcCrc32(std::span<const uint8_t> data, uint32_t state) {
#if defined(__x86_64__)
  if (data.size() >= kFoldMinBytes && HasCarrylessMultiply()) return ~RunFolds(data, state);
#endif
  return ~RunTables(data, state);
}

uint32_t Crc32(std::span<const uint8_t> data) { return CalcCrc32(data, 0xFFFFFFFF); }

}  // namespace tarlen
