/*
 * Builds structured branches and loops out of plain jumps and label instructions. Forward jumps
 * are generated without a target and remembered until the code reaches their landing place, where
 * Land and a fresh label resolve them; backward jumps go to the recorded loop head. The label
 * register and its user count live in the block node, so all Control objects of a node share them.
 */
#include "instblocknode/framework/control.h"

#include <utility>

#include "global/log.h"

namespace tarlen {

void Control::SetSharedGpr(InstBlockNode& node, GprId gpr) { node.m_label_register.lent = gpr; }

Control::Control(InstBlockNode& owner) : m_owner(owner) { ++m_owner.m_label_register.users; }

Control::Control(InstBlockNode& owner, GprId label_gpr) : Control(owner) {
  SetSharedGpr(owner, label_gpr);
}

Control::~Control() {
  // Only the register that GenLabel took is freed here; a lent one remains the lender's to free.
  if (--m_owner.m_label_register.users == 0) m_owner.m_label_register.own.Free();
}

void Control::If(const GprVariable& condition) { m_branch_end_jump = GenJumpUnless(condition); }

void Control::Else() {
  // The jump over the else part must come before the label that Endif generates, so that it closes
  // the first branch and a false condition lands behind it. Endif also clears the pending jump, so
  // the new one is stored afterwards.
  InstructionBase* skip_else = m_owner.GenGotoInst();
  Endif();
  m_branch_end_jump = skip_else;
}

void Control::Endif() {
  m_owner.Land(std::exchange(m_branch_end_jump, nullptr));
  GenLabel();
}

void Control::InitWhile() { m_loop_head = GenLabel(); }

void Control::BeginWhile(const GprVariable& condition) {
  m_loop_exit_jumps.push_back(GenJumpUnless(condition));
}

void Control::EndWhile() {
  m_owner.GenGotoInst(m_loop_head);
  GenLoopExit();
}

void Control::Do() { InitWhile(); }

void Control::While(const GprVariable& condition) {
  // The backward jump is taken while the condition is not zero, so no inversion is needed here,
  // unlike in BeginWhile.
  m_owner.GenGotoConInst(condition, m_loop_head);
  if (!m_loop_exit_jumps.empty()) GenLoopExit();
}

void Control::Break(const GprVariable& condition) {
  m_loop_exit_jumps.push_back(m_owner.GenGotoConInst(condition));
}

void Control::Break() { m_loop_exit_jumps.push_back(m_owner.GenGotoInst()); }

InstructionBase* Control::GenLabel() {
  auto& label = m_owner.m_label_register;
  if (label.lent == kNoGpr && !label.own.IsHeld()) {
    label.own = m_owner.TakeGpr();
    if (!label.own.IsHeld()) LOG_ERROR("Control Run Time error.\n");
  }
  const GprId gpr = label.lent != kNoGpr ? label.lent : GprId{label.own};
  return m_owner.GenSSEqInst(gpr, gpr, gpr);
}

// A conditional jump is taken on a register that is not zero, so the condition is inverted first.
InstructionBase* Control::GenJumpUnless(const GprVariable& condition) {
  return m_owner.GenGotoConInst(condition == 0);
}

void Control::GenLoopExit() {
  for (InstructionBase* jump : m_loop_exit_jumps) m_owner.Land(jump);
  // Emptying the list lets the same object open another loop without landing old jumps a second
  // time.
  m_loop_exit_jumps.clear();
  GenLabel();
}

}  // namespace tarlen
