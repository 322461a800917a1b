// Rounding to the nearest logarithmic code: the index m stands for 2^((delta + m) / 2^frac_bits).
#pragma once

#include <cstdint>
#include <span>

#include "reference/math/elementwise.h"

namespace tarlen {

struct LogCodes;

// A kernel of the kind of the levels' look_up_log_codes.
using LookUpLogCodes = void (*)(size_t n, const LogCodes& log_codes, double* x, uint16_t* codes);

struct LogCode {
  uint16_t code;
  double value;  // what the code stands for

  bool operator==(const LogCode&) const = default;
};

struct LogQuantizer {
  int32_t delta;
  int32_t frac_bits;
  int32_t max_index;
  uint16_t sign_bit;  // alone, it is the code of zero; so negative values start at index 1

  // The definition. NaN, and magnitudes up to half the smallest code of their sign, give zero.
  LogCode Encode(double x) const;

  // Replaces each value by that of its code, and stores the codes unless `codes` is empty. Gives
  // the bits of Encode, many times faster.
  void Quantize(Values data, std::span<uint16_t> codes) const;

  // The same by a table of steps alone, the older road, where Quantize would take a table.
  void QuantizeByTable(Values data, std::span<uint16_t> codes) const;

  // The same as Quantize, with the codes from the bits of a value counted by the buckets of an
  // octave, the older road.
  void QuantizeByBuckets(Values data, std::span<uint16_t> codes) const;

  // The same as Quantize, by `look_up`: so that a measurement can hold an older form of the
  // levels' kernel against the library's.
  void QuantizeBy(LookUpLogCodes look_up, Values data, std::span<uint16_t> codes) const;
};

}  // namespace tarlen
