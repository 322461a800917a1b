// Turning arrays of doubles into the accelerator's linear and logarithmic codes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "global/status.h"
#include "reference/delta.h"
#include "reference/math/elementwise.h"

namespace tarlen {

// Truncates toward zero. A value out of range gives the nearest word, and NaN gives 0.
int32_t SaturateToWord(double value);

// The fixed-point code of `x`: rounded with halves away from zero and saturated symmetrically, so
// that the most negative word never appears. NaN gives 0.
int32_t LinearQuantizeScalar(int bit_width, int frac_bits, double x);

namespace kernel {

// Gives the fixed-point codes of `data`, and replaces each value by what its code stands for.
std::vector<int32_t> LinearQuantization(int bit_width, int frac_bits, Values data);

// Replaces each value by what its logarithmic code stands for. `codes` is empty or receives them.
Status NonlinearQuantization(CodeFormat format, int32_t delta, Values data,
                             std::span<uint16_t> codes = {});

// Moves 12-bit codes into the 16-bit layout that the accelerator reads.
void PadWeightHigh(std::span<uint16_t> codes);

// The magnitude that all non-zero weights have in common (0 when there are none), if they have one.
std::optional<double> IsBinaryOrTernaryMode(ConstValues weights);

// The codes of such weights: zero, or the sign over the index one octave above the weight factor.
void QuantBinaryOrTernaryMode(ConstValues weights, std::span<uint16_t> codes);
void QuantBinaryOrTernaryModeHigh(ConstValues weights, std::span<uint16_t> codes);

// The largest magnitude, or 0. NaN does not count.
double GetAbsMax(ConstValues values);

// Clears the weights whose magnitude is below that of the (rate * count)-th smallest.
void SparsifyWeight(double rate, Values weights);

}  // namespace kernel
}  // namespace tarlen
