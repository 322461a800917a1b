#include "instblocknode/core/fc_block_node.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <sstream>

#include "support/block_walk.h"
#include "support/workspace.h"

namespace tarlen {
namespace {

struct Layer {
  int32_t inputs, outputs;
  bool bias;
  bool is_16bit = false;
  uint32_t max_batch_num = kFcMaxBatchNum;
};

OpNode MakeFc(const Layer& layer) {
  OpNode node("fc", OpType::kInnerProduct);
  node.m_input_channel = layer.inputs;
  node.m_input_height = node.m_input_width = 1;
  node.m_output_channel = layer.outputs;
  node.m_output_height = node.m_output_width = 1;
  node.m_bond_type = BondType::kBond0;
  node.m_has_bias = layer.bias;
  node.m_calc_type = layer.is_16bit ? CalcType::k16Bit : CalcType::k8Bit;
  node.m_data_bit_mode = layer.is_16bit ? DataBitMode::k16Bit : DataBitMode::k8Bit;
  node.m_align_bytes = 16;
  node.m_input_addrs = {0x1000'0000};
  node.m_output_addrs = {0x4000'0000};
  return node;
}

// Worked out by hand from the sizes of the input buffer and of the parameter RAM.
struct Cut {
  Layer layer;
  uint32_t data_blocks, last_data_per_block, batch_per_load;
  uint32_t first_outputs_per_load;  // 0 with a single block
  uint32_t last_outputs_per_load, last_index_blocks, last_block_loads, last_load_outputs;
};

TEST(FcPlan, CutsInputsIntoBlocksAndWeightsIntoLoads) {
  const Cut cuts[] = {
      {{500, 1000, true}, 1, 500, 256, 0, 76, 1, 14, 12},
      {{3000, 1000, true}, 3, 952, 256, 36, 40, 1, 25, 40},
      {{3000, 1000, true, /*is_16bit=*/true}, 1, 3000, 16, 0, 6, 2, 39, 4},
      {{20000, 8, false, false, /*max_batch_num=*/1}, 2, 9792, 1, 4, 4, 1, 2, 4},
  };
  for (const Cut& cut : cuts) {
    SCOPED_TRACE(testing::Message() << cut.layer.inputs << " to " << cut.layer.outputs);
    OpNode node = MakeFc(cut.layer);
    FcPlan plan(node, cut.layer.max_batch_num);
    ASSERT_EQ(plan.SliceBlock(node), kOk);
    const FcColumn& first = plan.columns[kFcFirstBlock];
    const FcColumn& last = plan.columns[kFcLastBlock];
    EXPECT_EQ(plan.data_blocks, cut.data_blocks);
    EXPECT_EQ(plan.last_data_per_block, cut.last_data_per_block);
    EXPECT_EQ(plan.batch_per_load, cut.batch_per_load);
    EXPECT_EQ(first.ip_data_len, cut.first_outputs_per_load);
    EXPECT_EQ(last.ip_data_len, cut.last_outputs_per_load);
    EXPECT_EQ(last.para_index_blocks, cut.last_index_blocks);
    EXPECT_EQ(last.last_loop_para_load, cut.last_block_loads);
    EXPECT_EQ(last.last_ip_data_len, cut.last_load_outputs);
    EXPECT_EQ(plan.ibd_rows.size(), cut.data_blocks > 1 ? 3u : 1u);
    EXPECT_EQ(plan.dout_rows.size(), plan.ibd_rows.size());
    // The weight layout follows the same cut.
    EXPECT_EQ(node.m_fc.slicing.lb_column_per_para, static_cast<int32_t>(last.ip_data_len));
    EXPECT_EQ(node.m_fc.slicing.data_per_block, static_cast<int32_t>(plan.data_per_block));
  }
}

TEST(FcPlan, RefusesATensorRowWiderThanTheBuffer) {
  const Workspace workspace;
  OpNode node = MakeFc({10, 10, false});
  node.m_bond_type = BondType::kBond1;
  node.m_input_channel = 2;
  node.m_input_width = 4097;
  FcPlan plan(node, kFcMaxBatchNum);
  EXPECT_EQ(plan.SliceBlock(node), kFcBadShape);
  EXPECT_THAT(workspace.Errors(), testing::HasSubstr("more than size of ibd ram"));
}

// The driver holds one register for its batch loop; a layer of several input blocks needs all the
// others, and gives every one back.
TEST(FcBlockNode, GeneratesInTheRegistersThatTheDriverLeavesAndGivesThemBack) {
  const Layer layers[] = {{500, 100, true}, {3000, 1000, true}, {9000, 20, false, true}};
  for (const Layer& layer : layers) {
    SCOPED_TRACE(testing::Message() << layer.inputs << " to " << layer.outputs);
    for (const uint32_t held : {1u, 2u}) {
      const Workspace workspace;
      OpNode node = MakeFc(layer);
      GPRManager gprs;
      std::vector<GprId> taken;
      ASSERT_EQ(gprs.GetGpr(taken, held), kOk);
      FCBlockNode block(node, gprs);
      if (held == 1) {
        EXPECT_EQ(block.Generate(), kOk) << workspace.Errors();
        EXPECT_EQ(gprs.GetValidGprNum(), GPRManager::kScratchGprs - held);
      } else {
        EXPECT_EQ(block.Generate(), kNoFreeGpr);
      }
    }
  }
}

// The member dump: nine entries in the tight form, then 53 with blanks inside the brackets, the
// last being the first and last columns of the slicing table.
TEST(FcBlockNode, PrintsItsMembers) {
  OpNode node = MakeFc({500, 1000, true});
  GPRManager gprs;
  FCBlockNode block(node, gprs);
  ASSERT_EQ(block.Generate(), kOk);
  std::ostringstream dump;
  block.PrintInfo(dump);
  const std::string text = dump.str();
  EXPECT_THAT(text, testing::StartsWith("\nFCBlockNode-----\n[m_data_per_block : 1024 ] \n"
                                        "[m_last_data_per_block : 500 ] \n"));
  EXPECT_THAT(text, testing::HasSubstr("] \n[ m_is_vector : 1 ]\n[ m_need_upload : 0 ]\n"));
  EXPECT_THAT(text, testing::HasSubstr("\n[ m_ip_data_len[0] : 0 ]\n[ m_ip_data_len[2] : 76 ]\n"));
  EXPECT_THAT(text, testing::EndsWith("\n[ m_data_ddr_length[2] : 512 ]\n"));
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2 + 62);
}

// A recurrent layer lends its registers: they go into the GPR RAM and come back.
TEST(FcBlockNode, CallSavesEveryRegisterAndGivesItsOwnBack) {
  OpNode node = MakeFc({500, 100, true});
  GPRManager gprs;
  FCBlockNode block(node, gprs);
  ASSERT_EQ(block.GenInstForBlockCall(REG_FLX_03, REG_FLX_04, REG_FLX_BATCH_NUM), kOk);
  EXPECT_EQ(gprs.GetValidGprNum(), GPRManager::kScratchGprs);

  WalkOptions options;
  for (uint32_t gpr = 0; gpr < kGprCount; ++gpr) options.gprs[GprId{gpr}] = 1000 + gpr;
  options.gprs[REG_FLX_03] = 0x1000'0000;
  options.gprs[REG_FLX_04] = 0x4000'0000;
  options.gprs[REG_FLX_BATCH_NUM] = 3;
  options.load_word = [](const Step&, Word, uint32_t ram_word) {
    return Word(ram_word % 2 ? 64 : 0);
  };
  const Walk walk = WalkBlock(block, options);
  // The call's own two, the lowest free ones, hold nothing of the caller's.
  for (uint32_t gpr = 2; gpr < kGprCount; ++gpr)
    EXPECT_EQ(walk.gprs[GprId{gpr}], options.gprs[GprId{gpr}]) << "register " << gpr;
  ASSERT_FALSE(node.m_debug_infos.empty());
  EXPECT_EQ(node.m_debug_infos.back().m_is_recurrent_fc, 1);
}

}  // namespace
}  // namespace tarlen
