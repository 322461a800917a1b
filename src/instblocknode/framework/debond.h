// Converts an input that arrived in the input buffer with four channels interleaved (bond type 4)
// into plain rows in the other half, which is what the vector layers work on.
#pragma once

#include "instblocknode/framework/inst_block_node.h"
#include "opgraph/op_node.h"

namespace tarlen {

// The channels that one line of such an input interleaves.
inline constexpr uint32_t kBondedChannels = 4;

// Registers that the caller lends. The program overwrites all but the DDR addresses and the offset,
// which it names without setting them, as its transfers never reach DDR.
struct DebondRegs {
  LoadRegs load;
  StoreRegs store;
  GprId vec_len, vec_src;
};

// Takes nine registers of its own, and two more for a moment. The op node is left as it is.
void GenInstForDebond(InstBlockNode& block, const OpNode& op_node, const DebondRegs& regs);

}  // namespace tarlen
