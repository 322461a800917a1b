#include "instblocknode/driver/control_block_node.h"

#include <gmock/gmock.h>

#include <deque>

#include "instblocknode/driver/load_info.h"
#include "instblocknode/framework/gpr_ram.h"
#include "support/program_walker.h"
#include "support/workspace.h"

namespace tarlen {
namespace {

using testing::ElementsAre;

class TaskBegin : public testing::Test {
 protected:
  OpNode& Add(OpType type) { return *m_list.emplace_back(&m_nodes.emplace_back("n", type)); }

  OpNode& AddInput(uint32_t image_type, int32_t channels) {
    OpNode& input = Add(OpType::kPreprocess);
    input.m_preprocess.image_type = image_type;
    input.m_input_channel = channels;
    return input;
  }

  Workspace m_workspace;
  GPRManager m_gprs;
  std::deque<OpNode> m_nodes;
  NodeList m_list;
};

// The runtime's load-information block: a pitch for each input, then for each report.
Word Pitch(const Step& /*load*/, Word /*address*/, uint32_t ram_word) {
  const uint32_t index = ram_word - gpr_ram::kInputPitches;
  return index < 5 ? Word(10 + index) : std::nullopt;
}

TEST_F(TaskBegin, CopiesTheLoadInformationAndTakesTheFirstBatch) {
  AddInput(kImageTypeDefault, 3);     // 32 bytes of entry for each picture
  AddInput(kImageTypeFeatureMap, 1);  // 8 bytes, which three pictures pad to 32
  Add(OpType::kReportop);
  AddInput(3, 1);  // 16 bytes
  Add(OpType::kReportop);

  TaskBeginBlockNode begin(m_gprs, /*batch_num=*/2, m_list);
  ASSERT_EQ(begin.Generate(), kOk);
  EXPECT_EQ(m_gprs.GetValidGprNum(), GPRManager::kScratchGprs);
  InstStream program;
  begin.AppendInstList(program);
  const Walk walk = WalkProgram(program, {.gprs = {{REG_FLX_PIC_CNT, 3}}, .load_word = Pitch});
  ASSERT_EQ(walk.fault, "");

  // The reports' pitches move up from words 259 and 260, and the picture areas follow the 32 bytes
  // of pitches and the 16 bytes of report addresses.
  EXPECT_THAT(std::span(walk.gpr_ram).subspan(gpr_ram::kReportPitches, 2), ElementsAre(13u, 14u));
  EXPECT_THAT(std::span(walk.gpr_ram).subspan(gpr_ram::kPictureLinks, 3),
              ElementsAre(48u, 48u + 96, 48u + 96 + 32));
  EXPECT_EQ(walk.gpr_ram[gpr_ram::kBatchesDone], 0u);
  EXPECT_EQ(walk.gprs[REG_FLX_BATCH_NUM], 2u);
  EXPECT_EQ(walk.gprs[REG_FLX_PIC_CNT], 1u);
}

TEST_F(TaskBegin, RefusesARecurrentSegmentWithDetectionOnceItsLoadsAreWritten) {
  Add(OpType::kLSTM);
  Add(OpType::kDecBbox);
  TaskBeginBlockNode begin(m_gprs, 1, m_list);
  EXPECT_EQ(begin.Generate(), kRecurrentDetection);
  EXPECT_THAT(m_workspace.Errors(), testing::HasSubstr("LSTM networks shall not have decbbox"));
  EXPECT_EQ(
      std::ranges::count_if(begin.GetInstList(),
                            [](const auto& inst) { return inst->template As<GPRLoadInst>(); }),
      3);  // pitches, the sequence lengths and report addresses
}

}  // namespace
}  // namespace tarlen
