#include "support/block_walk.h"

#include <gtest/gtest.h>

#include "support/workspace.h"

namespace tarlen {

Walk WalkBlock(InstEmitter& block, const WalkOptions& options) {
  EXPECT_EQ(block.Finish(), kOk);
  InstStream program;
  block.AppendInstList(program);
  for (size_t i = 0; i < program.size(); ++i)
    EXPECT_TRUE(!program[i]->IsJump() || program[i]->GetTarget()) << "open jump at " << i;
  Walk walk = WalkProgram(program, options);
  EXPECT_EQ(walk.fault, "");
  return walk;
}

Walk GenerateAndWalk(OpBlockNode& block, const WalkOptions& options) {
  const std::vector<GprId> free_before = block.GetGprManager().GetAllValidGpr();
  EXPECT_EQ(block.Generate(), kOk);
  EXPECT_EQ(block.GetGprManager().GetAllValidGpr(), free_before);
  return WalkBlock(block, options);
}

}  // namespace tarlen
