// Which value of each instruction class goes to which bits of its 64-bit word.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "isa/instructions.h"

namespace tarlen {

struct WordField {
  const char* label;  // as the trace names it
  uint32_t lo, hi;    // both ends included
  uint32_t value;     // not yet cut to the field's width
};

using WordLayout = std::vector<WordField>;

// The fields between the opcode and the check bit; nothing for an object of no instruction class.
std::optional<WordLayout> GetWordLayout(const InstructionBase& inst);

}  // namespace tarlen
