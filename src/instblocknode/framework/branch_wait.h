// A wait whose flags are chosen at run time, usually by the buffer half that a load went into.
#pragma once

#include "instblocknode/framework/inst_block_node.h"

namespace tarlen {

// Both branches meet at the next instruction, so the caller must append one.
inline void GenBranchWait(InstBlockNode& node, GprId condition, FlagBits if_zero, FlagBits if_set) {
  auto* set = node.GenGotoConInst(condition);
  node.Wait(if_zero);
  auto* done = node.GenGotoInst();
  node.Land(set);
  node.Wait(if_set);
  node.Land(done);
}

}  // namespace tarlen
