// The fields of the jumps, and of the instructions that set flags and wait for them.
#pragma once

#include <cstdint>

#include "isa/operands.h"

namespace tarlen {

class InstructionBase;

struct GotoFields {
  InstructionBase* target = nullptr;  // null until the instruction to land on exists
  uint32_t target_addr = 0;           // filled in by the encoder
};

// Jumps when a register is not zero, or when a flag equals `value_flag`.
struct GotoConFields {
  GprOrFlag con_reg{};
  InstructionBase* target = nullptr;
  bool value_flag = false;  // stays 0 in the register form
  uint32_t target_addr = 0;
};

// Writes `value_flag` into the flags of `bit_list`.
struct FlagSetFields {
  bool value_flag = false;
  FlagBits bit_list{};
  // Assembly source names these three, but the instruction word has no room for them.
  bool layer_debug_flag = false, task_debug_flag = false, instr_debug_flag = false;
};

struct WaitUntilFields {
  bool is_clear_flag = false;
  FlagBits bit_list{};
};

// Copies a general-purpose register into a configuration register.
struct ConfigSetFields {
  GprId src_addr_reg{};
  RegNumList reg_num = CONFIG_RESULT_ADDR_LOW;
};

// Selects a computing engine.
struct MatrixSetFields {
  bool engine_valid = false;
  int32_t engine = 0;
  std::bitset<32> bit_list{};
};

}  // namespace tarlen
