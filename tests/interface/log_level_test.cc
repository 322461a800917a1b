#include "interface/log_level.h"

#include <gmock/gmock.h>

#include "support/workspace.h"

namespace tarlen {
namespace {

TEST(LogLevel, EachLevelAddsOneSwitch) {
  const Workspace workspace;
  for (const uint32_t level : {3, 2, 1, 0}) {
    ASSERT_EQ(ApplyLogLevel(level, ""), kOk);
    EXPECT_EQ(g_trace_flag + 2 * g_dump_flag + 4 * g_debug_file_flag, (1 << level) - 1);
  }
  EXPECT_TRUE(g_module_flags.none());
}

TEST(LogLevel, ModuleFlagsAccumulateEvenWhenTheLevelIsRefused) {
  const Workspace workspace;
  EXPECT_EQ(ApplyLogLevel(0, "net2asm..MEMORY_MANAGER"), kOk);
  EXPECT_EQ(ApplyLogLevel(4, "cpl_inst"), Status{0x10014});
  EXPECT_THAT(workspace.Errors(), testing::HasSubstr("Not support [log level] 4.\n"));
  EXPECT_FALSE(g_trace_flag);
  EXPECT_TRUE(IsModuleFlagSet(DebugModule::kNet2Asm) && IsModuleFlagSet(DebugModule::kCplInst));
  EXPECT_EQ(g_module_flags.count(), 2u);

  EXPECT_EQ(ApplyLogLevel(0, "all"), kOk);
  EXPECT_TRUE(g_module_flags.all());
}

}  // namespace
}  // namespace tarlen
