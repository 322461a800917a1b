/*
 * Checks how calibrated deltas are kept as text: the exact encoding, a round trip through a
 * written file, and the refusal of entries that do not fit. In the round trip one network measures
 * and writes its deltas, and a second with the same layers must take them from that file. The
 * refusal cases each build a fresh network around one small file and look for the message it
 * should leave.
 */
#include "quant/vopa_param.h"

#include "quant/calibration.h"
#include "reference/random_values.h"

namespace tarlen {
namespace {

class VopaParamTest : public testing::Test, public Workspace {};

TEST_F(VopaParamTest, TheEncodingStaysAsStoredFilesHaveIt) {
  EXPECT_EQ(DeltaToBuf(-1), "00000000FFFFFFFFE1963C5A1E69C3A5");
  EXPECT_EQ(DeltaToBuf(-2), "01201004FEFFFFFFE0B62C5E1F49D3A1");
}

TEST_F(VopaParamTest, AWrittenFileReproducesTheCalibration) {
  constexpr char kChain[] =
      "Input data 1x4x6x6; Convolution a num_output: 4 kernel_size: 3;"
      "Convolution b_hp num_output: 4 kernel_size: 3; InnerProduct c num_output: 3; Softmax d";
  Calibration measured(kChain, {.compile_mode = kCompileModeMixed});
  Calibration imposed(kChain, {.compile_mode = kCompileModeMixed});
  g_dump_flag = true;
  ASSERT_EQ(measured.Run({RandomValues(144, 1)}), kOk);
  ASSERT_THAT(ReadFile("vopa_param.txt"), testing::Not(testing::HasSubstr("\"d\"")));
  // A layer with a calculation type that is never measured, as an LSTM is.
  measured.Node("d").m_calc_type = CalcType::k8Bit;
  // This writes the file anew, now with an entry for d, which the run itself had left out. The
  // second network must accept that entry too.
  ASSERT_EQ(CreateVopaParam(measured.Nodes()), kOk);
  ASSERT_THAT(ReadFile("vopa_param.txt"), testing::HasSubstr("\"d\""));

  g_dump_flag = false;
  imposed.config.vopaParamFile = "vopa_param.txt";
  // The sample differs from the measured one and peaks at 1000, so deltas taken from it instead of
  // from the file would show up as a mismatch below.
  ASSERT_EQ(imposed.Run({Peaking(144, 1000)}), kOk);
  for (const char* name : {"a", "b", "c"}) {
    EXPECT_EQ(imposed.Node(name).m_data_delta, measured.Node(name).m_data_delta);
    EXPECT_EQ(imposed.Node(name).m_input_deltas, measured.Node(name).m_input_deltas);
    EXPECT_EQ(imposed.Node(name).m_quant_bias, measured.Node(name).m_quant_bias);
  }
}

std::string Entry(const std::string& name, const std::vector<std::string>& bufs) {
  std::string text = "layer { name: '" + name + "' vopa_param {";
  for (const std::string& buf : bufs) text += " buf: '" + buf + "'";
  return text + " } }";
}

TEST_F(VopaParamTest, RefusesEntriesThatDoNotFit) {
  const std::string good = DeltaToBuf(-100);
  // Most rows spoil one thing. The row ending in g drops a character first, which keeps the length
  // at 32 and lets the character check be reached. The lower-case row is the text of -1 from the
  // first test, refused for its case alone. 512 and -512 are both already out of range.
  const std::pair<std::string, const char*> cases[] = {
      {"layer { name: 'fc' }", "Parsing prototxt file[deltas] failed."},
      {Entry("ignored", {}) + Entry("other", {good}), "Layer[other] is not matched."},
      {Entry("fc", {good, good}), "buf num[2] not equal to bottom num[1]."},
      {Entry("fc", {"00"}), "VOPA param buf[00] length[2] != 32."},
      {Entry("fc", {good.substr(1) + "g"}), "Invalid character[g]"},
      {Entry("fc", {"00000000ffffffffe1963c5a1e69c3a5"}), "c3a5] is invalid."},
      {Entry("fc", {"00000000FEFFFFFFE1963C5A1E69C3A5"}), "C3A5] is invalid."},
      {Entry("fc", {DeltaToBuf(512)}), "is invalid. It is too big."},
      {Entry("fc", {DeltaToBuf(-512)}), "is invalid. It is too small."},
  };
  for (const auto& [text, message] : cases) {
    Calibration net("Input data 1x2; InnerProduct fc num_output: 2");
    WriteFile(net.config.vopaParamFile = "deltas", text);
    EXPECT_EQ(net.Run({{1, 2}}), kFailure) << text;
    EXPECT_THAT(Errors(), testing::HasSubstr(message));
  }
  EXPECT_THAT(Errors(), testing::HasSubstr("func: CheckVopaParam line"));

  Calibration net("Input data 1x2; InnerProduct fc num_output: 2");
  net.config.vopaParamFile = "missing";
  EXPECT_EQ(net.Run({{1, 2}}), Status{-1});
  EXPECT_THAT(Errors(), testing::HasSubstr("Invalid file path[missing]"));
}

}  // namespace
}  // namespace tarlen
