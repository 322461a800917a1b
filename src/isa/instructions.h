// The accelerator's instructions as objects. Each class of opcodes.h is the common base plus a
// plain struct of fields, which it takes as one aggregate:
//
//   SSAddInst add({sum, carry, address, 16});
//   DataLoadInst load({.data_len = length, .report_flag = true});
//
// The fields of a struct stand in the order of its factory's parameters. Their bit positions are
// the encoder's business.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <vector>

#include "isa/calculation_fields.h"
#include "isa/control_fields.h"
#include "isa/movement_fields.h"
#include "isa/opcodes.h"
#include "isa/scalar_fields.h"
#include "isa/vector_fields.h"

namespace tarlen {

class InstructionBase {
 public:
  InstructionBase() = default;
  // Jumps and address patches hold instructions by pointer.
  InstructionBase(const InstructionBase&) = delete;
  InstructionBase& operator=(const InstructionBase&) = delete;
  virtual ~InstructionBase() = default;

  InstOpCode GetOpcode() const { return m_opcode; }
  InstructionBase* GetNext() const { return m_next; }
  void SetNext(InstructionBase* next) { m_next = next; }
  uint32_t GetAddr() const { return m_addr; }
  void SetAddr(uint32_t addr) { m_addr = addr; }

  // This instruction as class T, or null when it is of another class.
  template <typename T>
  T* As() {
    return m_opcode == T::kOpcode ? static_cast<T*>(this) : nullptr;
  }
  template <typename T>
  const T* As() const {
    return m_opcode == T::kOpcode ? static_cast<const T*>(this) : nullptr;
  }

  // Returns `visitor.Visit(inst)`, with `inst` of this instruction's own class. Include
  // isa/visit.h to call it.
  template <typename Visitor>
  decltype(auto) Accept(Visitor&& visitor) const;

  // Only the two jumps have a target; on other classes the setters do nothing.
  bool IsJump() const { return m_opcode == InstOpCode::GOTO || m_opcode == InstOpCode::GOTO_CON; }
  InstructionBase* GetTarget() const;
  void SetTarget(InstructionBase* target);
  uint32_t GetTargetAddr() const;
  void SetTargetAddr(uint32_t addr);

  // Turns a register move into a move of `value`; does nothing to other classes.
  void SetImmediate(uint32_t value);

  // Writes the instruction as one line of the instruction dump.
  void Print(std::ostream& os) const;

 protected:
  explicit InstructionBase(InstOpCode opcode) : m_opcode(opcode) {}

 private:
  InstructionBase* m_next = nullptr;
  InstOpCode m_opcode{};
  uint32_t m_addr = 0;
};

template <InstOpCode Opcode, typename FieldStruct>
struct Inst final : InstructionBase, FieldStruct {
  using Fields = FieldStruct;
  static constexpr InstOpCode kOpcode = Opcode;

  explicit Inst(const Fields& fields = {}) : InstructionBase(Opcode), Fields(fields) {}
};

// A type name cannot stand in parentheses.
#define TARLEN_INST_CLASS(opcode, mnemonic, Class, Fields) \
  using Class = Inst<InstOpCode::mnemonic, Fields>;  // NOLINT(bugprone-macro-parentheses)
TARLEN_INSTRUCTIONS(TARLEN_INST_CLASS)
#undef TARLEN_INST_CLASS

// Instructions in program order, borrowed from their block nodes.
using InstStream = std::vector<InstructionBase*>;

}  // namespace tarlen
