// Deltas: the scales of the accelerator's logarithmic codes. With F fraction bits, the delta d
// stands for the factor 2^(d / 2^F).
#pragma once

#include <cstdint>

#include "global/status.h"
#include "reference/forward.h"
#include "reference/math/elementwise.h"

namespace tarlen {

inline constexpr Status kWordLengthError{0x8001A};

// A logarithmic code is a sign bit over a magnitude index m, and stands for 2^((d + m) / 2^F). The
// sign bit over m = 0 means zero.
struct CodeFormat {
  int32_t word_length;
  int32_t frac_bits;

  bool operator==(const CodeFormat&) const = default;
};

inline constexpr CodeFormat kCodes8{.word_length = 8, .frac_bits = 4};
inline constexpr CodeFormat kCodes12{.word_length = 12, .frac_bits = 7};

// The largest magnitude index of a code.
Status MaxDelta(int32_t word_length, int32_t& max_index);

// The hardware takes deltas from minus this to plus this.
int32_t DeltaScope(int32_t word_length);

// The magnitude that gives the lowest delta; smaller ones count as this.
double MinQuantMagnitude(int32_t word_length);

// The delta whose largest code is the step at or below `magnitude`, kept within the hardware's
// scope.
Status DeltaOfMagnitude(const ForwardContext& context, CodeFormat format, double magnitude,
                        int32_t& delta);

// The same for the largest magnitude in `data`.
Status ComputeNonlinearQuantizationDelta(const ForwardContext& context, CodeFormat format,
                                         ConstValues data, int32_t& delta);

// The factor that a delta stands for. As in the hardware, bits beyond its scope do not count.
double DeltaToScale(int32_t delta, CodeFormat format);

}  // namespace tarlen
