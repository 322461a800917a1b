// The general-purpose registers that an instruction reads and those that it writes, by the
// machine's description of each instruction and its modes: a model of the operands, kept apart from
// the walker's arithmetic so that either can be held against the other.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "isa/instructions.h"

namespace tarlen {

struct GprUse {
  static constexpr size_t kMostReads = 6, kMostWrites = 2;

  std::array<GprId, kMostReads> reads{};
  std::array<GprId, kMostWrites> writes{};
  uint8_t read_count = 0, write_count = 0;

  std::span<const GprId> Reads() const { return {reads.data(), read_count}; }
  std::span<const GprId> Writes() const { return {writes.data(), write_count}; }
};

// A move into the GPR RAM keeps its source's word there without using it, as a save does, so that
// source is not among the reads. A comparison of a register with itself for equality into itself
// reads nothing: its result is 1 whatever the register holds. It is the label of the structured
// control flow.
GprUse GprUseOf(const InstructionBase& inst);

}  // namespace tarlen
