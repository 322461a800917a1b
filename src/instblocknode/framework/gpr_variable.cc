/*
 * Turns C++ expressions on GprVariable into instructions appended to the owner's block node.
 * Operators that give a new value go through BinaryArithmetic, the compound assignments through
 * UpdateInPlace, and both leave the choice of instruction to one switch. Registers are taken
 * lazily by Id(), so the order of the Id() calls decides the register numbers in the program.
 * Copies share one ScopedGpr, and its register goes back when the last of them is gone.
 */
#include "instblocknode/framework/gpr_variable.h"

#include "global/log.h"
#include "instblocknode/framework/inst_block_node.h"

namespace tarlen {
namespace {

enum class Op { kAdd, kSub, kMul, kDiv, kRemainder, kGreater, kEqual };

// `scratch` receives the second result, which no expression reads.
void GenerateBinaryArithmeticInstruction(InstBlockNode& node, Op op, GprId result, GprId scratch,
                                         GprId left, Operand right) {
  switch (op) {
    case Op::kAdd:
      node.Emit<SSAddInst>({result, scratch, left, right});
      break;
    case Op::kSub:
      node.Emit<SSSubInst>({result, scratch, left, right});
      break;
    case Op::kMul:
      node.Emit<SSMulInst>({result, scratch, left, right});
      break;
    case Op::kDiv:
      node.Emit<SSDivInst>({result, scratch, left, right});
      break;
    case Op::kRemainder:
      // SS_DIV writes the quotient to its first destination and the remainder to its second, so
      // swapping the two is enough: 17 by 5 leaves 3 in `scratch` and 2 in `result`.
      node.Emit<SSDivInst>({scratch, result, left, right});
      break;
    case Op::kGreater:
      node.Emit<SSGtInst>({result, left, right});
      break;
    case Op::kEqual:
      node.Emit<SSEqInst>({result, left, right});
      break;
  }
}

// Registers are taken in the order right, left, result, scratch.
GprVariable BinaryArithmetic(Op op, const GprVariable& left, Operand right) {
  InstBlockNode& node = left.GetOwner();
  const GprVariable result(node), scratch(node);
  // The declarations above take nothing yet; these calls do. They are separate statements because
  // the order of calls within one argument list is open in C++.
  const GprId left_reg = left.Id();
  const GprId result_reg = result.Id();
  // A comparison has no second result, and must work with the last free register: its scratch
  // register is taken and given back like any other, but a shortage is only logged.
  const bool compares = op == Op::kGreater || op == Op::kEqual;
  const GprId scratch_reg = scratch.Id(compares ? GprUse::kUnnamed : GprUse::kNamed);
  GenerateBinaryArithmeticInstruction(node, op, result_reg, compares ? kNoGpr : scratch_reg,
                                      left_reg, right);
  // The returned variable keeps the result's register, while that of `scratch` goes back here.
  return result;
}

GprVariable BinaryArithmetic(Op op, const GprVariable& left, const GprVariable& right) {
  if (&left.GetOwner() != &right.GetOwner())
    LOG_ERROR("cannot add variables from different instruction blocks\n.");
  // Building the Operand takes the register of `right` before the callee takes its own, which is
  // why `right` comes first in the order.
  return BinaryArithmetic(op, left, Operand(right.Id()));
}

GprVariable BinaryArithmetic(Op op, IntConstant left, const GprVariable& right) {
  // The left operand of an instruction must be a register, so the constant is moved into one: `8 -
  // n` becomes GPR_MOVE and SS_SUB. The assignment takes the temporary's register at once, before
  // `right` takes one if it has none yet.
  GprVariable temporary(right.GetOwner());
  temporary = left.bits;
  return BinaryArithmetic(op, temporary, right);
}

// These two overloads let UpdateInPlace serve constants and variables alike. A constant needs no
// register; a variable takes one here if it has none.
Operand OperandOf(IntConstant value) { return value.bits; }
Operand OperandOf(const GprVariable& variable) { return variable.Id(); }

// Registers are taken in the order target, scratch, right.
GprVariable& UpdateInPlace(Op op, GprVariable& target, const auto& right) {
  const GprVariable scratch(target.GetOwner());
  // The target is both left operand and destination, so `rows -= 1` is a single SS_SUB without a
  // GPR_MOVE. The comparisons don't come this way, so the scratch register is named in each
  // instruction emitted here.
  const GprId target_reg = target.Id();
  const GprId scratch_reg = scratch.Id();
  GenerateBinaryArithmeticInstruction(target.GetOwner(), op, target_reg, scratch_reg, target_reg,
                                      OperandOf(right));
  return target;
}

}  // namespace

// The holder starts empty but not null, since null marks a fixed variable. Copies made before the
// first use share this holder, so they later name the same register.
GprVariable::GprVariable(InstBlockNode& owner)
    : m_owner(&owner), m_share(std::make_shared<ScopedGpr>()) {}

// Can be const because only the shared holder changes. The first call through any copy takes the
// register, and later calls through the others return the same number.
GprId GprVariable::Id(GprUse use) const {
  if (!m_share) return m_fixed_reg;
  if (!m_share->IsHeld())
    *m_share = use == GprUse::kNamed ? m_owner->TakeGpr() : m_owner->TakeUnnamedGpr();
  if (!m_share->IsHeld()) LOG_ERROR("Get gpr failed.\n");
  return *m_share;
}

void GprVariable::Release() {
  // Puts a new empty holder in place of the old one instead of freeing it, as other copies may
  // still use the register. It goes back now only if this was the last holder.
  if (m_share) m_share = std::make_shared<ScopedGpr>();
}

// Shares the holder, not just the number. If `other` has no register yet, the first use of either
// variable takes one for both; the register held here before is let go.
void GprVariable::Rebind(const GprVariable& other) {
  m_owner = other.m_owner;
  m_fixed_reg = other.m_fixed_reg;
  m_share = other.m_share;
}

GprVariable& GprVariable::operator=(const GprVariable& other) {
  // Assigning a variable to itself emits nothing. Otherwise the source's register is settled first
  // and the target's after it, inside the assignment from a GprId.
  if (this != &other) *this = other.Id();
  return *this;
}

// NOLINTBEGIN(misc-unconventional-assign-operator): an assignment emits GPR_MOVE, see the header.
void GprVariable::operator=(GprId source) { m_owner->GenGprMoveInst(Id(), source); }
void GprVariable::operator=(float value) { m_owner->GenGprMoveInstFloat(Id(), value); }
// NOLINTEND(misc-unconventional-assign-operator)
void GprVariable::Assign(IntConstant value) { m_owner->GenGprMoveInstImmU(Id(), value.bits); }

GprVariable& GprVariable::operator+=(const GprVariable& other) {
  return UpdateInPlace(Op::kAdd, *this, other);
}
GprVariable& GprVariable::operator-=(const GprVariable& other) {
  return UpdateInPlace(Op::kSub, *this, other);
}
GprVariable& GprVariable::operator+=(IntConstant value) {
  return UpdateInPlace(Op::kAdd, *this, value);
}
GprVariable& GprVariable::operator-=(IntConstant value) {
  return UpdateInPlace(Op::kSub, *this, value);
}
GprVariable& GprVariable::operator*=(IntConstant value) {
  return UpdateInPlace(Op::kMul, *this, value);
}
GprVariable& GprVariable::operator/=(IntConstant value) {
  return UpdateInPlace(Op::kDiv, *this, value);
}

// Operands that are expressions emit their code first: `a + b * 2` gives SS_MUL, then SS_ADD. The
// register of the inner result stays taken until the end of the full C++ expression, so long
// expressions hold several registers at once.
GprVariable operator+(const GprVariable& left, const GprVariable& right) {
  return BinaryArithmetic(Op::kAdd, left, right);
}
GprVariable operator-(const GprVariable& left, const GprVariable& right) {
  return BinaryArithmetic(Op::kSub, left, right);
}
GprVariable operator*(const GprVariable& left, const GprVariable& right) {
  return BinaryArithmetic(Op::kMul, left, right);
}
GprVariable operator/(const GprVariable& left, const GprVariable& right) {
  return BinaryArithmetic(Op::kDiv, left, right);
}
GprVariable operator%(const GprVariable& left, const GprVariable& right) {
  return BinaryArithmetic(Op::kRemainder, left, right);
}
GprVariable operator>(const GprVariable& left, const GprVariable& right) {
  return BinaryArithmetic(Op::kGreater, left, right);
}
GprVariable operator==(const GprVariable& left, const GprVariable& right) {
  return BinaryArithmetic(Op::kEqual, left, right);
}

// With the constant on the right, its bits go straight into the instruction, so no GPR_MOVE and no
// extra register are needed.
GprVariable operator+(const GprVariable& left, IntConstant right) {
  return BinaryArithmetic(Op::kAdd, left, right.bits);
}
GprVariable operator-(const GprVariable& left, IntConstant right) {
  return BinaryArithmetic(Op::kSub, left, right.bits);
}
GprVariable operator*(const GprVariable& left, IntConstant right) {
  return BinaryArithmetic(Op::kMul, left, right.bits);
}
GprVariable operator/(const GprVariable& left, IntConstant right) {
  return BinaryArithmetic(Op::kDiv, left, right.bits);
}
GprVariable operator%(const GprVariable& left, IntConstant right) {
  return BinaryArithmetic(Op::kRemainder, left, right.bits);
}
GprVariable operator>(const GprVariable& left, IntConstant right) {
  return BinaryArithmetic(Op::kGreater, left, right.bits);
}
GprVariable operator==(const GprVariable& left, IntConstant right) {
  return BinaryArithmetic(Op::kEqual, left, right.bits);
}

GprVariable operator!=(const GprVariable& left, IntConstant right) {
  // A comparison gives 1 or 0, so comparing that with 0 inverts it: for 5 != 3, `equal` is 0 and
  // the result 1. `equal` holds its register until the return, so the result gets a different one.
  const GprVariable equal = left == right;
  return equal == 0;
}

// For +, * and == the constant can stand on the right instead, which saves the GPR_MOVE that these
// forms need.
GprVariable operator-(IntConstant left, const GprVariable& right) {
  return BinaryArithmetic(Op::kSub, left, right);
}
GprVariable operator/(IntConstant left, const GprVariable& right) {
  return BinaryArithmetic(Op::kDiv, left, right);
}
GprVariable operator>(IntConstant left, const GprVariable& right) {
  return BinaryArithmetic(Op::kGreater, left, right);
}

}  // namespace tarlen
