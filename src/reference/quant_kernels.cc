/*
 * Rounds arrays of doubles to fixed-point or logarithmic codes and finds the properties of an
 * array on which a choice of code depends. The linear and logarithmic quantizers change the data
 * in place, so that the doubles and the codes stay in agreement. Weights that share one magnitude
 * take a shorter path, in which the sign alone decides the code.
 */
#include "reference/quant_kernels.h"

#include <algorithm>
#include <cmath>

#include "global/log.h"
#include "reference/math/hot/hot_kernels.h"
#include "reference/math/log_quantizer.h"

namespace tarlen {
namespace {

constexpr uint16_t SignBit(CodeFormat format) { return 1 << (format.word_length - 1); }

void WriteTernaryCodes(CodeFormat format, ConstValues weights, std::span<uint16_t> codes) {
  const uint16_t sign = SignBit(format);
  const uint16_t one_octave = 1 << format.frac_bits;
  // Zero and NaN fail both tests and get the bare sign bit, which is the code for zero.
  std::ranges::transform(weights, codes.begin(), [&](double weight) -> uint16_t {
    if (weight > 0) return one_octave;
    return weight < 0 ? sign | one_octave : sign;
  });
}

}  // namespace

int32_t SaturateToWord(double value) {
  // Converting NaN or an out-of-range double to an integer is undefined, so NaN leaves first and
  // the rest is clamped before the cast.
  if (std::isnan(value)) return 0;
  return static_cast<int32_t>(std::clamp<double>(value, INT32_MIN, INT32_MAX));
}

int32_t LinearQuantizeScalar(int bit_width, int frac_bits, double x) {
  // For 8 bits the limit is 127: with 4 fraction bits, -9.3 becomes -148.8, rounds to -149 and
  // ends as -127.
  const double limit = std::ldexp(1, bit_width - 1) - 1;
  return SaturateToWord(std::clamp(std::round(std::ldexp(x, frac_bits)), -limit, limit));
}

namespace kernel {

std::vector<int32_t> LinearQuantization(int bit_width, int frac_bits, Values data) {
  std::vector<int32_t> codes;
  codes.reserve(data.size());
  for (double& value : data) {
    codes.push_back(LinearQuantizeScalar(bit_width, frac_bits, value));
    value = std::ldexp(codes.back(), -frac_bits);
  }
  return codes;
}

Status NonlinearQuantization(CodeFormat format, int32_t delta, Values data,
                             std::span<uint16_t> codes) {
  LogQuantizer quantizer{.delta = delta, .frac_bits = format.frac_bits};
  RETURN_IF_FAILED(MaxDelta(format.word_length, quantizer.max_index));
  quantizer.sign_bit = SignBit(format);
  quantizer.Quantize(data, codes);
  return kOk;
}

void PadWeightHigh(std::span<uint16_t> codes) {
  constexpr uint16_t kSign = SignBit(kCodes12);
  // The sign moves from bit 11 to bit 15 and the index to bits 2 to 12, so 0x881 becomes 0x8204.
  for (uint16_t& code : codes) code = (code & (kSign - 1)) << 2 | (code & kSign) << 4;
}

std::optional<double> IsBinaryOrTernaryMode(ConstValues weights) {
  // The first non-zero weight sets the magnitude that the others must match within kTolerance. NaN
  // is neither chosen here nor counted as different.
  const auto first = std::ranges::find_if(weights, [](double w) { return std::abs(w) > 0; });
  const double magnitude = first == weights.end() ? 0 : std::abs(*first);
  const auto differs = [&](double w) {
    return w != 0 && std::abs(std::abs(w) - magnitude) > kTolerance;
  };
  if (std::ranges::any_of(weights, differs)) return std::nullopt;
  return magnitude;
}

void QuantBinaryOrTernaryMode(ConstValues weights, std::span<uint16_t> codes) {
  WriteTernaryCodes(kCodes8, weights, codes);
}

void QuantBinaryOrTernaryModeHigh(ConstValues weights, std::span<uint16_t> codes) {
  WriteTernaryCodes(kCodes12, weights, codes);
  PadWeightHigh(codes);
}

double GetAbsMax(ConstValues values) { return Hot().abs_max(values.size(), values.data()); }

void SparsifyWeight(double rate, Values weights) {
  // The weights 0.1, -0.2, 0.3 and 0.4 at rate 0.5 give rank 2 and threshold 0.2. The comparison
  // below is strict, so only 0.1 is cleared.
  const int32_t rank = SaturateToWord(std::min(rate, 1.0) * static_cast<double>(weights.size()));
  if (rank < 1) return;

  // NaN has no place in an order, so it ranks with the largest.
  std::vector<double> magnitudes(weights.size());
  MapValues(weights, magnitudes, [](double w) { return std::isnan(w) ? INFINITY : std::abs(w); });
  std::ranges::nth_element(magnitudes, magnitudes.begin() + rank - 1);
  const double threshold = magnitudes[rank - 1];
  std::ranges::replace_if(
      weights, [&](double w) { return std::abs(w) < threshold; }, 0.0);
}

}  // namespace kernel
}  // namespace tarlen
