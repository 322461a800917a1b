// The 8-bit codes' lookup as it was before the count of borders came from a power of the mantissa:
// the count by a polynomial of degree 6 in single precision; as it was with the power one vector at
// a time; and as it was four vectors at a time, before runs of zero took a road of their own. Built
// at each level of the instruction set, so that the benchmark holds the library's kernel against
// it.
#include "log_codes_before.h"

#if defined(__AVX2__)
#include <immintrin.h>
#endif

namespace tarlen::bench_before::TARLEN_CPU_LEVEL {
namespace {

constexpr int64_t kInfinityBits = 0x7FF0'0000'0000'0000;

#if defined(__AVX2__)
// The lanes' registers and their blends.
__m256i Load(const void* at) { return _mm256_loadu_si256(static_cast<const __m256i*>(at)); }
void Store(__m256i values, void* at) { _mm256_storeu_si256(static_cast<__m256i*>(at), values); }
// The blend takes the second where bit 31 of the mask is set.
__m256i Blend(__m256i first, __m256i second, __m256i mask) {
  return _mm256_castps_si256(_mm256_blendv_ps(
      _mm256_castsi256_ps(first), _mm256_castsi256_ps(second), _mm256_castsi256_ps(mask)));
}
// table[index % 16] of eight entries a register, with bit 3 of the index in bit 31 of `upper`.
__m256i Select16(const __m256i (&table)[2], __m256i index, __m256i upper) {
  return Blend(_mm256_permutevar8x32_epi32(table[0], index),
               _mm256_permutevar8x32_epi32(table[1], index), upper);
}
// A constant that the compiler cannot see through: it stays in a register or on the stack, where
// it would otherwise build it again from an immediate in each pass of a loop that holds more
// constants than there are registers.
template <typename Vector>
Vector Opaque(Vector value) {
  asm("" : "+x"(value));
  return value;
}

// Eight 32-bit lanes, the count of borders below a value worked out from the 20 bits of mantissa in
// its high word: t = 16 log2(1 + (mantissa + 1/2) / 2^20) + 1/2, by a polynomial in single
// precision, lies within 4e-5 of its true value, and the count is the integer part of t. A value
// whose t lies within kBand of an integer takes the table. The band takes in every word that holds
// a border, since from the middle of a word to its ends t moves by at most 1.1e-5.
class LogCodeLanes {
 public:
  explicit LogCodeLanes(const LogCodes& log_codes)
      : m_mantissa_high{Load(&log_codes.octave->magnitude_high[0]),
                        Load(&log_codes.octave->magnitude_high[8])},
        m_low{Load(&log_codes.octave->magnitude_low[0]), Load(&log_codes.octave->magnitude_low[8])},
        m_zero_positive(_mm256_set1_epi32(static_cast<int32_t>(log_codes.zero_high[0]))),
        m_zero_negative(_mm256_set1_epi32(static_cast<int32_t>(log_codes.zero_high[1]))),
        m_lowest_positive(_mm256_set1_epi32(log_codes.delta + kBiasedOne)),
        m_lowest_negative(_mm256_set1_epi32(log_codes.delta + kBiasedOne + 1)),
        m_highest(_mm256_set1_epi32(log_codes.delta + kBiasedOne + log_codes.max_index)),
        m_sign_bit(_mm256_set1_epi32(log_codes.sign_bit)),
        m_magnitude_mask(Opaque(_mm256_set1_epi32(INT32_MAX))),
        m_mantissa_mask(Opaque(_mm256_set1_epi32(kMantissaMask))),
        m_finite_limit(Opaque(_mm256_set1_epi32((kInfinityBits >> 32) - 1))),
        m_octave_mask(Opaque(_mm256_set1_epi32(~(LogCodeOctave::kCodes - 1)))),
        m_sign_below(Opaque(_mm256_set1_epi32(INT16_MIN))),
        m_sign_and_exponent(Opaque(_mm256_set1_epi32(~kMantissaMask))),
        m_band(Opaque(_mm256_set1_ps(kBand))) {
    // The magnitudes without the exponent of 1, which the code's own takes the place of.
    for (__m256i& words : m_mantissa_high) words = _mm256_and_si256(words, m_mantissa_mask);
    for (size_t k = 0; k < kTerms; ++k) m_polynomial[k] = Opaque(_mm256_set1_ps(kPolynomial[k]));
  }

  // Codes and values of x[0] to x[7]; false, with nothing stored, where one of them takes the
  // table. The lanes hold the values in the order 0, 1, 4, 5, 2, 3, 6, 7, which the two halves of
  // a register give and take without crossing between them.
  bool Convert(double* x, uint16_t* codes) const {
    const __m256i high = _mm256_castps_si256(_mm256_shuffle_ps(
        _mm256_loadu_ps(reinterpret_cast<const float*>(x)),
        _mm256_loadu_ps(reinterpret_cast<const float*>(x + 4)), _MM_SHUFFLE(3, 1, 3, 1)));
    const __m256i magnitude = _mm256_and_si256(high, m_magnitude_mask);
    const __m256i zero_threshold = Blend(m_zero_positive, m_zero_negative, high);

    const __m256 t = Polynomial(_mm256_cvtepi32_ps(_mm256_and_si256(high, m_mantissa_mask)));
    const __m256i in_octave = _mm256_cvttps_epi32(_mm256_add_ps(t, m_band));
    const __m256i certain =
        _mm256_cmpeq_epi32(in_octave, _mm256_cvttps_epi32(_mm256_sub_ps(t, m_band)));
    const __m256i doubtful = _mm256_or_si256(_mm256_cmpeq_epi32(magnitude, zero_threshold),
                                             _mm256_cmpgt_epi32(magnitude, m_finite_limit));
    if (!_mm256_testc_si256(_mm256_andnot_si256(doubtful, certain), _mm256_set1_epi32(-1)))
      return false;

    // The code's exponent and place in the octave, with the exponent biased as in a double.
    const __m256i sum = _mm256_add_epi32(
        _mm256_and_si256(_mm256_srli_epi32(magnitude, kCodeExponentShift), m_octave_mask),
        in_octave);
    const __m256i code_sum = _mm256_min_epi32(
        _mm256_max_epi32(sum, Blend(m_lowest_positive, m_lowest_negative, high)), m_highest);
    const __m256i zero = _mm256_cmpgt_epi32(zero_threshold, magnitude);
    // With the sign in bit 15 and up; zero takes the sum 0, whose magnitude words are those of 1
    // without its exponent, both 0.
    const __m256i signed_sum = _mm256_andnot_si256(
        zero,
        _mm256_or_si256(code_sum, _mm256_and_si256(_mm256_srai_epi32(high, 16), m_sign_below)));
    const __m256i upper = _mm256_slli_epi32(signed_sum, 28);
    const __m256i value_high = _mm256_or_si256(
        Select16(m_mantissa_high, signed_sum, upper),
        _mm256_and_si256(_mm256_slli_epi32(signed_sum, kCodeExponentShift), m_sign_and_exponent));
    const __m256i value_low = Select16(m_low, signed_sum, upper);
    Store(_mm256_unpacklo_epi32(value_low, value_high), x);
    Store(_mm256_unpackhi_epi32(value_low, value_high), x + 4);
    if (codes) {
      const __m256i index = _mm256_sub_epi32(code_sum, m_lowest_positive);
      const __m256i signed_index =
          _mm256_or_si256(index, _mm256_and_si256(_mm256_srai_epi32(high, 31), m_sign_bit));
      const __m256i code = _mm256_blendv_epi8(signed_index, m_sign_bit, zero);
      const __m128i packed =
          _mm_packus_epi32(_mm256_castsi256_si128(code), _mm256_extracti128_si256(code, 1));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(codes),
                       _mm_shuffle_epi32(packed, _MM_SHUFFLE(3, 1, 2, 0)));
    }
    return true;
  }

 private:
  static constexpr int32_t kMantissaMask = (1 << LogCodeOctave::kExponentShift) - 1;
  // A sum shifted by this much has its exponent where a high word has it.
  static constexpr int kCodeExponentShift =
      LogCodeOctave::kExponentShift - LogCodeOctave::kFracBits;
  static constexpr int32_t kBiasedOne = LogCodeOctave::kExponentBias << LogCodeOctave::kFracBits;
  // The polynomial of t in the mantissa's 20 bits, from the constant term up: near the best of its
  // degree over the octave, with each coefficient scaled to the mantissa's units.
  static constexpr size_t kTerms = 7;
  static constexpr float kPolynomial[kTerms] = {0x1.000692p-1f,  0x1.714496p-16f,  -0x1.6f4388p-37f,
                                                0x1.d16a86p-58f, -0x1.173df2p-78f, 0x1.e1be26p-100f,
                                                -0x1.9287ep-122f};
  // About three times the largest distance from an integer of t at a word that holds a border.
  static constexpr float kBand = 0x1p-13f;

  // In pairs of terms, so that the chain of dependent operations is three deep.
  __m256 Polynomial(__m256 m) const {
    const __m256 m2 = _mm256_mul_ps(m, m);
    const __m256 m4 = _mm256_mul_ps(m2, m2);
    const __m256 low = _mm256_fmadd_ps(m_polynomial[1], m, m_polynomial[0]);
    const __m256 middle = _mm256_fmadd_ps(m_polynomial[3], m, m_polynomial[2]);
    const __m256 high =
        _mm256_fmadd_ps(m_polynomial[6], m2, _mm256_fmadd_ps(m_polynomial[5], m, m_polynomial[4]));
    return _mm256_fmadd_ps(high, m4, _mm256_fmadd_ps(middle, m2, low));
  }

  __m256i m_mantissa_high[2];
  __m256i m_low[2];
  __m256i m_zero_positive;
  __m256i m_zero_negative;
  __m256i m_lowest_positive;
  __m256i m_lowest_negative;
  __m256i m_highest;
  __m256i m_sign_bit;
  __m256i m_magnitude_mask;
  __m256i m_mantissa_mask;
  __m256i m_finite_limit;
  __m256i m_octave_mask;
  __m256i m_sign_below;
  __m256i m_sign_and_exponent;
  __m256 m_band;
  __m256 m_polynomial[kTerms];
};

// The form before the lanes were converted several vectors at once, with fewer steps: eight
// 32-bit lanes, the count of borders below a value worked out from the 20 bits of mantissa in
// its high word: the count is the integer part of t = 16 log2(1 + (mantissa + 1/2) / 2^20) + 1/2,
// which is the exponent of the float 2^t = (1 + (mantissa + 1/2) / 2^20)^16 sqrt(2). The base is
// a float exactly, made from the mantissa's bits; four squarings and the product by sqrt(2) round
// 2^t by at most 17 * 2^-24 of itself. A value whose 2^t lies within kBandUlps ulps of a power of
// two takes the table. The band takes in every word that holds a border: from the middle of a word
// to its ends t moves by at most 1.1e-5, and at each of the 16 borders of an octave the float of
// its word lies at most 104 ulps from a power of two; 138 of the 2^20 words fall in the band.
class PowerLanes {
 public:
  explicit PowerLanes(const LogCodes& log_codes)
      : m_mantissa_high{Load(&log_codes.octave->magnitude_high[0]),
                        Load(&log_codes.octave->magnitude_high[8])},
        m_low{Load(&log_codes.octave->magnitude_low[0]), Load(&log_codes.octave->magnitude_low[8])},
        m_zero_positive(_mm256_set1_epi32(static_cast<int32_t>(log_codes.zero_high[0]))),
        m_zero_negative(_mm256_set1_epi32(static_cast<int32_t>(log_codes.zero_high[1]))),
        m_lowest_positive(_mm256_set1_epi32(log_codes.delta + kBiasedOne)),
        m_lowest_negative(_mm256_set1_epi32(log_codes.delta + kBiasedOne + 1)),
        m_highest(_mm256_set1_epi32(log_codes.delta + kBiasedOne + log_codes.max_index)),
        m_sign_bit(_mm256_set1_epi32(log_codes.sign_bit)),
        m_magnitude_mask(Opaque(_mm256_set1_epi32(INT32_MAX))),
        m_mantissa_mask(Opaque(_mm256_set1_epi32(kMantissaMask))),
        m_finite_limit(Opaque(_mm256_set1_epi32((kInfinityBits >> 32) - 1))),
        m_octave_mask(Opaque(_mm256_set1_epi32(~(LogCodeOctave::kCodes - 1)))),
        m_sign_below(Opaque(_mm256_set1_epi32(INT16_MIN))),
        m_sign_and_exponent(Opaque(_mm256_set1_epi32(~kMantissaMask))),
        m_half_word(Opaque(_mm256_set1_epi32(kHalfWord))),
        m_root_two(Opaque(_mm256_set1_ps(kRootTwo))),
        m_band(Opaque(_mm256_set1_epi32(kBandUlps << kFloatExponentBits))),
        m_float_one(Opaque(_mm256_set1_epi32(kFloatOne))) {
    // The magnitudes without the exponent of 1, which the code's own takes the place of.
    for (__m256i& words : m_mantissa_high) words = _mm256_and_si256(words, m_mantissa_mask);
  }

  // Codes and values of x[0] to x[7]; false, with nothing stored, where one of them takes the
  // table. The lanes hold the values in the order 0, 1, 4, 5, 2, 3, 6, 7, which the two halves of
  // a register give and take without crossing between them.
  bool Convert(double* x, uint16_t* codes) const {
    const __m256i high = _mm256_castps_si256(_mm256_shuffle_ps(
        _mm256_loadu_ps(reinterpret_cast<const float*>(x)),
        _mm256_loadu_ps(reinterpret_cast<const float*>(x + 4)), _MM_SHUFFLE(3, 1, 3, 1)));
    const __m256i magnitude = _mm256_and_si256(high, m_magnitude_mask);
    const __m256i zero_threshold = Blend(m_zero_positive, m_zero_negative, high);

    const __m256i power = PowerOfT(_mm256_and_si256(high, m_mantissa_mask));
    // The mantissa at the top of a lane: a small magnitude lies near a power of two, either way
    // (and half way, whose magnitude stays negative, is taken for doubtful too).
    const __m256i near_border =
        _mm256_cmpgt_epi32(m_band, _mm256_abs_epi32(_mm256_slli_epi32(power, kFloatExponentBits)));
    const __m256i doubtful =
        _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi32(magnitude, zero_threshold),
                                        _mm256_cmpgt_epi32(magnitude, m_finite_limit)),
                        near_border);
    if (!_mm256_testz_si256(doubtful, doubtful)) return false;
    const __m256i in_octave =
        _mm256_srli_epi32(_mm256_sub_epi32(power, m_float_one), kFloatMantissaBits);

    // The code's exponent and place in the octave, with the exponent biased as in a double.
    const __m256i sum = _mm256_add_epi32(
        _mm256_and_si256(_mm256_srli_epi32(magnitude, kCodeExponentShift), m_octave_mask),
        in_octave);
    const __m256i code_sum = _mm256_min_epi32(
        _mm256_max_epi32(sum, Blend(m_lowest_positive, m_lowest_negative, high)), m_highest);
    const __m256i zero = _mm256_cmpgt_epi32(zero_threshold, magnitude);
    // With the sign in bit 15 and up; zero takes the sum 0, whose magnitude words are those of 1
    // without its exponent, both 0.
    const __m256i signed_sum = _mm256_andnot_si256(
        zero,
        _mm256_or_si256(code_sum, _mm256_and_si256(_mm256_srai_epi32(high, 16), m_sign_below)));
    const __m256i upper = _mm256_slli_epi32(signed_sum, 28);
    const __m256i value_high = _mm256_or_si256(
        Select16(m_mantissa_high, signed_sum, upper),
        _mm256_and_si256(_mm256_slli_epi32(signed_sum, kCodeExponentShift), m_sign_and_exponent));
    const __m256i value_low = Select16(m_low, signed_sum, upper);
    Store(_mm256_unpacklo_epi32(value_low, value_high), x);
    Store(_mm256_unpackhi_epi32(value_low, value_high), x + 4);
    if (codes) {
      const __m256i index = _mm256_sub_epi32(code_sum, m_lowest_positive);
      const __m256i signed_index =
          _mm256_or_si256(index, _mm256_and_si256(_mm256_srai_epi32(high, 31), m_sign_bit));
      const __m256i code = _mm256_blendv_epi8(signed_index, m_sign_bit, zero);
      const __m128i packed =
          _mm_packus_epi32(_mm256_castsi256_si128(code), _mm256_extracti128_si256(code, 1));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(codes),
                       _mm_shuffle_epi32(packed, _MM_SHUFFLE(3, 1, 2, 0)));
    }
    return true;
  }

 private:
  static constexpr int32_t kMantissaMask = (1 << LogCodeOctave::kExponentShift) - 1;
  // A sum shifted by this much has its exponent where a high word has it.
  static constexpr int kCodeExponentShift =
      LogCodeOctave::kExponentShift - LogCodeOctave::kFracBits;
  static constexpr int32_t kBiasedOne = LogCodeOctave::kExponentBias << LogCodeOctave::kFracBits;
  // Of a float: the bits of its mantissa, and those of 1.
  static constexpr int kFloatMantissaBits = 23;
  static constexpr int kFloatExponentBits = 9;  // with the sign
  static constexpr int32_t kFloatOne = 0x3F80'0000;
  // The mantissa's 20 bits go to the top of a float's 23, with the half below them.
  static constexpr int kWordToFloat = kFloatMantissaBits - LogCodeOctave::kExponentShift;
  static constexpr int32_t kHalfWord = kFloatOne | 1 << (kWordToFloat - 1);
  static constexpr float kRootTwo = 0x1.6a09e6p+0f;
  // About five times the largest distance from a power of two of 2^t at a word that holds a border.
  static constexpr int32_t kBandUlps = 512;

  // The bits of the float 2^t, from the 20 bits of a high word's mantissa.
  __m256i PowerOfT(__m256i mantissa) const {
    const __m256 base = _mm256_castsi256_ps(
        _mm256_or_si256(_mm256_slli_epi32(mantissa, kWordToFloat), m_half_word));
    const __m256 square = _mm256_mul_ps(base, base);
    const __m256 fourth = _mm256_mul_ps(square, square);
    const __m256 eighth = _mm256_mul_ps(fourth, fourth);
    return _mm256_castps_si256(_mm256_mul_ps(_mm256_mul_ps(eighth, eighth), m_root_two));
  }

  __m256i m_mantissa_high[2];
  __m256i m_low[2];
  __m256i m_zero_positive;
  __m256i m_zero_negative;
  __m256i m_lowest_positive;
  __m256i m_lowest_negative;
  __m256i m_highest;
  __m256i m_sign_bit;
  __m256i m_magnitude_mask;
  __m256i m_mantissa_mask;
  __m256i m_finite_limit;
  __m256i m_octave_mask;
  __m256i m_sign_below;
  __m256i m_sign_and_exponent;
  __m256i m_half_word;
  __m256 m_root_two;
  __m256i m_band;
  __m256i m_float_one;
};

// The blend takes the second where bit 31 of the mask is set. GCC turns the intrinsic into a choice
// by the mask's sign, and then makes the whole mask by a comparison before each blend, so for it
// the blend is written as the instruction itself. Clang keeps the intrinsic as the one instruction,
// and given the instruction it would store the second to the stack to read it from there.
__m256i BlendAsInLibrary(__m256i first, __m256i second, __m256i mask) {
#if defined(__clang__)
  return _mm256_castps_si256(_mm256_blendv_ps(
      _mm256_castsi256_ps(first), _mm256_castsi256_ps(second), _mm256_castsi256_ps(mask)));
#else
  __m256i blended;
  asm("vblendvps %3, %2, %1, %0" : "=x"(blended) : "x"(first), "xm"(second), "x"(mask));
  return blended;
#endif
}
// table[index % 16] of eight entries a register, with bit 3 of the index in bit 31 of `upper`.
__m256i Select16AsInLibrary(const __m256i (&table)[2], __m256i index, __m256i upper) {
  return BlendAsInLibrary(_mm256_permutevar8x32_epi32(table[0], index),
                          _mm256_permutevar8x32_epi32(table[1], index), upper);
}

// The form before runs of zero took a road of their own, four vectors at a time: eight 32-bit
// lanes, the count of borders below a value worked out from the 20 bits of mantissa in
// its high word: the count is the integer part of t = 16 log2(1 + (mantissa + 1/2) / 2^20) + 1/2,
// which is the exponent of the float 2^t = (1 + (mantissa + 1/2) / 2^20)^16 sqrt(2). The base is
// a float exactly, made from the mantissa's bits; four squarings and the product by sqrt(2) round
// 2^t by at most 17 * 2^-24 of itself (the product is by 2 sqrt(2), which moves the exponent
// alone). A value whose 2^t lies within kBandUlps ulps of a power of two takes the table. The band
// takes in every word that holds a border: from the middle of a word to its ends t moves by at
// most 1.1e-5, and at each of the 16 borders of an octave the float of its word lies at most 104
// ulps from a power of two; 138 of the 2^20 words fall in the band.
class FourLanes {
 public:
  // Vectors converted at once: the steps of one vector wait on each other, and the processor takes
  // those of the others meanwhile.
  static constexpr size_t kInFlight = 4;

  explicit FourLanes(const LogCodes& log_codes)
      : m_low{Load(&log_codes.octave->magnitude_low[0]), Load(&log_codes.octave->magnitude_low[8])},
        m_zero_positive(_mm256_set1_epi32(static_cast<int32_t>(log_codes.zero_high[0]))),
        m_zero_negative(_mm256_set1_epi32(static_cast<int32_t>(log_codes.zero_high[1]))),
        m_lowest_positive(_mm256_set1_epi32(log_codes.delta + kSumOfOne)),
        m_lowest_negative(_mm256_set1_epi32(log_codes.delta + kSumOfOne + 1)),
        m_highest(_mm256_set1_epi32(log_codes.delta + kSumOfOne + log_codes.max_index)),
        m_sign_bit(_mm256_set1_epi32(log_codes.sign_bit)),
        m_magnitude_mask(Opaque(_mm256_set1_epi32(INT32_MAX))),
        m_mantissa_mask(Opaque(_mm256_set1_epi32(kMantissaMask))),
        m_finite_limit(Opaque(_mm256_set1_epi32((kInfinityBits >> 32) - 1))),
        m_octave_mask(Opaque(_mm256_set1_epi32(~(LogCodeOctave::kCodes - 1)))),
        m_half_word(Opaque(_mm256_set1_epi32(kHalfWord))),
        m_root_eight(Opaque(_mm256_set1_ps(kRootTwo * (1 << kCountOffsetExponent)))),
        m_band(Opaque(_mm256_set1_epi32(kBandUlps << kFloatExponentBits))),
        m_zero_sum(Opaque(_mm256_set1_epi32(kCountOffset))) {
    // The high words of the magnitudes are added to the sum shifted to a high word's exponent: so
    // each has its exponent of 1 taken out, and what the sum's place in the octave and its offset
    // add in the shift taken off (modulo 2^32). The zero sum's words come to 0.
    alignas(32) uint32_t words[LogCodeOctave::kCodes];
    for (uint32_t k = 0; k < LogCodeOctave::kCodes; ++k) {
      words[k] = (log_codes.octave->magnitude_high[k] & kMantissaMask) - (k << kCodeExponentShift) -
                 (uint32_t{kCountOffset} << kCodeExponentShift);
    }
    m_mantissa_high[0] = Load(&words[0]);
    m_mantissa_high[1] = Load(&words[8]);
  }

  // Codes and values of x[0] to x[8 K - 1]; false, with nothing stored, where one of them takes
  // the table. The lanes hold each eight values in the order 0, 1, 4, 5, 2, 3, 6, 7, which the two
  // halves of a register give and take without crossing between them.
  template <size_t K>
  bool Convert(double* x, uint16_t* codes) const {
    __m256i high[K], magnitude[K], zero_threshold[K], power[K], doubtful[K];
    for (size_t k = 0; k < K; ++k) {
      high[k] = _mm256_castps_si256(_mm256_shuffle_ps(
          _mm256_loadu_ps(reinterpret_cast<const float*>(x + 8 * k)),
          _mm256_loadu_ps(reinterpret_cast<const float*>(x + 8 * k + 4)), _MM_SHUFFLE(3, 1, 3, 1)));
      magnitude[k] = _mm256_and_si256(high[k], m_magnitude_mask);
      zero_threshold[k] = BlendAsInLibrary(m_zero_positive, m_zero_negative, high[k]);
      power[k] = PowerOfT(_mm256_and_si256(high[k], m_mantissa_mask));
    }
    for (size_t k = 0; k < K; ++k) {
      // The mantissa at the top of a lane: a small magnitude lies near a power of two, either way
      // (and half way, whose magnitude stays negative, is taken for doubtful too).
      const __m256i near_border = _mm256_cmpgt_epi32(
          m_band, _mm256_abs_epi32(_mm256_slli_epi32(power[k], kFloatExponentBits)));
      doubtful[k] =
          _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi32(magnitude[k], zero_threshold[k]),
                                          _mm256_cmpgt_epi32(magnitude[k], m_finite_limit)),
                          near_border);
    }
    for (size_t k = 1; k < K; ++k) doubtful[0] = _mm256_or_si256(doubtful[0], doubtful[k]);
    if (!_mm256_testz_si256(doubtful[0], doubtful[0])) return false;
    for (size_t k = 0; k < K; ++k) {
      // The count of borders plus kCountOffset, a whole number of octaves.
      const __m256i in_octave = _mm256_srli_epi32(power[k], kFloatMantissaBits);

      // The code's exponent and place in the octave, with the exponent biased as in a double.
      const __m256i sum = _mm256_add_epi32(
          _mm256_and_si256(_mm256_srli_epi32(magnitude[k], kCodeExponentShift), m_octave_mask),
          in_octave);
      const __m256i code_sum = _mm256_min_epi32(
          _mm256_max_epi32(sum, BlendAsInLibrary(m_lowest_positive, m_lowest_negative, high[k])),
          m_highest);
      const __m256i zero = _mm256_cmpgt_epi32(zero_threshold[k], magnitude[k]);
      // Zero takes the sum of the offset alone, whose magnitude words both come to 0, and no sign.
      // The sign is ORed in apart, which takes a shift fewer.
      const __m256i zero_or_sum = BlendAsInLibrary(code_sum, m_zero_sum, zero);
      const __m256i sign =
          _mm256_andnot_si256(zero, _mm256_andnot_si256(m_magnitude_mask, high[k]));
      const __m256i upper = _mm256_slli_epi32(zero_or_sum, 28);
      const __m256i value_high =
          _mm256_or_si256(_mm256_add_epi32(Select16AsInLibrary(m_mantissa_high, zero_or_sum, upper),
                                           _mm256_slli_epi32(zero_or_sum, kCodeExponentShift)),
                          sign);
      const __m256i value_low = Select16AsInLibrary(m_low, zero_or_sum, upper);
      Store(_mm256_unpacklo_epi32(value_low, value_high), x + 8 * k);
      Store(_mm256_unpackhi_epi32(value_low, value_high), x + 8 * k + 4);
      if (codes) {
        const __m256i index = _mm256_sub_epi32(code_sum, m_lowest_positive);
        const __m256i signed_index =
            _mm256_or_si256(index, _mm256_and_si256(_mm256_srai_epi32(high[k], 31), m_sign_bit));
        const __m256i code = _mm256_blendv_epi8(signed_index, m_sign_bit, zero);
        const __m128i packed =
            _mm_packus_epi32(_mm256_castsi256_si128(code), _mm256_extracti128_si256(code, 1));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(codes + 8 * k),
                         _mm_shuffle_epi32(packed, _MM_SHUFFLE(3, 1, 2, 0)));
      }
    }
    return true;
  }

 private:
  static constexpr int32_t kMantissaMask = (1 << LogCodeOctave::kExponentShift) - 1;
  // A sum shifted by this much has its exponent where a high word has it.
  static constexpr int kCodeExponentShift =
      LogCodeOctave::kExponentShift - LogCodeOctave::kFracBits;
  static constexpr int32_t kBiasedOne = LogCodeOctave::kExponentBias << LogCodeOctave::kFracBits;
  // The count comes out of a float's exponent with its bias of 127 and this much more, so that
  // the offset is a whole number of octaves (8) and leaves the place in the octave as it is. The
  // sums carry it, within their 15 bits.
  static constexpr int kCountOffsetExponent = 1;
  static constexpr int32_t kCountOffset = 127 + kCountOffsetExponent;
  static constexpr int32_t kSumOfOne = kBiasedOne + kCountOffset;
  // Of a float: the bits of its mantissa, and those of 1.
  static constexpr int kFloatMantissaBits = 23;
  static constexpr int kFloatExponentBits = 9;  // with the sign
  static constexpr int32_t kFloatOne = 0x3F80'0000;
  static_assert(kCountOffset % LogCodeOctave::kCodes == 0);
  // The mantissa's 20 bits go to the top of a float's 23, with the half below them.
  static constexpr int kWordToFloat = kFloatMantissaBits - LogCodeOctave::kExponentShift;
  static constexpr int32_t kHalfWord = kFloatOne | 1 << (kWordToFloat - 1);
  static constexpr float kRootTwo = 0x1.6a09e6p+0f;
  // About five times the largest distance from a power of two of 2^t at a word that holds a border.
  static constexpr int32_t kBandUlps = 512;

  // The bits of the float 2^t, from the 20 bits of a high word's mantissa.
  __m256i PowerOfT(__m256i mantissa) const {
    const __m256 base = _mm256_castsi256_ps(
        _mm256_or_si256(_mm256_slli_epi32(mantissa, kWordToFloat), m_half_word));
    const __m256 square = _mm256_mul_ps(base, base);
    const __m256 fourth = _mm256_mul_ps(square, square);
    const __m256 eighth = _mm256_mul_ps(fourth, fourth);
    return _mm256_castps_si256(_mm256_mul_ps(_mm256_mul_ps(eighth, eighth), m_root_eight));
  }

  __m256i m_mantissa_high[2];
  __m256i m_low[2];
  __m256i m_zero_positive;
  __m256i m_zero_negative;
  __m256i m_lowest_positive;
  __m256i m_lowest_negative;
  __m256i m_highest;
  __m256i m_sign_bit;
  __m256i m_magnitude_mask;
  __m256i m_mantissa_mask;
  __m256i m_finite_limit;
  __m256i m_octave_mask;
  __m256i m_half_word;
  __m256 m_root_eight;  // 2 sqrt(2)
  __m256i m_band;
  __m256i m_zero_sum;
};

// Vectors of eight values by `FourLanes`, four at a time, each by the table where the lanes leave
// it, and the rest by the table.
void LookUpLogCodesByFour(size_t n, const LogCodes& log_codes, double* x, uint16_t* codes) {
  constexpr size_t kBlock = 8;
  const FourLanes lanes(log_codes);
  size_t i = 0;
  const auto convert = [&](size_t at) {
    if (!lanes.template Convert<1>(x + at, codes ? codes + at : nullptr))
      Hot().look_up_steps(kBlock, log_codes.table, x + at, codes ? codes + at : nullptr);
  };
  for (; i + FourLanes::kInFlight * kBlock <= n; i += FourLanes::kInFlight * kBlock) {
    if (lanes.template Convert<FourLanes::kInFlight>(x + i, codes ? codes + i : nullptr)) continue;
    for (size_t k = 0; k < FourLanes::kInFlight; ++k) convert(i + k * kBlock);
  }
  for (; i + kBlock <= n; i += kBlock) convert(i);
  Hot().look_up_steps(n - i, log_codes.table, x + i, codes ? codes + i : nullptr);
}

void LookUpLogCodesByPower(size_t n, const LogCodes& log_codes, double* x, uint16_t* codes) {
  constexpr size_t kBlock = 8;
  const PowerLanes lanes(log_codes);
  size_t i = 0;
  for (; i + kBlock <= n; i += kBlock) {
    if (!lanes.Convert(x + i, codes ? codes + i : nullptr))
      Hot().look_up_steps(kBlock, log_codes.table, x + i, codes ? codes + i : nullptr);
  }
  Hot().look_up_steps(n - i, log_codes.table, x + i, codes ? codes + i : nullptr);
}

void LookUpLogCodes(size_t n, const LogCodes& log_codes, double* x, uint16_t* codes) {
  constexpr size_t kBlock = 8;
  const LogCodeLanes lanes(log_codes);
  size_t i = 0;
  for (; i + kBlock <= n; i += kBlock) {
    if (!lanes.Convert(x + i, codes ? codes + i : nullptr))
      Hot().look_up_steps(kBlock, log_codes.table, x + i, codes ? codes + i : nullptr);
  }
  Hot().look_up_steps(n - i, log_codes.table, x + i, codes ? codes + i : nullptr);
}
#else
void LookUpLogCodes(size_t n, const LogCodes& log_codes, double* x, uint16_t* codes) {
  Hot().look_up_steps(n, log_codes.table, x, codes);
}

void LookUpLogCodesByPower(size_t n, const LogCodes& log_codes, double* x, uint16_t* codes) {
  Hot().look_up_steps(n, log_codes.table, x, codes);
}

void LookUpLogCodesByFour(size_t n, const LogCodes& log_codes, double* x, uint16_t* codes) {
  Hot().look_up_steps(n, log_codes.table, x, codes);
}
#endif

}  // namespace

extern const tarlen::LookUpLogCodes kLookUpLogCodes = LookUpLogCodes;
extern const tarlen::LookUpLogCodes kLookUpLogCodesByPower = LookUpLogCodesByPower;
extern const tarlen::LookUpLogCodes kLookUpLogCodesByFour = LookUpLogCodesByFour;

}  // namespace tarlen::bench_before::TARLEN_CPU_LEVEL
