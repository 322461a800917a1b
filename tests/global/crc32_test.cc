#include "global/public_functions/crc32.h"

#include <gtest/gtest.h>

#include <string_view>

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

}  // namespace
}  // namespace tarlen
