#include "support/block_walk.h"

#include <gtest/gtest.h>

#include <map>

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

Walk WalkBlock(InstBlockNode& block, WalkOptions options) {
  const InstBlockNode* blocks[] = {&block};
  if (!options.output_plane_bytes) options.output_plane_bytes = OutputPlaneBytes(blocks);
  return WalkBlock(static_cast<InstEmitter&>(block), options);
}

std::function<Word(Word)> OutputPlaneBytes(std::span<const InstBlockNode* const> blocks) {
  std::map<uint32_t, Word> planes;
  for (const InstBlockNode* block : blocks) {
    for (const AddrPatch& patch : block->GetPatches()) {
      if (patch.kind != AddrKind::kDoutRow) continue;
      const uint32_t bytes = block->GetDoutTable().at(patch.row).m_dout_c_addr_offset;
      const auto [row, added] = planes.emplace(patch.move->As<GPRMoveInst>()->src_addr.bits, bytes);
      if (!added && row->second != bytes) row->second.reset();
    }
  }
  return [planes = std::move(planes)](Word address) -> Word {
    const auto row = address ? planes.find(*address) : planes.end();
    return row == planes.end() ? std::nullopt : row->second;
  };
}

Walk GenerateAndWalk(OpBlockNode& block, const WalkOptions& options) {
  const std::vector<GprId> free_before = block.GetGprManager().GetAllValidGpr();
  EXPECT_EQ(block.Generate(), kOk);
  EXPECT_EQ(block.GetGprManager().GetAllValidGpr(), free_before);
  return WalkBlock(block, options);
}

}  // namespace tarlen
