// Walks the code of a single block node, with the checks that hold for every generator.
#pragma once

#include "instblocknode/framework/op_block_node.h"
#include "support/program_walker.h"

namespace tarlen {

// Expects that nothing failed, that every jump has a target and that the walk reaches the end.
Walk WalkBlock(InstEmitter& block, const WalkOptions& options = {});

// Generates the block first, and also expects it to give back every register that it takes.
Walk GenerateAndWalk(OpBlockNode& block, const WalkOptions& options = {});

}  // namespace tarlen
