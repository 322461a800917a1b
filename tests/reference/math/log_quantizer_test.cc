#include "reference/math/log_quantizer.h"

#include <gtest/gtest.h>

#include <bit>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <random>

#include "../cpu_levels.h"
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

void ExpectTheFormula(const LogQuantizer& quantizer, const std::vector<double>& values) {
  // Each road from the bits of the values, which takes the table where it is in doubt.
  for (const auto road : {&LogQuantizer::Quantize, &LogQuantizer::QuantizeByBuckets}) {
    std::vector<double> with_codes = values, without_codes = values;
    std::vector<uint16_t> codes(values.size());
    (quantizer.*road)(with_codes, codes);
    (quantizer.*road)(without_codes, {});
    EXPECT_EQ(std::memcmp(with_codes.data(), without_codes.data(), values.size() * sizeof(double)),
              0);
    for (size_t i = 0; i < values.size(); ++i) {
      const LogCode expected = quantizer.Encode(values[i]);
      ASSERT_EQ(codes[i], expected.code)
          << "delta " << quantizer.delta << ", value " << std::hexfloat << values[i];
      ASSERT_EQ(std::bit_cast<uint64_t>(with_codes[i]), std::bit_cast<uint64_t>(expected.value))
          << "delta " << quantizer.delta << ", value " << std::hexfloat << values[i];
    }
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
    for (const LogQuantizer& quantizer : quantizers)
      ExpectTheFormula(quantizer, ValuesAroundBorders(quantizer));
  }
  UseCpuLevel(HighestCpuLevel());
}

// Values of the given high words of their magnitude, of either sign, must give the bits of the step
// table. Each word fills a block of eight values with different low words, so that the faster road
// takes or leaves the block by that word alone, unless `each_once`, where eight words make a block;
// `short_of_a_block` drops the last value, which leaves seven for the tail.
void ExpectTheTableAtHighWords(const LogQuantizer& quantizer, const std::vector<uint32_t>& words,
                               bool each_once, bool short_of_a_block) {
  constexpr uint32_t kLows[] = {0,           1,           0x7FFF'FFFF, 0x8000'0000,
                                0xFFFF'FFFE, 0xFFFF'FFFF, 0x1234'5678, 0xDEAD'BEEF};
  for (const uint32_t sign : {0U, 0x8000'0000U}) {
    std::vector<double> values;
    values.reserve((each_once ? 1 : 8) * words.size());
    for (size_t w = 0; w < words.size(); ++w) {
      const auto value = [&](uint32_t low) {
        values.push_back(std::bit_cast<double>(uint64_t{words[w] | sign} << 32 | low));
      };
      if (each_once) {
        value(kLows[w % 8]);
        continue;
      }
      for (const uint32_t low : kLows) value(low);
    }
    const size_t count = values.size() - (short_of_a_block ? 1 : 0);
    std::vector<double> table(values.begin(), values.begin() + count);
    std::vector<uint16_t> table_codes(count);
    quantizer.QuantizeByTable(table, table_codes);
    const auto same = [&](const auto& a, const auto& b) {
      return std::memcmp(a.data(), b.data(), count * sizeof(a[0])) == 0;
    };
    for (const auto road : {&LogQuantizer::Quantize, &LogQuantizer::QuantizeByBuckets}) {
      std::vector<double> fast(values.begin(), values.begin() + count), without_codes = fast;
      std::vector<uint16_t> fast_codes(count);
      (quantizer.*road)(fast, fast_codes);
      (quantizer.*road)(without_codes, {});
      if (same(fast, table) && same(fast_codes, table_codes) && same(without_codes, table))
        continue;
      for (size_t i = 0; i < count; ++i) {
        ASSERT_EQ(std::bit_cast<uint64_t>(fast[i]), std::bit_cast<uint64_t>(table[i]))
            << "delta " << quantizer.delta << ", value " << std::hexfloat << values[i];
        ASSERT_EQ(fast_codes[i], table_codes[i])
            << "delta " << quantizer.delta << ", value " << std::hexfloat << values[i];
        ASSERT_EQ(std::bit_cast<uint64_t>(without_codes[i]), std::bit_cast<uint64_t>(table[i]));
      }
    }
  }
}

// Every high word, eight to a block, of the octaves of the threshold of zero, of the smallest code
// and of the largest; in every other octave of the doubles, NaN and the infinities among them, the
// words at either end of each of its 32 buckets; and beside the high word of every border and
// threshold, in each octave.
void ExpectTheTableAtEveryHighWord(const LogQuantizer& quantizer) {
  const int lowest_octave = quantizer.delta >> quantizer.frac_bits;
  const int highest_octave = (quantizer.delta + quantizer.max_index) >> quantizer.frac_bits;
  std::vector<uint32_t> words;
  for (uint32_t exponent = 0; exponent <= 0x7FF; ++exponent) {
    const int octave = static_cast<int>(exponent) - 1023;
    if (octave == lowest_octave - 1 || octave == lowest_octave || octave == highest_octave) {
      std::vector<uint32_t> whole(1 << 20);
      for (uint32_t rest = 0; rest < whole.size(); ++rest) whole[rest] = exponent << 20 | rest;
      ExpectTheTableAtHighWords(quantizer, whole, true, false);
      if (testing::Test::HasFatalFailure()) return;
      continue;
    }
    for (uint32_t bucket = 0; bucket < 32; ++bucket) {
      for (const uint32_t rest : {0U, 1U, 0x7FFEU, 0x7FFFU})
        words.push_back(exponent << 20 | bucket << 15 | rest);
    }
  }
  const double step = std::ldexp(1, -quantizer.frac_bits);
  for (int sum = -1100; sum <= 1100; ++sum) {
    for (const double at : {(sum - 0.5) * step, sum * step - 1}) {
      const auto word = static_cast<uint32_t>(std::bit_cast<uint64_t>(std::exp2(at)) >> 32);
      for (const uint32_t exponent : {0U, 1U, 0x3FFU, 0x7FEU, 0x7FFU}) {
        for (int near = -2; near <= 2; ++near)
          words.push_back(((word + near) & 0xF'FFFF) | exponent << 20);
      }
    }
  }
  ExpectTheTableAtHighWords(quantizer, words, false, false);
  ExpectTheTableAtHighWords(quantizer, words, false, true);
}

// The faster road decides on several blocks of eight values at once, and takes the table for each
// block in doubt. One value that it cannot decide from its high word alone, at each place among
// values that it can, must give the formula's bits wherever it lies, and so must its neighbours.
TEST(LogQuantizer, OneValueInDoubtAtEachPlaceGivesTheFormula) {
  const std::vector<LogQuantizer> quantizers{{0, 4, 127, 0x80}, {-200, 4, 15, 0x10}};
  for (const CpuLevel level : LevelsOfThisProcessor()) {
    UseCpuLevel(level);
    for (const LogQuantizer& quantizer : quantizers) {
      const auto magnitude = [&](double index) {
        return std::exp2(std::ldexp(quantizer.delta + index, -quantizer.frac_bits));
      };
      // A quarter of a code from the middle of one, far from any border: as many as the faster road
      // needs, with a tail of two blocks of eight.
      std::vector<double> plain(176);
      for (size_t i = 0; i < plain.size(); ++i) {
        const double value = magnitude(1.25 + static_cast<double>(i % 13));
        plain[i] = i % 3 == 1 ? -value : value;
      }
      // NaN and the infinities, the thresholds of zero of either sign, and a border.
      const double in_doubt[] = {NAN,
                                 -NAN,
                                 INFINITY,
                                 -INFINITY,
                                 magnitude(0) / 2,
                                 -magnitude(1) / 2,
                                 magnitude(4.5),
                                 -magnitude(6.5)};
      for (const double odd : in_doubt) {
        for (size_t at = 0; at < plain.size(); ++at) {
          std::vector<double> values = plain;
          values[at] = odd;
          ExpectTheFormula(quantizer, values);
          if (testing::Test::HasFatalFailure()) break;
        }
      }
    }
  }
  UseCpuLevel(HighestCpuLevel());
}

// Runs of +0 and of positive subnormals, whose high word is 0, give +0 and the code of zero by a
// shorter road; any other value among them, at each place, must give the formula's bits, and must
// leave its neighbours to give theirs.
TEST(LogQuantizer, RunsOfZeroGiveTheFormula) {
  const std::vector<LogQuantizer> quantizers{
      {-150, 4, 127, 0x80}, {-1023, 4, 127, 0x80}, {896, 4, 127, 0x80}, {-200, 4, 15, 0x10}};
  std::vector<double> zeros(100);
  for (size_t i = 0; i < zeros.size(); ++i) {
    const uint64_t subnormal = i % 5 == 1 ? 1 : i % 7 == 2 ? 0xFFFF'FFFF : 0;
    zeros[i] = std::bit_cast<double>(subnormal);
  }
  const RestoresHighestCpuLevel restores;
  for (const CpuLevel level : LevelsOfThisProcessor()) {
    UseCpuLevel(level);
    for (const LogQuantizer& quantizer : quantizers) {
      const double code = std::exp2(std::ldexp(quantizer.delta + 3, -quantizer.frac_bits));
      const double others[] = {-0.0,  -5e-324,    0x1p-1042, DBL_MIN, -DBL_MIN, code,
                               -code, 1.5 * code, NAN,       -NAN,    INFINITY, -INFINITY};
      for (const size_t length : {zeros.size(), size_t{71}, size_t{32}, size_t{8}}) {
        const std::vector<double> run(zeros.begin(), zeros.begin() + length);
        ExpectTheFormula(quantizer, run);
        for (const double other : others) {
          for (size_t at = 0; at < length; ++at) {
            std::vector<double> values = run;
            values[at] = other;
            ExpectTheFormula(quantizer, values);
            if (testing::Test::HasFatalFailure()) return;
          }
        }
      }
    }
  }
}

TEST(LogQuantizer, CodesFromTheHighWordGiveTheTableAtEveryHighWord) {
  const std::vector<LogQuantizer> quantizers{
      {0, 4, 127, 0x80}, {-1023, 4, 127, 0x80}, {896, 4, 127, 0x80}, {-200, 4, 15, 0x10}};
  // The plain build has the table alone.
  for (const CpuLevel level : {CpuLevel::kV3, CpuLevel::kV4}) {
    if (level > HighestCpuLevel()) break;
    UseCpuLevel(level);
    for (const LogQuantizer& quantizer : quantizers) ExpectTheTableAtEveryHighWord(quantizer);
  }
  UseCpuLevel(HighestCpuLevel());
}

}  // namespace
}  // namespace tarlen
