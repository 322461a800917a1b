// When a number counts as zero or as one, for the arithmetic on parameters that the build and the
// reference forwards share.
#pragma once

#include "global/status.h"

namespace tarlen {

// A divisor, factor or addend of a smaller magnitude counts as zero.
inline constexpr double kTolerance = 1e-6;

inline constexpr Status kDivisionByZero{0x8F002};

constexpr bool CountsAsZero(double value) { return -kTolerance < value && value < kTolerance; }
constexpr bool CountsAsOne(double value) { return CountsAsZero(value - 1); }

}  // namespace tarlen
