// If, while and do-while in the generated program. An object holds one open construct at a time, so
// a nested construct takes an object of its own:
//
//   Control loop(*this), branch(*this);
//   loop.InitWhile();
//   loop.BeginWhile(rows > 0);
//   branch.If(rows == 1);
//   ...
//   branch.Endif();
//   rows -= 1;
//   loop.EndWhile();
//
// Its jumps land on label instructions, which compare the label register with itself into itself.
// That register must therefore never hold a value that the program reads.
#pragma once

#include <vector>

#include "instblocknode/framework/gpr_variable.h"
#include "instblocknode/framework/inst_block_node.h"

namespace tarlen {

class Control {
 public:
  // Makes a register that the caller holds the label register of `node`. Without one, the first
  // label takes a register, which goes back with the node's last Control object.
  static void SetSharedGpr(InstBlockNode& node, GprId gpr);

  explicit Control(InstBlockNode& owner);
  Control(InstBlockNode& owner, GprId label_gpr);
  Control(const Control&) = delete;
  Control& operator=(const Control&) = delete;
  ~Control();

  // A condition holds when it is not zero.
  void If(const GprVariable& condition);
  void Else();
  void Endif();

  // The code between InitWhile and BeginWhile runs before every test.
  void InitWhile();
  void BeginWhile(const GprVariable& condition);
  void EndWhile();

  void Do();
  void While(const GprVariable& condition);

  // Leaves the loop of this object, also from inside another object's if.
  void Break(const GprVariable& condition);
  void Break();

 private:
  InstructionBase* GenLabel();
  InstructionBase* GenJumpUnless(const GprVariable& condition);
  void GenLoopExit();

  InstBlockNode& m_owner;
  InstructionBase* m_branch_end_jump = nullptr;
  InstructionBase* m_loop_head = nullptr;
  std::vector<InstructionBase*> m_loop_exit_jumps;
};

}  // namespace tarlen
