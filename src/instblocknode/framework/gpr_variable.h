// Variables of the generated program. Every assignment and every operator appends instructions to
// the variable's block node, and nothing is folded:
//
//   rows = 8;              // GPR_MOVE
//   rows -= 1;             // SS_SUB
//   bytes = rows * 16;     // SS_MUL into a temporary, then GPR_MOVE
//   more.Rebind(rows > 0); // SS_GT alone; `more` now names the result's register
//
// C++ leaves the order of two operands or arguments open. Where both emit code or both take their
// register, use separate statements, or the program will depend on the C++ compiler.
#pragma once

#include <concepts>
#include <cstdint>
#include <memory>

#include "instblocknode/framework/gpr_manager.h"

namespace tarlen {

class InstBlockNode;

// Whether an instruction names the register that a variable takes.
enum class GprUse { kNamed, kUnnamed };

// The low 32 bits of any integer. A float is refused, as it would not be scaled to fixed point.
struct IntConstant {
  constexpr IntConstant(std::integral auto value) : bits(static_cast<uint32_t>(value)) {}
  uint32_t bits;
};

class GprVariable {
 public:
  // Takes its register on first use.
  explicit GprVariable(InstBlockNode& owner);
  // Stands for a reserved register, or for one that the caller holds.
  GprVariable(InstBlockNode& owner, GprId fixed_reg) : m_owner(&owner), m_fixed_reg(fixed_reg) {}
  // A copy is the same register, which goes back when its last holder is gone.
  GprVariable(const GprVariable&) = default;

  // Running out of registers fails the owner, unless no instruction names the register.
  GprId Id(GprUse use = GprUse::kNamed) const;
  operator GprId() const { return Id(); }
  InstBlockNode& GetOwner() const { return *m_owner; }

  // Lets go of the register; a later use takes a new one. A fixed variable stays as it is.
  void Release();
  // Becomes the register of `other`, without an instruction.
  void Rebind(const GprVariable& other);

  // There is no move assignment on purpose: it would drop the GPR_MOVE of `a = b + 1`.
  // The forms from a register or a number each emit one GPR_MOVE and give nothing back, so no
  // chain of assignments compiles.
  GprVariable& operator=(const GprVariable& other);
  void operator=(GprId source);  // NOLINT(misc-unconventional-assign-operator): emits GPR_MOVE
  // NOLINTNEXTLINE(misc-unconventional-assign-operator): emits GPR_MOVE
  void operator=(std::integral auto value) { Assign(value); }
  // In fixed point, with 12 fractional bits.
  void operator=(float value);  // NOLINT(misc-unconventional-assign-operator): emits GPR_MOVE

  GprVariable& operator+=(const GprVariable& other);
  GprVariable& operator-=(const GprVariable& other);
  GprVariable& operator+=(IntConstant value);
  GprVariable& operator-=(IntConstant value);
  GprVariable& operator*=(IntConstant value);
  GprVariable& operator/=(IntConstant value);

 private:
  void Assign(IntConstant value);

  InstBlockNode* m_owner;
  GprId m_fixed_reg = kNoGpr;
  std::shared_ptr<ScopedGpr> m_share;  // Null in a fixed variable.
};

// Each gives its result in a new variable. Comparisons are signed and give 1 or 0. A constant on
// the left is moved into a temporary first.
GprVariable operator+(const GprVariable& left, const GprVariable& right);
GprVariable operator-(const GprVariable& left, const GprVariable& right);
GprVariable operator*(const GprVariable& left, const GprVariable& right);
GprVariable operator/(const GprVariable& left, const GprVariable& right);
GprVariable operator%(const GprVariable& left, const GprVariable& right);
GprVariable operator>(const GprVariable& left, const GprVariable& right);
GprVariable operator==(const GprVariable& left, const GprVariable& right);

GprVariable operator+(const GprVariable& left, IntConstant right);
GprVariable operator-(const GprVariable& left, IntConstant right);
GprVariable operator*(const GprVariable& left, IntConstant right);
GprVariable operator/(const GprVariable& left, IntConstant right);
GprVariable operator%(const GprVariable& left, IntConstant right);
GprVariable operator>(const GprVariable& left, IntConstant right);
GprVariable operator==(const GprVariable& left, IntConstant right);
// Two comparisons: (left == right) == 0.
GprVariable operator!=(const GprVariable& left, IntConstant right);

GprVariable operator-(IntConstant left, const GprVariable& right);
GprVariable operator/(IntConstant left, const GprVariable& right);
GprVariable operator>(IntConstant left, const GprVariable& right);

// The accelerator has no such comparisons; left undeclared, they would compare register numbers.
void operator<(const GprVariable&, const GprVariable&) = delete;
void operator<=(const GprVariable&, const GprVariable&) = delete;
void operator>=(const GprVariable&, const GprVariable&) = delete;

}  // namespace tarlen
