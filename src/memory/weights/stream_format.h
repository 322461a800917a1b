// What the encoder and the decoder of weight streams agree on.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace tarlen::weight_stream {

inline constexpr uint8_t kRawHeader = 0x00;
inline constexpr uint8_t kTernaryHeader = 0x81;
inline constexpr uint8_t kPrefixHeader = 0x01;
inline constexpr uint8_t kWithTableBit = 0x10;
inline constexpr uint8_t kLongRunBit = 0x40;

inline constexpr size_t kHeadBytes = 3;  // the header byte and a 16-bit length
inline constexpr size_t kTableBytes = 37;
inline constexpr size_t kCheckBytes = 2;

enum TernaryCode : uint8_t { kOneZero, kPlusOne, kTwoZeros, kMinusOne };

// The XOR of the bytes at even offsets, and of those at odd ones. Eight bytes are taken at a time:
// a word read at an even offset holds the even bytes in its even bytes, so its halves folded onto
// each other twice leave the even check in its lowest byte and the odd one in the next.
inline std::array<uint8_t, kCheckBytes> CheckBytes(std::span<const uint8_t> block) {
  static_assert(std::endian::native == std::endian::little, "the lowest byte comes first");
  uint64_t words = 0;
  size_t i = 0;
  for (; i + sizeof words <= block.size(); i += sizeof words) {
    uint64_t word = 0;
    std::memcpy(&word, &block[i], sizeof word);
    words ^= word;
  }
  words ^= words >> 32;
  words ^= words >> 16;
  std::array<uint8_t, kCheckBytes> check = {static_cast<uint8_t>(words),
                                            static_cast<uint8_t>(words >> 8)};
  for (; i < block.size(); ++i) check[i % 2] ^= block[i];
  return check;
}

// Bit 0 of `bits` comes first in the stream.
struct Code {
  uint16_t bits = 0;
  uint8_t length = 0;
};

// The code that reads as `pattern` from left to right.
constexpr Code MakeCode(uint32_t pattern, uint8_t length) {
  Code code{0, length};
  for (uint8_t bit = 0; bit < length; ++bit)
    code.bits |= (pattern >> (length - 1 - bit) & 1) << bit;
  return code;
}

inline constexpr Code kEndCode = MakeCode(0b11101'1111, 9);
constexpr Code LiteralCode(uint8_t byte) { return MakeCode(0b1111'00000000 | byte, 12); }

// Each block's codes start from every byte's literal, so they are made once.
inline constexpr auto kLiteralCodes = [] {
  std::array<Code, 256> codes{};
  for (uint32_t byte = 0; byte < codes.size(); ++byte) codes[byte] = LiteralCode(byte);
  return codes;
}();

// Both forms hand out the same 38 codes, shortest first.
constexpr Code NthCode(uint32_t n) {
  if (n < 5) return MakeCode(n, 3);
  if (n < 23) return MakeCode(0b101'000 + n - 5, 6);
  return MakeCode(0b11101'0000 + n - 23, 9);
}

struct PrefixCode {
  uint32_t longest_run = 0;
  uint32_t positions = 0;       // of the dictionary that have a code; other bytes go as literals
  std::array<Code, 10> runs{};  // by length, of position 0; not every length has a code
  std::array<Code, kTableBytes> by_position{};  // from position 1 on
};

inline constexpr PrefixCode kShortRunCode = [] {
  PrefixCode form{.longest_run = 2, .positions = 37, .runs = {Code{}, NthCode(0), NthCode(1)}};
  for (uint32_t p = 1; p < form.positions; ++p) form.by_position[p] = NthCode(p + 1);
  return form;
}();

inline constexpr PrefixCode kLongRunCode = [] {
  PrefixCode form{.longest_run = 9, .positions = 34};
  for (uint32_t run = 1; run <= 4; ++run) form.runs[run] = NthCode(run - 1);
  form.by_position[1] = NthCode(4);
  form.runs[9] = NthCode(5);
  for (uint32_t p = 2; p < form.positions; ++p) form.by_position[p] = NthCode(p + 4);
  return form;
}();

// A block's code of each byte: that of its position in the block's dictionary (`rank`), where
// the form gives that position one, and its literal where not.
inline std::array<Code, 256> BlockCodes(const PrefixCode& form,
                                        const std::array<uint8_t, 256>& rank) {
  std::array<Code, 256> codes;
  for (size_t byte = 0; byte < codes.size(); ++byte) {
    const uint8_t position = rank[byte];
    codes[byte] = position < form.positions ? form.by_position[position] : kLiteralCodes[byte];
  }
  return codes;
}

// Codes travel in groups, each behind a flag bit. A group ends once the longest code might overrun
// its budget of bits; what it leaves unused goes to the next group.
class GroupBudget {
 public:
  bool IsFull(uint32_t group_bits) const { return group_bits + kReserve >= m_bits; }

  // Opens the next group, and returns the flag of the full one.
  bool Close(uint32_t group_bits) {
    const uint32_t unused = m_bits - group_bits;
    m_bits = kBits + unused;
    return unused % 6 != 0;
  }

 private:
  static constexpr uint32_t kBits = 42, kReserve = 11;

  uint32_t m_bits = kBits;
};

}  // namespace tarlen::weight_stream
