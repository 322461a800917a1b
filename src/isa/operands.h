// The kinds of operand that several instructions share.
#pragma once

#include <bitset>
#include <cstdint>

#include "isa/registers.h"

namespace tarlen {

// `value` with 12 fractional bits: multiplied in single precision and truncated, never rounded.
// A value beyond 32 bits saturates, and NaN gives 0.
constexpr int32_t ToFixed12(float value) {
  constexpr float kLimit = 0x1p31f;
  constexpr float kOne = 1 << 12;
  const float scaled = value * kOne;
  if (scaled >= kLimit) return INT32_MAX;
  if (scaled > -kLimit) return static_cast<int32_t>(scaled);
  return scaled < 0 ? INT32_MIN : 0;
}

// The engine fields have two bits: four computing engines.
inline constexpr int32_t kLastEngine = 3;

// A source that is either a register or a 32-bit immediate; `is_immediate` is the word's mode flag.
struct Operand {
  constexpr Operand(GprId reg = REG_FLX_00)
      : bits(static_cast<uint32_t>(reg)), is_immediate(false) {}
  constexpr Operand(uint32_t value) : bits(value), is_immediate(true) {}
  constexpr Operand(int32_t value) : Operand(static_cast<uint32_t>(value)) {}
  constexpr Operand(float value) : Operand(ToFixed12(value)) {}

  uint32_t bits;
  bool is_immediate;
};

// Where a truth value lives: in a register or in a flag. `is_flag` is a comparison's address flag
// and a conditional jump's type flag.
struct GprOrFlag {
  constexpr GprOrFlag(GprId reg = REG_FLX_00)
      : number(static_cast<uint32_t>(reg)), is_flag(false) {}
  constexpr GprOrFlag(FlagRegisterId flag) : number(static_cast<uint32_t>(flag)), is_flag(true) {}

  uint32_t number;
  bool is_flag;
};

// Masks designate slices of the input buffer.
using Mask2 = std::bitset<2>;
using Mask4 = std::bitset<4>;

// A four-bit lane field from a lane count worked out in 32 bits; the field keeps the low bits.
constexpr Mask4 LaneField(uint32_t lanes) { return Mask4{lanes}; }

}  // namespace tarlen
