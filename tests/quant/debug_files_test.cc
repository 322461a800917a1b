/*
 * Writes debug files, directly or through a calibration run, and compares their text in the
 * tarlen_quant folder. Writing ends after WriteDebugFile has returned, so contents are checked
 * through ExpectEventually, while refusals are read from the returned status at once.
 */
#include "quant/debug_files.h"

#include <chrono>
#include <thread>

#include "quant/calibration.h"

namespace tarlen {
namespace {

class DebugFilesTest : public testing::Test, public Workspace {};

// The thread pool writes a file some time after it was asked for.
void ExpectEventually(const std::string& name, const std::string& content) {
  const std::string path = "tarlen_quant/" + name;
  // Gives up after 2000 waits of 5 ms, about 10 s; the read after the loop then reports what the
  // file holds.
  for (int wait = 0; wait < 2000 && ReadFile(path) != content; ++wait)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(ReadFile(path), content) << name;
}

TEST_F(DebugFilesTest, EachModeHasItsSuffixAndFormat) {
  using enum DebugOutputMode;
  // The linear modes scale by 4096, so 0.5 gives 2048, or 800 in hex. Out of range, 1e9 becomes
  // -2147483648 in kLinear, while 600000 stops at 7fffffff in kLinearHex.
  const struct {
    DebugOutputMode mode;
    std::vector<double> values;
    std::string suffix;
    const char* text;
  } cases[] = {
      {kFloat, {1234567, 0.5}, "float", "1.23457e+06\n0.5\n"},
      {kHex, {-1, 255.9, 0x1p32 + 3}, "hex", "ffffffff\nff\n3\n"},
      {kLinear, {0.5, -0.25, 1e9}, "linear", "2048\n-1024\n-2147483648\n"},
      {kLinearHex,
       {0.5, -0.5, 524287, 600000, -600000},
       "linear.hex",
       "00000800\nfffff800\n7ffff000\n7fffffff\n80000000\n"},
      {kNonlinear, {-1, NAN}, "nonlinear", "65535\n0\n"},
      {kNonlinearHex, {7.9, -1}, "nonlinear.hex", "07\nffff\n"},
  };
  for (const auto& [mode, values, suffix, text] : cases) {
    ASSERT_EQ(WriteDebugFile(values, "tag", "conv1/3x3-reduce", mode), kOk);
    ExpectEventually("conv1_3x3_reduce_tag." + suffix, text);
  }
  EXPECT_EQ(WriteDebugFile({}, "", "empty", kFloat), kAllocationFailure);
}

TEST_F(DebugFilesTest, CalibrationDumpsTheWeightsAndTheLastSample) {
  Calibration net("Input data 1x2; InnerProduct fc num_output: 1 bias_term: false = [1, 0.5]");
  g_debug_file_flag = true;
  // For the second sample fc gives 1 * 2 + 0.5 * 4 = 4, which times 4096 is 4000 in hex; the first
  // would give 1.5, or 1800.
  ASSERT_EQ(net.Run({{1, 1}, {2, 4}}), kOk);
  ExpectEventually("fc_weight-anti.float", "1\n0.5\n");
  ExpectEventually("data_output0_2_1_1_quant.linear.hex", "00002000\n00004000\n");
  ExpectEventually("fc_output0_1_1_1_quant.linear.hex", "00004000\n");
}

TEST_F(DebugFilesTest, AFileInPlaceOfTheFolderIsRefused) {
  WriteFile("tarlen_quant", "");
  EXPECT_EQ(WriteDebugFile(std::vector{1.0}, "", "x", DebugOutputMode::kFloat), Status{0x8001E});
}

}  // namespace
}  // namespace tarlen
