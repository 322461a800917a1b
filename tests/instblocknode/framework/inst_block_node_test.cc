/*
 * Builds small instruction blocks and checks them by walking the instructions on given register
 * values, or by reading the status that a block has gathered. Several tests emit into two blocks
 * and merge the second into the first, by TakeInsts or Absorb, so that jumps, failures and table
 * rows must survive the move. Instructions that cannot be emitted come back as null and leave
 * their failure in the block's status.
 */
#include <gmock/gmock.h>

#include "instblocknode/framework/op_block_node.h"
#include "support/block_walk.h"
#include "support/vector_layer_walk.h"
#include "support/workspace.h"

namespace tarlen {
namespace {

using testing::ElementsAre;
using testing::FieldsAre;

// Both blocks draw on one register manager, so a register taken through one is not handed out by
// the other and keeps its meaning after a merge. The manager is declared first because the blocks
// are constructed from it.
class BlockNode : public testing::Test {
 protected:
  Workspace m_workspace;
  GPRManager m_gprs;
  InstBlockNode m_block{m_gprs}, m_other{m_gprs};
};

TEST_F(BlockNode, JumpsLandOnTheNextInstructionWhoeverEmitsIt) {
  const auto [count, sum, carry] = m_block.TakeGprs<3>();
  m_block.GenGprMoveInstImm(count, 4);
  m_block.GenGprMoveInstImm(sum, 0);
  const auto head = m_block.Here();
  m_block.GenSSAddInst(sum, carry, sum, count);
  m_block.GenSSSubInstImm(count, carry, count, 1);
  // The loop runs while count is not zero and adds 4 + 3 + 2 + 1, which leaves 10 in sum.
  m_block.GenGotoConInst(count, head);
  auto* skip = m_block.GenGotoInst();
  m_block.GenGprMoveInstImm(sum, -1);
  // Nothing follows in this block yet, so the jump lands on the multiplication that m_other emits:
  // 10 * 3 = 30, with the move of -1 skipped.
  m_block.Land(skip);
  m_other.GenSSMulInstImm(sum, carry, sum, 3);
  m_block.TakeInsts(m_other);

  EXPECT_EQ(WalkBlock(m_block).gprs[sum], 30u);
  EXPECT_EQ(m_other.GetLastInst(), nullptr);
}

TEST_F(BlockNode, AJumpThatNeverLandsFailsTheBlock) {
  m_block.Land(m_block.GenGotoInst());
  EXPECT_EQ(m_block.Finish(), kJumpTargetNotFound);
}

TEST_F(BlockNode, KeepsTheFirstFailureAlsoThatOfABlockItTakesOver) {
  const GprId gpr = REG_FLX_00;
  EXPECT_NE(m_other.GenImageLoadInst(gpr, gpr, gpr, gpr, RGB565_B_LOW, false), nullptr);
  EXPECT_NE(m_other.GenVLutInst(gpr, gpr, 0, gpr, gpr, 18), nullptr);
  EXPECT_EQ(m_other.GetStatus(), kOk);
  EXPECT_EQ(m_other.GenImageLoadInst(gpr, gpr, gpr, gpr, YUV422_V_LOW, false), nullptr);
  EXPECT_EQ(m_other.GenVLutInst(gpr, gpr, 0, gpr, gpr, 19), nullptr);
  // One register more than the manager has: this later failure must not replace the kFailure that
  // the refused instructions left.
  m_other.TakeGprs(30);

  m_block.TakeInsts(m_other);
  EXPECT_EQ(m_block.GetInstList().size(), 2u);
  EXPECT_EQ(m_block.Finish(), kFailure);
}

TEST_F(BlockNode, AbsorbedPatchesKeepPointingAtTheirRows) {
  m_block.AddIbdRow({.m_din_width = 1});
  m_block.AddIbdRow({.m_din_width = 2});
  m_block.AddDoutRow(DoutOnlyRow(3));
  m_other.LoadTable(AddrKind::kIbdRow, m_other.AddIbdRow({.m_din_width = 4}));
  m_other.LoadTable(AddrKind::kDoutRow, m_other.AddDoutRow(DoutOnlyRow(5)));
  m_other.LoadTable(AddrKind::kTanhTable);
  m_block.Absorb(m_other);

  const auto& patches = m_block.GetPatches();
  ASSERT_EQ(patches.size(), 3u);
  // m_block already holds two input rows and one output row, so the patches of m_other must follow
  // their rows to the new places in the joined tables.
  EXPECT_EQ(m_block.GetIbdTable().at(patches[0].row).m_din_width, 4u);
  EXPECT_EQ(m_block.GetDoutTable().at(patches[1].row).m_rest_bytes, 5);

  // Each patch fills in the move that supplies its load's address; distinct values show which load
  // reads which patch.
  for (uint32_t i = 0; i < 3; ++i) patches[i].move->SetImmediate(100 + i);
  std::vector<std::tuple<TableType, Word, Word>> loads;
  for (const Step& step : WalkBlock(m_block).StepsOf<TableLoadInst>()) {
    const auto& load = *step.inst->As<TableLoadInst>();
    loads.emplace_back(load.type, step.gprs[load.src_ddr_addr], step.gprs[load.data_len]);
  }
  EXPECT_THAT(loads,
              ElementsAre(FieldsAre(IBD_TABLE, 100u, 16u), FieldsAre(DOUT_MIVO_TABLE, 101u, 32u),
                          FieldsAre(AF_TABLE, 102u, 1024u)));
}

TEST_F(BlockNode, AddressArithmeticCarriesIntoTheHighWord) {
  const auto [low, high, carry, offset] = m_block.TakeGprs<4>();
  // 0xFFFFFFF0 + 0x20 wraps to 0x10, and the carry raises the high word from 7 to 8.
  m_block.GenAdd64(low, high, carry, 0x20);
  // With the loop count at 3, the offset becomes 0x10 + 3 * 0x100 = 0x310.
  m_block.GenAddBatchOffset(low, offset, carry, 0x100);
  m_block.GenWriteWord(offset, 480, low);
  m_block.GenReadWord(carry, offset, 480);
  m_block.GenGprMoveInstSep(offset, 1, 2, 3);

  const Walk walk =
      WalkBlock(m_block, {.gprs = {{low, 0xFFFFFFF0}, {high, 7}, {REG_FLX_LOOP_COUNT, 3}}});
  EXPECT_EQ(walk.gprs[high], 8u);
  EXPECT_EQ(walk.gpr_ram[480], 0x310u);
  EXPECT_EQ(walk.gprs[carry], 0x310u);
  EXPECT_EQ(walk.gprs[offset], 71u);
}

// A block hands its result over to the block of its consumer, which writes the loads; without one
// the hand-over fails, names the layer and emits nothing.
class HandingOverBlock : public OpBlockNode {
 public:
  using OpBlockNode::GenConsumerLoads;
  using OpBlockNode::OpBlockNode;
  using OpBlockNode::SetConvLoadParam;
};

TEST_F(BlockNode, AHandOverWithoutAConsumerBlockFailsNamingTheLayer) {
  std::deque<OpNode> nodes;
  MakeLayerChain(nodes, 2, OpType::kReLUAF, 4, 2, 8);
  nodes[0].SetName("producer");
  // The unary plus turns each lambda into a plain function pointer, which gives the list a single
  // element type.
  const auto hand_overs = {
      +[](HandingOverBlock& block) { block.SetConvLoadParam(); },
      +[](HandingOverBlock& block) {
        const auto [ram, len, low, high, offset] = block.TakeGprs<5>();
        block.GenConsumerLoads({ram, len, low, high, offset}, 4, /*last=*/true);
      },
  };
  for (const auto hand_over : hand_overs) {
    // A block keeps its first failure, so each hand-over needs a new one.
    HandingOverBlock block(nodes[0], m_gprs);
    ExpectRefused(m_workspace, kFailure,
                  "ERROR: Layer[producer] has no next layer to load its result.", [&] {
                    hand_over(block);
                    return block.GetStatus();
                  });
    EXPECT_TRUE(block.GetInstList().empty());
  }
}

}  // namespace
}  // namespace tarlen
