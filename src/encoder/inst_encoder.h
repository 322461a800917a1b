// Turns instructions into 64-bit words: the opcode in bits 0-6, the fields of word_layouts.h, and a
// check bit 63 that makes the number of ones even.
#pragma once

#include <cstdint>
#include <span>

#include "global/public_functions/byte_writer.h"
#include "global/status.h"
#include "isa/instructions.h"

namespace tarlen {

inline constexpr uint32_t kInstructionBytes = sizeof(uint64_t);

inline constexpr Status kJumpWithoutTarget{0xB000C};
inline constexpr Status kNotAnInstruction{0xB000D};
inline constexpr Status kIllegalBitRange{0xB000E};

class InstEncoder {
 public:
  // The buffer takes one word for each instruction, and stays the caller's.
  void SetInstructionBuffer(std::span<uint64_t> words) { m_words = words; }
  void SetBaseAddr(uint32_t base_addr) { m_base_addr = base_addr; }

  // Numbers the instructions by position, resolves the jumps and fills the buffer from its start.
  Status CodeInstSet(std::span<InstructionBase* const> insts);

  // The same for a linked list, whose addresses count bytes and whose words follow the last ones.
  Status CodeInstSet(InstructionBase* first);

  // Gives the word that holds nothing but the low bits of `value` in bits lo to hi.
  static Status SetField(uint32_t value, uint32_t lo, uint32_t hi, uint64_t& out);

 private:
  Status ResolveAddresses(std::span<InstructionBase* const> insts, uint32_t addr_step) const;
  Status CheckRoom(size_t word_count) const;
  Status Visit(const InstructionBase& inst);

  std::span<uint64_t> m_words;
  size_t m_word_index = 0;
  uint32_t m_base_addr = 0;
};

// Appends the words of one program, numbered from 0, as the files hold them.
Status EncodeProgram(std::span<InstructionBase* const> insts, ByteWriter& out);

}  // namespace tarlen
