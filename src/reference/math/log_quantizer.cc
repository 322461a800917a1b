#include "reference/math/log_quantizer.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "reference/math/hot/hot_kernels.h"

namespace tarlen {
namespace {

constexpr int kMantissaBits = 52;

// Within this many octaves of 1, rounding moves the border between two codes by less than
// kBorderUlps from where pow puts it.
constexpr int kTableOctaves = 64;
constexpr int64_t kBorderUlps = 128;

// The most fraction bits for which the codes' borders are kept.
constexpr int kTableFracBits = 7;

// The order of the bit patterns is the order of the magnitudes.
int64_t BitsOf(double magnitude) { return std::bit_cast<int64_t>(magnitude); }

// The steps of a quantiser, without signs.
class LogGrid {
 public:
  explicit LogGrid(const LogQuantizer& quantizer)
      : m_delta(quantizer.delta), m_step(std::ldexp(1, -quantizer.frac_bits)) {}

  double Octaves(double index) const { return (m_delta + index) * m_step; }
  double Magnitude(double index) const { return std::pow(2.0, Octaves(index)); }
  double ZeroThreshold(int lowest_index) const { return 0.5 * Magnitude(lowest_index); }

  double NearestIndex(double magnitude) const {
    return std::round(std::log2(magnitude) / m_step) - m_delta;
  }

  // The bit pattern of the smallest magnitude whose nearest index is `index`.
  int64_t Border(int index) const {
    const int64_t estimate = BitsOf(Magnitude(index - 0.5));
    int64_t border = estimate - kBorderUlps;
    for (int64_t stride = kBorderUlps; stride > 0; stride /= 2)
      border += NearestIndex(std::bit_cast<double>(border + stride - 1)) < index ? stride : 0;
    return border;
  }

 private:
  double m_delta;
  double m_step;
};

// A code's border and magnitude depend on the sum of the delta and the index alone. So each sum
// within kTableOctaves of 1 has them worked out once, for all the quantisers with its fraction
// bits.
class LogScale {
 public:
  explicit LogScale(int frac_bits) : m_lowest(1 - (kTableOctaves << frac_bits)) {
    const LogGrid grid({.delta = 0, .frac_bits = frac_bits});
    for (int sum = m_lowest; sum <= -m_lowest; ++sum) {
      m_borders.push_back(grid.Border(sum));
      m_magnitudes.push_back(grid.Magnitude(sum));
    }
    if (frac_bits == kOctaveFracBits) m_octave = RegularOctave();
  }

  // Of the index `index` under the delta `delta`.
  int64_t Border(int delta, int index) const { return m_borders[delta + index - m_lowest]; }
  double Magnitude(int delta, int index) const { return m_magnitudes[delta + index - m_lowest]; }

  // The octave from 1 of four fraction bits, where every octave has its borders and magnitudes in
  // the same high words, moved by its exponent.
  const std::optional<LogCodeOctave>& Octave() const { return m_octave; }

 private:
  static constexpr int kOctaveFracBits = LogCodeOctave::kFracBits;
  static constexpr int kExponentShift = LogCodeOctave::kExponentShift;
  static constexpr int kBucketShift = LogCodeOctave::kBucketShift;
  static constexpr uint32_t kRestMask = LogCodeOctave::kRestMask;
  static constexpr uint32_t kNoBorder = LogCodeOctave::kNoBorder;
  static constexpr int kExponentBias = LogCodeOctave::kExponentBias;

  static uint32_t HighWord(int64_t bits) { return static_cast<uint32_t>(bits >> 32); }
  int64_t BorderOfSum(int sum) const { return m_borders[sum - m_lowest]; }
  int64_t MagnitudeBitsOfSum(int sum) const { return BitsOf(m_magnitudes[sum - m_lowest]); }

  std::optional<LogCodeOctave> RegularOctave() const {
    constexpr int kCodes = LogCodeOctave::kCodes;
    LogCodeOctave octave{};
    std::ranges::fill(octave.buckets, kNoBorder);
    // The borders of the octave from 1 belong to the sums 1 to 16, each in a bucket of its own.
    std::array<uint32_t, kCodes + 1> border_words{};
    for (int sum = 1; sum <= kCodes; ++sum) {
      const uint32_t word = HighWord(BorderOfSum(sum));
      const uint32_t bucket = word >> kBucketShift & (LogCodeOctave::kBuckets - 1);
      if (word >> kExponentShift != kExponentBias || octave.buckets[bucket] != kNoBorder)
        return std::nullopt;
      octave.buckets[bucket] = word & kRestMask;
      border_words[sum] = word & ((1 << kExponentShift) - 1);
    }
    uint32_t below = 0;
    for (uint32_t& bucket : octave.buckets) {
      const bool has_border = bucket != kNoBorder;
      bucket |= below << LogCodeOctave::kCountShift;
      below += has_border;
    }
    for (int k = 0; k < kCodes; ++k) {
      const int64_t bits = MagnitudeBitsOfSum(k);
      octave.magnitude_high[k] = HighWord(bits);
      octave.magnitude_low[k] = static_cast<uint32_t>(bits);
    }
    for (int sum = m_lowest; sum <= -m_lowest; ++sum) {
      const int exponent = sum >> kOctaveFracBits;  // of the magnitude; the border lies below
      const int in_octave = sum & (kCodes - 1);
      if (MagnitudeBitsOfSum(sum) !=
          MagnitudeBitsOfSum(in_octave) + (int64_t{exponent} << kMantissaBits))
        return std::nullopt;
      const int border_exponent = in_octave == 0 ? exponent - 1 : exponent;
      const uint32_t word = HighWord(BorderOfSum(sum));
      if (word != (uint32_t(border_exponent + kExponentBias) << kExponentShift |
                   border_words[in_octave == 0 ? kCodes : in_octave]))
        return std::nullopt;
    }
    return octave;
  }

  int m_lowest;
  std::vector<int64_t> m_borders;
  std::vector<double> m_magnitudes;
  std::optional<LogCodeOctave> m_octave;
};

const LogScale& ScaleOf(int frac_bits) {
  static std::array<std::once_flag, kTableFracBits + 1> built;
  static std::array<std::unique_ptr<const LogScale>, kTableFracBits + 1> scales;
  std::call_once(built[frac_bits],
                 [&] { scales[frac_bits] = std::make_unique<const LogScale>(frac_bits); });
  return *scales[frac_bits];
}

int LowestIndex(bool negative) { return negative ? 1 : 0; }

LogCode SignedCode(const LogQuantizer& quantizer, bool negative, int index, double magnitude) {
  return {static_cast<uint16_t>(negative ? quantizer.sign_bit | index : index),
          negative ? -magnitude : magnitude};
}

// Encode as a StepTable. A bucket spans one value of the exponent and the top frac_bits + 1 bits of
// the mantissa, which is narrower than a code and so holds at most one border.
class CodeTable {
 public:
  explicit CodeTable(const LogQuantizer& quantizer)
      : m_shift(kMantissaBits - quantizer.frac_bits - 1) {
    const LogScale& scale = ScaleOf(quantizer.frac_bits);
    const int delta = quantizer.delta;
    const auto zero_threshold = [&](int lowest) { return 0.5 * scale.Magnitude(delta, lowest); };
    // The first bucket lies wholly below every border, since it also serves NaN.
    m_first_bucket = (BitsOf(zero_threshold(0)) >> m_shift) - 1;
    m_last_bucket = scale.Border(delta, quantizer.max_index) >> m_shift;
    const size_t bucket_count = 2 * (m_last_bucket - m_first_bucket + 1);
    m_steps = std::make_unique_for_overwrite<int64_t[]>(bucket_count);
    m_values = std::make_unique_for_overwrite<double[]>(2 * bucket_count);
    m_codes = std::make_unique_for_overwrite<uint16_t[]>(2 * bucket_count);

    size_t slot = 0;
    for (const bool negative : {false, true}) {
      const int lowest = LowestIndex(negative);
      LogCode below{quantizer.sign_bit, 0.0};
      int index = lowest;
      int64_t border = BitsOf(zero_threshold(lowest)) + 1;
      for (int64_t bucket = m_first_bucket; bucket <= m_last_bucket; ++bucket, ++slot) {
        const bool has_border = border >> m_shift == bucket;
        const LogCode above =
            has_border ? SignedCode(quantizer, negative, index, scale.Magnitude(delta, index))
                       : below;
        m_steps[slot] = border;
        m_values[2 * slot] = below.value;
        m_values[2 * slot + 1] = above.value;
        m_codes[2 * slot] = below.code;
        m_codes[2 * slot + 1] = above.code;
        below = above;
        if (has_border && index < quantizer.max_index) border = scale.Border(delta, ++index);
      }
    }
  }

  StepTable View() const {
    return {m_shift, m_first_bucket, m_last_bucket, m_steps.get(), m_values.get(), m_codes.get()};
  }

 private:
  int m_shift;
  int64_t m_first_bucket;
  int64_t m_last_bucket;
  std::unique_ptr<int64_t[]> m_steps;
  std::unique_ptr<double[]> m_values;
  std::unique_ptr<uint16_t[]> m_codes;
};

// With the borders at hand, tabulating an index costs less than encoding one value.
bool SuitsATable(const LogQuantizer& quantizer, size_t count) {
  const LogGrid grid(quantizer);
  return count >= static_cast<size_t>(quantizer.max_index) && quantizer.frac_bits >= 0 &&
         quantizer.frac_bits <= kTableFracBits && grid.Octaves(0) > -kTableOctaves &&
         grid.Octaves(quantizer.max_index) < kTableOctaves;
}

// By a kernel that works out the codes from the bits of each value, where the octave allows it.
void QuantizeFromBits(const LogQuantizer& quantizer, Values data, std::span<uint16_t> codes,
                      LookUpLogCodes look_up) {
  if (!SuitsATable(quantizer, data.size()) || !ScaleOf(quantizer.frac_bits).Octave()) {
    quantizer.QuantizeByTable(data, codes);
    return;
  }
  const LogScale& scale = ScaleOf(quantizer.frac_bits);
  const auto zero_word = [&](bool negative) {
    return static_cast<uint32_t>(
        BitsOf(0.5 * scale.Magnitude(quantizer.delta, LowestIndex(negative))) >> 32);
  };
  const CodeTable table(quantizer);
  const LogCodes log_codes{.octave = &*scale.Octave(),
                           .delta = quantizer.delta,
                           .max_index = quantizer.max_index,
                           .zero_high = {zero_word(false), zero_word(true)},
                           .sign_bit = quantizer.sign_bit,
                           .table = table.View()};
  look_up(data.size(), log_codes, data.data(),
          codes.empty() ? nullptr : codes.first(data.size()).data());
}

}  // namespace

LogCode LogQuantizer::Encode(double x) const {
  const LogGrid grid(*this);
  const bool negative = x < 0;
  const int lowest = LowestIndex(negative);
  if (!(std::abs(x) > grid.ZeroThreshold(lowest))) return {sign_bit, 0.0};
  const double index = std::clamp<double>(grid.NearestIndex(std::abs(x)), lowest, max_index);
  return SignedCode(*this, negative, static_cast<int>(index), grid.Magnitude(index));
}

void LogQuantizer::Quantize(Values data, std::span<uint16_t> codes) const {
  QuantizeFromBits(*this, data, codes, Hot().look_up_log_codes);
}

void LogQuantizer::QuantizeByBuckets(Values data, std::span<uint16_t> codes) const {
  QuantizeFromBits(*this, data, codes, Hot().look_up_log_codes_by_buckets);
}

void LogQuantizer::QuantizeBy(LookUpLogCodes look_up, Values data,
                              std::span<uint16_t> codes) const {
  QuantizeFromBits(*this, data, codes, look_up);
}

void LogQuantizer::QuantizeByTable(Values data, std::span<uint16_t> codes) const {
  if (SuitsATable(*this, data.size())) {
    Hot().look_up_steps(data.size(), CodeTable(*this).View(), data.data(),
                        codes.empty() ? nullptr : codes.first(data.size()).data());
    return;
  }
  for (size_t i = 0; i < data.size(); ++i) {
    const LogCode encoded = Encode(data[i]);
    data[i] = encoded.value;
    if (!codes.empty()) codes[i] = encoded.code;
  }
}

}  // namespace tarlen
