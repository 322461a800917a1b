// The assembly road behind the compiler API, read back as a device's loader would.
#include <gmock/gmock.h>

#include "assembly.h"
#include "interface/compiler_api.h"
#include "support/model_reader.h"
#include "support/workspace.h"

namespace tarlen {
namespace {

TEST(LasmCompile, WritesTheProgramFileAndTheDumps) {
  const Workspace workspace;
  WriteFile("program.lasm", AllStatementsSource());
  CompilerManager* compiler = nullptr;
  ASSERT_EQ(IZekOpenCompiler(&compiler), kOk);
  // The status is kept and tested after the close, since a failing ASSERT would leave the test
  // with the compiler still open.
  const Status status = IZeklasmCompile(compiler, "program.lasm", 300, 0, nullptr);
  ASSERT_EQ(IZekCloseCompiler(compiler), kOk);
  ASSERT_EQ(status, kOk) << workspace.Errors();

  const AssembledFile file(ReadFile("inst.zv"));
  EXPECT_EQ(file.total_offset, 512);
  const std::vector<StatementCase>& cases = AllStatements();
  // One word per statement; the loop and the fixed indices below depend on it.
  ASSERT_EQ(file.words.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(file.words[i] & 0x7F, static_cast<uint32_t>(cases[i].expected->GetOpcode())) << i;

  // GOTO @end is the third statement and the two GOTO_CON @top follow it.
  const auto distance = [&](size_t i, int shift) {
    // The backward distances come out negative only if the shift copies the sign bit down.
    return static_cast<int32_t>(file.words[i] >> shift);
  };
  // Distances count from the jump itself: @end is at size - 1 and the GOTO at 2, which gives size
  // - 3. The jumps to @top at 3 and 4 give 0 - 3 and 0 - 4.
  EXPECT_EQ(distance(2, 7), static_cast<int32_t>(cases.size()) - 3);
  EXPECT_EQ(distance(3, 15), -3);
  EXPECT_EQ(distance(4, 15), -4);

  EXPECT_THAT(ReadFile("tokens.txt"), testing::StartsWith("0 <top-0 >  <GPR_MOVE-0 > "));
  EXPECT_THAT(ReadFile("instruction.txt"), testing::HasSubstr("[ goto node id:0]"));
}

TEST(LasmCompile, ABadSourceFailsTheRoadAndWritesNoFile) {
  const Workspace workspace;
  WriteFile("program.lasm", "GOTO @nowhere");
  CompilerManager* compiler = nullptr;
  ASSERT_EQ(IZekOpenCompiler(&compiler), kOk);
  // An undefined label and an absent file have different statuses, and the second call shows that
  // the compiler still answers after a failure.
  EXPECT_EQ(IZeklasmCompile(compiler, "program.lasm", 0, 0, nullptr), Status{0x30009});
  EXPECT_EQ(IZeklasmCompile(compiler, "missing.lasm", 0, 0, nullptr), Status{0x30001});
  ASSERT_EQ(IZekCloseCompiler(compiler), kOk);
  EXPECT_FALSE(std::filesystem::exists("inst.zv"));
  EXPECT_THAT(workspace.Errors(), testing::HasSubstr("Open asm file error:missing.lasm"));
}

}  // namespace
}  // namespace tarlen
