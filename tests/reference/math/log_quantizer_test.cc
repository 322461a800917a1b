#include "reference/math/log_quantizer.h"

#include <gtest/gtest.h>

#include <bit>
#include <cfloat>
#include <cmath>
#include <random>

#include "reference/math/hot/hot_kernels.h"

namespace tarlen {
namespace {

// Both signs of the doubles around every place where the code may change, and the special values.
std::vector<double> ValuesAroundBorders(const LogQuantizer& quantizer) {
  std::vector<double> values{0.0,     -0.0,    NAN,     -NAN,    INFINITY, -INFINITY,
                             5e-324,  -5e-324, 1e-310,  -1e-310, DBL_MIN,  -DBL_MIN,
                             -1e-300, 1e300,   DBL_MAX, -DBL_MAX};
  for (const uint64_t nan :
       {0x7FF0'0000'0000'0001U, 0xFFF0'0000'0000'0001U, 0xFFFF'FFFF'FFFF'FFFFU})
    values.push_back(std::bit_cast<double>(nan));
  const auto add = [&](int64_t bits) {
    values.push_back(std::bit_cast<double>(bits));
    values.push_back(-values.back());
  };
  // Near a border, and at the nearest values whose high 32 bits differ from its, which the faster
  // road decides from those bits alone.
  const auto add_around = [&](double index) {
    const double centre = std::exp2(std::ldexp(quantizer.delta + index, -quantizer.frac_bits));
    const int64_t bits = std::bit_cast<int64_t>(centre), high_word = int64_t{1} << 32;
    for (int ulps = -48; ulps <= 48; ++ulps) add(bits + ulps);
    for (const int64_t word : {bits / high_word - 1, bits / high_word + 1}) {
      add(word * high_word);
      add(word * high_word + high_word - 1);
    }
  };
  // Magnitudes spread evenly over the codes' octaves and two beyond either end.
  std::mt19937 random(static_cast<unsigned>(quantizer.delta));
  const double lowest = std::ldexp(quantizer.delta, -quantizer.frac_bits) - 2;
  const double highest =
      std::ldexp(quantizer.delta + quantizer.max_index, -quantizer.frac_bits) + 2;
  std::uniform_real_distribution<double> octaves(lowest, highest);
  for (int i = 0; i < 3000; ++i) add(std::bit_cast<int64_t>(std::exp2(octaves(random))));
  add_around(-(1 << quantizer.frac_bits));
  add_around(1 - (1 << quantizer.frac_bits));
  for (int index = 0; index <= quantizer.max_index + 1; ++index) add_around(index - 0.5);
  return values;
}

void ExpectTheFormula(const LogQuantizer& quantizer) {
  const std::vector<double> values = ValuesAroundBorders(quantizer);
  std::vector<double> with_codes = values, without_codes = values;
  std::vector<uint16_t> codes(values.size());
  quantizer.Quantize(with_codes, codes);
  quantizer.Quantize(without_codes, {});
  EXPECT_EQ(with_codes, without_codes);
  for (size_t i = 0; i < values.size(); ++i) {
    ASSERT_EQ((LogCode{codes[i], with_codes[i]}), quantizer.Encode(values[i]))
        << "delta " << quantizer.delta << ", value " << std::hexfloat << values[i];
  }
}

// At each instruction-set level that this processor runs.
TEST(LogQuantizer, TableGivesTheBitsOfTheFormula) {
  std::vector<LogQuantizer> quantizers;
  for (int delta = -511; delta <= 511; delta += 73) quantizers.push_back({delta, 4, 127, 0x80});
  for (int delta : {-4095, -1407, -700, 4095}) quantizers.push_back({delta, 7, 1407, 0x800});
  // The ends of the octaves that tables cover, and just beyond them.
  for (int delta : {-1024, -1023, 896, 897}) quantizers.push_back({delta, 4, 127, 0x80});
  for (int delta : {-8192, -8191, 6784, 6785}) quantizers.push_back({delta, 7, 1407, 0x800});
  quantizers.push_back({INT32_MIN + 1, 4, 127, 0x80});

  for (const CpuLevel level : {CpuLevel::kPlain, CpuLevel::kV3, CpuLevel::kV4}) {
    if (level > HighestCpuLevel()) break;
    UseCpuLevel(level);
    for (const LogQuantizer& quantizer : quantizers) ExpectTheFormula(quantizer);
  }
  UseCpuLevel(HighestCpuLevel());
}

}  // namespace
}  // namespace tarlen
