#include <gmock/gmock.h>

#include "support/block_walk.h"
#include "support/workspace.h"

namespace tarlen {
namespace {

using testing::ElementsAre;
using testing::FieldsAre;

class BlockNode : public testing::Test {
 protected:
  Workspace workspace;
  GPRManager gprs;
  InstBlockNode block{gprs}, other{gprs};
};

TEST_F(BlockNode, JumpsLandOnTheNextInstructionWhoeverEmitsIt) {
  const auto [count, sum, carry] = block.TakeGprs<3>();
  block.GenGprMoveInstImm(count, 4);
  block.GenGprMoveInstImm(sum, 0);
  const auto head = block.Here();
  block.GenSSAddInst(sum, carry, sum, count);
  block.GenSSSubInstImm(count, carry, count, 1);
  block.GenGotoConInst(count, head);
  auto* skip = block.GenGotoInst();
  block.GenGprMoveInstImm(sum, -1);
  block.Land(skip);
  other.GenSSMulInstImm(sum, carry, sum, 3);
  block.TakeInsts(other);

  EXPECT_EQ(WalkBlock(block).gprs[sum], 30u);
  EXPECT_EQ(other.GetLastInst(), nullptr);
}

TEST_F(BlockNode, AJumpThatNeverLandsFailsTheBlock) {
  block.Land(block.GenGotoInst());
  EXPECT_EQ(block.Finish(), kJumpWithoutTarget);
}

TEST_F(BlockNode, KeepsTheFirstFailureAlsoThatOfABlockItTakesOver) {
  const GprId gpr = REG_FLX_00;
  EXPECT_NE(other.GenImageLoadInst(gpr, gpr, gpr, gpr, RGB565_B_LOW, false), nullptr);
  EXPECT_NE(other.GenVLutInst(gpr, gpr, 0, gpr, gpr, 18), nullptr);
  EXPECT_EQ(other.GetStatus(), kOk);
  EXPECT_EQ(other.GenImageLoadInst(gpr, gpr, gpr, gpr, YUV422_V_LOW, false), nullptr);
  EXPECT_EQ(other.GenVLutInst(gpr, gpr, 0, gpr, gpr, 19), nullptr);
  other.TakeGprs(30);

  block.TakeInsts(other);
  EXPECT_EQ(block.GetInstList().size(), 2u);
  EXPECT_EQ(block.Finish(), kFailure);
}

TEST_F(BlockNode, AbsorbedPatchesKeepPointingAtTheirRows) {
  block.AddIbdRow({.m_din_width = 1});
  block.AddIbdRow({.m_din_width = 2});
  block.AddDoutRow(DoutOnlyRow(3));
  other.LoadTable(AddrKind::kIbdRow, other.AddIbdRow({.m_din_width = 4}));
  other.LoadTable(AddrKind::kDoutRow, other.AddDoutRow(DoutOnlyRow(5)));
  other.LoadTable(AddrKind::kTanhTable);
  block.Absorb(other);

  const auto& patches = block.GetPatches();
  ASSERT_EQ(patches.size(), 3u);
  EXPECT_EQ(block.GetIbdTable().at(patches[0].row).m_din_width, 4u);
  EXPECT_EQ(block.GetDoutTable().at(patches[1].row).m_rest_bytes, 5);

  for (uint32_t i = 0; i < 3; ++i) patches[i].move->SetImmediate(100 + i);
  std::vector<std::tuple<TableType, Word, Word>> loads;
  for (const Step& step : WalkBlock(block).StepsOf<TableLoadInst>()) {
    const auto& load = *step.inst->As<TableLoadInst>();
    loads.emplace_back(load.type, step.gprs[load.src_ddr_addr], step.gprs[load.data_len]);
  }
  EXPECT_THAT(loads,
              ElementsAre(FieldsAre(IBD_TABLE, 100u, 16u), FieldsAre(DOUT_MIVO_TABLE, 101u, 32u),
                          FieldsAre(AF_TABLE, 102u, 1024u)));
}

TEST_F(BlockNode, AddressArithmeticCarriesIntoTheHighWord) {
  const auto [low, high, carry, offset] = block.TakeGprs<4>();
  block.GenAdd64(low, high, carry, 0x20);
  block.GenAddBatchOffset(low, offset, carry, 0x100);
  block.GenWriteWord(offset, 480, low);
  block.GenReadWord(carry, offset, 480);
  block.GenGprMoveInstSep(offset, 1, 2, 3);

  const Walk walk =
      WalkBlock(block, {.gprs = {{low, 0xFFFFFFF0}, {high, 7}, {REG_FLX_LOOP_COUNT, 3}}});
  EXPECT_EQ(walk.gprs[high], 8u);
  EXPECT_EQ(walk.gpr_ram[480], 0x310u);
  EXPECT_EQ(walk.gprs[carry], 0x310u);
  EXPECT_EQ(walk.gprs[offset], 71u);
}

}  // namespace
}  // namespace tarlen
