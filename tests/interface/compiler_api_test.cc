/*
 * Calls the compiler's entry points on a handle that the fixture opens before a test body and
 * closes after it. The tests check the status codes for misuse, then what a call does to the
 * caller's CompileConfig, to the global trace and dump flags and to the logs, which are read back
 * through the workspace. Compiling from a file and compiling from messages treat the log level
 * differently, so the two are run on the same settings and compared.
 */
#include "interface/compiler_api.h"

#include <gmock/gmock.h>

#include "proto/caffe.pb.h"
#include "support/workspace.h"

namespace tarlen {
namespace {

using testing::HasSubstr;

class CompilerApiTest : public testing::Test {
 protected:
  CompilerApiTest() { EXPECT_EQ(IZekOpenCompiler(&m_compiler), kOk); }
  ~CompilerApiTest() override { EXPECT_EQ(IZekCloseCompiler(m_compiler), kOk); }

  Workspace m_workspace;
  CompilerManager* m_compiler = nullptr;
  const caffe::NetParameter m_empty_net;
};

TEST_F(CompilerApiTest, MisuseIsRefused) {
  CompileConfig config;
  // The fixture has already opened m_compiler, so a second open is refused. The handle must
  // survive this, because the destructor still closes it and expects kOk.
  EXPECT_EQ(IZekOpenCompiler(&m_compiler), Status{0x20009});
  EXPECT_EQ(IZekOpenCompiler(nullptr), kInvalidParameter);
  EXPECT_EQ(IZekCloseCompiler(nullptr), kInvalidParameter);
  EXPECT_EQ(IZekLogFuncRegister(nullptr), kInvalidParameter);
  EXPECT_EQ(IZekCompile(nullptr, config), kInvalidParameter);
  EXPECT_EQ(IZekCompileFromMessage(nullptr, config, m_empty_net, m_empty_net), kInvalidParameter);
  EXPECT_EQ(IZeklasmCompile(nullptr, "a.lasm", 1, 0, nullptr), kInvalidParameter);
  EXPECT_EQ(IZeklasmCompile(m_compiler, nullptr, 1, 0, nullptr), kInvalidParameter);
  // The config parser gives this same code for a [log_level] of 4, one past its range of 0 to 3.
  EXPECT_EQ(IZeklasmCompile(m_compiler, "a.lasm", 1, 4, nullptr), Status{0x10014});
}

TEST_F(CompilerApiTest, TheLogLevelHoldsForFilesButNotForMessages) {
  const CompileConfig simulation{.imageList = {"missing"},
                                 .netType = kNetTypeRecurrent,
                                 .batchNum = 8,
                                 .isSimulation = true,
                                 .logLevel = 3};
  // A compile call writes to the config it is given (batchNum goes from 8 to 1 below), so the
  // second call needs a fresh copy.
  CompileConfig config = simulation;
  EXPECT_EQ(IZekCompileFromMessage(m_compiler, config, m_empty_net, m_empty_net), Status{-1});
  // The flags are global and IZekCompile turns them on, so this check has to come before that
  // call.
  EXPECT_FALSE(g_trace_flag || g_dump_flag || g_debug_file_flag || g_ast_dump_flag);
  EXPECT_EQ(config.batchNum, 1u);
  EXPECT_THAT(m_workspace.DebugLog(), Not(HasSubstr("[simulation mode]")));

  config = simulation;
  EXPECT_EQ(IZekCompile(m_compiler, config), Status{-1});
  EXPECT_TRUE(g_trace_flag && g_dump_flag && g_debug_file_flag);
  EXPECT_THAT(m_workspace.DebugLog(), HasSubstr("[simulation mode]:batch_num[8] set to 1"));
}

TEST_F(CompilerApiTest, TheCheckKeepsTheLogLevelAndNeedsAnImageType) {
  CompileConfig config{
      .imageList = {"list"}, .isCheckPrototxt = true, .logLevel = 1, .moduleList = "lasm"};
  EXPECT_EQ(IZekCompileFromMessage(m_compiler, config, m_empty_net, m_empty_net), kFailure);
  EXPECT_THAT(m_workspace.DebugLog(), HasSubstr("begin net parsing....\n"));
  EXPECT_THAT(m_workspace.Errors(),
              HasSubstr("Check [compileConfig.imageType.size() > 0] failed."));
}

TEST_F(CompilerApiTest, TheCheckReadsNoWeightsAndWritesNoOutput) {
  WriteFile("net.prototxt", R"(
      layer { name: "data" type: "Input" top: "data"
              input_param { shape { dim: [1, 3, 8, 8] } } }
      layer { name: "fc" type: "InnerProduct" bottom: "data" top: "fc"
              inner_product_param { num_output: 4 } })");
  // No weights file is named, yet the second call below succeeds. The first one fails because
  // prototxtFile is still empty.
  CompileConfig config{.imageType = {1}, .isCheckPrototxt = true};
  EXPECT_EQ(IZekCompile(m_compiler, config), Status{0x40001});

  config.prototxtFile = "net.prototxt";
  testing::internal::CaptureStdout();
  EXPECT_EQ(IZekCompile(m_compiler, config), kOk);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "begin net parsing....\nend net parsing\n\nprototxt check OK!\n");
  EXPECT_FALSE(std::filesystem::exists("inst.zv") || std::filesystem::exists("RUNTIME.txt"));
}

}  // namespace
}  // namespace tarlen
