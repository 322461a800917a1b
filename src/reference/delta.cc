/*
 * Converts magnitudes into deltas and deltas back into factors. DeltaOfMagnitude takes the
 * logarithm in steps of 1/2^F, subtracts the largest magnitude index and clamps; DeltaToScale goes
 * back by adding up the weights of the set bits. Both read their limits by word length, and
 * MaxDelta is the one place that refuses a length other than 8 or 12.
 */
#include "reference/delta.h"

#include <algorithm>
#include <cmath>

#include "global/log.h"
#include "reference/quant_kernels.h"

namespace tarlen {
namespace {

struct WordLimits {
  int32_t max_index;
  int32_t scope;  // deltas lie in [-scope, scope]
  double min_magnitude;
  int lowest_exponent;  // the weight of the last bit of a delta, as a power of two
};

constexpr WordLimits kLimits8{127, 511, 6.22435678e-8, -4};
constexpr WordLimits kLimits12{1407, 4095, 4.794263368e-7, -7};
constexpr int kHighestExponent = 4;

// Every length but 8 gets the limits of 12, so a caller that needs an unknown length refused goes
// through MaxDelta first.
const WordLimits& LimitsOf(int32_t word_length) {
  return word_length == kCodes8.word_length ? kLimits8 : kLimits12;
}

int32_t MakeDeltaInScope(const ForwardContext& context, int32_t word_length, int32_t delta) {
  const int32_t scope = DeltaScope(word_length);
  LOG_TRACE(context.m_dump_enabled && delta < -scope,
            "delta[%d] < delta_min[%d], set it to delta_min.\n", delta, -scope);
  LOG_TRACE(context.m_dump_enabled && delta > scope,
            "delta[%d] > delta_max[%d], set it to delta_max.\n", delta, scope);
  return std::clamp(delta, -scope, scope);
}

}  // namespace

Status MaxDelta(int32_t word_length, int32_t& max_index) {
  if (word_length != kCodes8.word_length && word_length != kCodes12.word_length)
    return LOG_FAILURE(kWordLengthError, "Unrecognized word length.\n");
  max_index = LimitsOf(word_length).max_index;
  return kOk;
}

int32_t DeltaScope(int32_t word_length) { return LimitsOf(word_length).scope; }

double MinQuantMagnitude(int32_t word_length) { return LimitsOf(word_length).min_magnitude; }

Status DeltaOfMagnitude(const ForwardContext& context, CodeFormat format, double magnitude,
                        int32_t& delta) {
  int32_t max_index = 0;
  RETURN_IF_FAILED(MaxDelta(format.word_length, max_index));
  // Behind a max pooling the magnitude lies exactly on a step and the last bit decides, so no other
  // way of taking this logarithm will do.
  const double octaves = std::log2(std::max(MinQuantMagnitude(format.word_length), magnitude));
  // For example, with 8-bit codes a magnitude of 6 has log2 2.585, so 41.36 steps, floored to 41,
  // and the delta is 41 - 127 = -86. Code 127 then stands for 2^(41/16), about 5.91.
  const double steps = std::floor(std::ldexp(octaves, format.frac_bits));
  delta = MakeDeltaInScope(context, format.word_length, SaturateToWord(steps - max_index));
  return kOk;
}

Status ComputeNonlinearQuantizationDelta(const ForwardContext& context, CodeFormat format,
                                         ConstValues data, int32_t& delta) {
  return DeltaOfMagnitude(context, format, kernel::GetAbsMax(data), delta);
}

double DeltaToScale(int32_t delta, CodeFormat format) {
  // Widening first keeps the absolute value of the lowest int32_t defined.
  const auto bits = static_cast<uint32_t>(std::abs(int64_t{delta}));
  double octaves = 0;
  // Bit e + F weighs 2^e. With F = 4, delta -24 has bits 4 and 3 set, which gives 1 + 0.5 octaves
  // and the factor 2^-1.5.
  for (int e = kHighestExponent; e >= LimitsOf(format.word_length).lowest_exponent; --e)
    octaves += std::ldexp(bits >> ((e + format.frac_bits) & 31) & 1, e);
  return std::pow(2.0, delta < 0 ? -octaves : octaves);
}

}  // namespace tarlen
