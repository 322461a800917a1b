/*
 * Cuts the bits of a double's magnitude into equal buckets and gives each bucket a border, with
 * the value and code on either side of it. The constructor fills the arrays with the buckets of
 * the positive numbers first and then those of the negative. View lends these arrays out as a
 * StepTable, which is good only while they live unchanged.
 */
#include "code_table_before.h"

#include <bit>

namespace tarlen {
namespace {

constexpr int kMantissaBits = 52;

int64_t BitsOf(double magnitude) { return std::bit_cast<int64_t>(magnitude); }

}  // namespace

// With 4 fraction bits the shift is 52 - 4 - 1 = 47, which splits each octave into 32 buckets.
CodeTableBefore::CodeTableBefore(const LogQuantizer& quantizer,
                                 const std::vector<int64_t>& scale_borders,
                                 const std::vector<double>& scale_magnitudes)
    : m_shift(kMantissaBits - quantizer.frac_bits - 1) {
  std::vector<int64_t> borders;
  std::vector<double> magnitudes;
  for (int index = 0; index <= quantizer.max_index; ++index) {
    borders.push_back(scale_borders[index]);
    magnitudes.push_back(scale_magnitudes[index]);
  }
  const auto zero_threshold = [&](int lowest) { return 0.5 * magnitudes[lowest]; };
  // The extra bucket in front holds no border, so both its sides are zero.
  m_first_bucket = (BitsOf(zero_threshold(0)) >> m_shift) - 1;
  m_last_bucket = borders.back() >> m_shift;
  const size_t bucket_count = 2 * (m_last_bucket - m_first_bucket + 1);
  m_steps.reserve(bucket_count);
  m_values.reserve(2 * bucket_count);
  m_codes.reserve(2 * bucket_count);

  // The positive pass must come first, as the negative one overwrites borders[1].
  for (const bool negative : {false, true}) {
    // The sign bit alone is the code of zero, so negative indices start at 1.
    const int lowest = negative ? 1 : 0;
    borders[lowest] = BitsOf(zero_threshold(lowest)) + 1;
    LogCode below{quantizer.sign_bit, 0.0};
    int index = lowest;
    for (int64_t bucket = m_first_bucket; bucket <= m_last_bucket; ++bucket) {
      // The index moves by at most one a bucket; a second border in the same bucket would never be
      // matched.
      const bool has_border = borders[index] >> m_shift == bucket;
      const LogCode above =
          has_border ? LogCode{static_cast<uint16_t>(negative ? quantizer.sign_bit | index : index),
                               negative ? -magnitudes[index] : magnitudes[index]}
                     : below;
      AddBucket(below, borders[index], above);
      below = above;
      index += has_border;
    }
  }
}

StepTable CodeTableBefore::View() const {
  return {m_shift, m_first_bucket, m_last_bucket, m_steps.data(), m_values.data(), m_codes.data()};
}

// Bucket i keeps its border at i and its sides at 2i and 2i + 1.
void CodeTableBefore::AddBucket(LogCode below, int64_t border, LogCode above) {
  m_steps.push_back(border);
  for (const LogCode& side : {below, above}) {
    m_values.push_back(side.value);
    m_codes.push_back(side.code);
  }
}

}  // namespace tarlen
