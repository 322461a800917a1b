#include "opgraph/float_values.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

namespace tarlen {
namespace {

// Values read from bytes one past an aligned start, as from a serialised message, widened onto a
// vector that already holds values, against a widening of each value alone. Lengths about the
// chunks of the widening, and values of every kind: zeros of both signs, the extremes, denormals,
// infinities and NaN with payloads, whose bits must come through as a single widening gives them.
// The vector grows once, to just the room the values need: the largest layers hold some hundred
// million weights, and a vector that doubled as it grew would hold up to twice their room.
TEST(FloatValues, WidensEveryValueAsAloneOntoWhatTheVectorHolds) {
  using Limits = std::numeric_limits<float>;
  const float specials[] = {0.0F,
                            -0.0F,
                            1.0F,
                            -1.5F,
                            Limits::max(),
                            Limits::lowest(),
                            Limits::min(),
                            Limits::denorm_min(),
                            -Limits::denorm_min(),
                            Limits::infinity(),
                            -Limits::infinity(),
                            Limits::quiet_NaN(),
                            std::bit_cast<float>(0x7fc12345U),
                            std::bit_cast<float>(0xffa00001U)};
  std::mt19937 random(9);
  for (const size_t length : {0, 1, 63, 64, 65, 127, 128, 129, 1000}) {
    std::vector<float> floats(length);
    for (size_t i = 0; i < length; ++i) {
      floats[i] = i % 3 == 0 ? specials[random() % std::size(specials)]
                             : std::bit_cast<float>(static_cast<uint32_t>(random()));
    }
    std::vector<std::byte> bytes(1 + length * sizeof(float));
    if (length > 0) std::memcpy(&bytes[1], floats.data(), length * sizeof(float));

    std::vector<double> widened = {7.0, -0.0};
    FloatValues(std::span<const std::byte>(bytes).subspan(1)).AppendTo(widened);
    ASSERT_EQ(widened.size(), 2 + length);
    EXPECT_EQ(widened.capacity(), widened.size()) << length;
    EXPECT_EQ(std::bit_cast<uint64_t>(widened[1]), std::bit_cast<uint64_t>(-0.0));
    for (size_t i = 0; i < length; ++i) {
      const double alone = floats[i];
      ASSERT_EQ(std::bit_cast<uint64_t>(widened[2 + i]), std::bit_cast<uint64_t>(alone))
          << length << " at " << i;
    }
  }
}

}  // namespace
}  // namespace tarlen
