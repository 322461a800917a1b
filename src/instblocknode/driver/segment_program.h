// The generated code of one segment: its block nodes in execution order, control blocks included,
// and their instructions as one stream.
#pragma once

#include <memory>
#include <vector>

#include "instblocknode/framework/op_block_node.h"

namespace tarlen {

struct SegmentProgram {
  GPRManager gprs;          // first, so that it outlives the blocks
  GprId loop_gpr = kNoGpr;  // the batch loops' counter, held while the blocks generate
  std::vector<std::unique_ptr<OpBlockNode>> blocks;
  InstStream stream;
};

inline bool IsControlBlock(const OpBlockNode& block) {
  return block.GetOpType() == OpType::kControlBlock;
}

}  // namespace tarlen
