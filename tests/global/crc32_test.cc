#include "global/public_functions/crc32.h"

#include <gtest/gtest.h>

#include <random>
#include <string_view>
#include <vector>

namespace tarlen {
namespace {

std::span<const uint8_t> Bytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

TEST(Crc32, GivesTheKnownCheckValues) {
  EXPECT_EQ(Crc32(Bytes("123456789")), 0xCBF43926);
  EXPECT_EQ(Crc32(Bytes("The quick brown fox jumps over the lazy dog")), 0x414FA339u);
  EXPECT_EQ(Crc32({}), 0u);
  EXPECT_EQ(CalcCrc32(Bytes("123456789"), 0), 0xD202D277);
  EXPECT_EQ(CalcCrc32(Bytes("abc"), 0), 0x359A672Fu);
  EXPECT_EQ(CalcCrc32({}, 0), 0xFFFFFFFF);
}

TEST(Crc32, ChainsOverAnySplit) {
  const auto bytes = Bytes("\xFF\x80 several steps of eight bytes, and a rest");
  for (size_t split = 0; split <= bytes.size(); ++split) {
    const uint32_t first = CalcCrc32(bytes.first(split), 0);
    EXPECT_EQ(CalcCrc32(bytes.subspan(split), ~first), CalcCrc32(bytes, 0)) << split;
  }
}

// The register a bit at a time, from the polynomial alone.
uint32_t BitByBit(std::span<const uint8_t> bytes, uint32_t state) {
  for (const uint8_t byte : bytes) {
    state ^= byte;
    for (int bit = 0; bit < 8; ++bit) state = state >> 1 ^ (state & 1 ? 0xEDB88320 : 0);
  }
  return ~state;
}

// Long buffers go by a faster road where the machine has one: every length about its blocks of 16
// and 64 bytes and the least it takes, from any alignment and state.
TEST(Crc32, GivesTheRegisterBitByBitAtEveryLength) {
  std::mt19937 random(31);
  std::vector<uint8_t> bytes(70'000);
  for (uint8_t& byte : bytes) byte = static_cast<uint8_t>(random());
  std::vector<size_t> lengths;
  for (size_t length = 0; length <= 600; ++length) lengths.push_back(length);
  for (const size_t length : {1023, 1024, 1025, 4096 + 47, 69'990}) lengths.push_back(length);
  for (const size_t length : lengths) {
    for (const uint32_t state : {0U, 0xFFFFFFFFU, static_cast<uint32_t>(random())}) {
      const auto data = std::span<const uint8_t>(bytes).subspan(length % 7, length);
      ASSERT_EQ(CalcCrc32(data, state), BitByBit(data, state))
          << "length " << length << ", state " << state;
    }
  }
  const std::vector<uint8_t> ones(5000, 0xFF), zeros(5000, 0);
  EXPECT_EQ(CalcCrc32(ones, 0), BitByBit(ones, 0));
  EXPECT_EQ(CalcCrc32(zeros, 0xFFFFFFFF), BitByBit(zeros, 0xFFFFFFFF));
}

}  // namespace
}  // namespace tarlen
