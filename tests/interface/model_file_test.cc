#include "interface/model_file.h"

#include <gmock/gmock.h>

#include "instblocknode/driver/inst_generator.h"
#include "support/workspace.h"

namespace tarlen {
namespace {

TEST(ModelFile, PatchesTheTableAddressAndWarnsOfAnIncompleteTable) {
  const Workspace workspace;
  OpNode exp("exp", OpType::kExp);
  exp.m_input_channel = exp.m_input_height = exp.m_output_channel = exp.m_output_height = 1;
  exp.m_input_width = exp.m_output_width = exp.m_input_data_size = 16;
  exp.m_output_blobs.resize(1);
  exp.m_input_addrs = exp.m_output_addrs = {0};
  exp.m_report_flag = ReportFlag::kToHost;
  const NodeList nodes{&exp};
  InstGenerator generator(QarnNetType::kPlain, /*batch_num=*/1, /*max_roi_frame_cnt=*/1);
  ASSERT_EQ(generator.GenInst(QarnNetType::kPlain, nodes), kOk);
  ASSERT_EQ(generator.GotoOpt(), kOk);

  ASSERT_EQ(WriteModelFile(
                {.instructionName = "net"}, generator,
                {.tmp_buf_size = 256, .segments = {{.input_nodes = nodes, .report_nodes = nodes}}}),
            kOk);

  // Without weights the tables open the body, and the exp-log table is the third.
  std::vector<uint32_t> table_addrs;
  for (const auto& block : generator.GetSegments()[0].blocks) {
    for (const AddrPatch& patch : block->GetPatches()) {
      if (patch.kind == AddrKind::kExpTable)
        table_addrs.push_back(patch.move->As<GPRMoveInst>()->src_addr.bits);
    }
  }
  EXPECT_THAT(table_addrs, testing::ElementsAre(2048));
  EXPECT_NE(ReadFile("net.zv"), "");
  EXPECT_THAT(workspace.Errors(), testing::HasSubstr("will not compute correctly"));
}

}  // namespace
}  // namespace tarlen
