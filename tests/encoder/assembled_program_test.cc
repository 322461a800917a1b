/*
 * Converts short programs to inst.zv and checks the head, a table entry, the code and the
 * failures. The code comes last in the file, at kCodeOffset, so a failure there can leave a
 * shorter file behind.
 */
#include "encoder/assembled_program.h"

#include <gmock/gmock.h>

#include "encoder/file_format.h"
#include "file_bytes.h"
#include "support/workspace.h"

namespace tarlen {
namespace {

using testing::ElementsAre;

constexpr size_t kCodeOffset = 96 + 4096 + 131072;

TEST(AssembledProgram, HasItsHeadTablesAndPaddedCode) {
  const Workspace workspace;
  VNOPInst first, second;
  GotoInst loop({&first});
  ASSERT_EQ(ConvertAsm2Table(InstStream{&first, &second, &loop}, 300), kOk);

  const std::string file = ReadFile("inst.zv");
  ASSERT_EQ(file.size(), kCodeOffset + 32);
  EXPECT_THAT(Words(file, 44, 8), ElementsAre(0, 6144, 0, 1, 512, 5120, 24, 0));
  EXPECT_THAT(Words(file, 96 + 512, 1), ElementsAre(16895 << 16 | 16384));
  // The GOTO is two instructions after its target and holds -2. Three instructions take 24 bytes,
  // and zeros fill the code up to 32.
  EXPECT_THAT(Words(file, kCodeOffset, 8), ElementsAre(43, 0, 43, 0, 0xFFFFFF01, 0x7F, 0, 0));
}

TEST(AssembledProgram, AnEmptyProgramFailsAfterTheTables) {
  const Workspace workspace;
  // The head and tables are already in the file when the missing code is noticed.
  EXPECT_EQ(ConvertAsm2Table({}, 0), kFailure);
  EXPECT_EQ(ReadFile("inst.zv").size(), kCodeOffset);
}

TEST(AssembledProgram, AFullDiskIsAFailure) {
  const Workspace workspace;
  std::filesystem::create_symlink("/dev/full", "inst.zv");
  VNOPInst nop;
  EXPECT_EQ(ConvertAsm2Table(InstStream{&nop}, 0), kFileNotWritten);
  EXPECT_THAT(workspace.Errors(), testing::HasSubstr("open inst.zv error!"));
}

}  // namespace
}  // namespace tarlen
