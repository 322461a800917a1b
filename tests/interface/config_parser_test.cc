/*
 * Feeds configuration text to a ConfigParser line by line and checks the resulting CompileConfig,
 * or the status and logged message of the line that is refused. A line is judged on its own by
 * DealLine, while keys that are missing altogether show up only in the closing checks, CheckFlag
 * and CheckFlagWithoutPrototxtAndCaffemodel. The parser keeps state between lines, such as lists
 * that grow and keys that may appear once, so the helpers and loops start from a fresh parser
 * where cases must not affect one another. Settings that have no key are set through their Parse
 * methods directly.
 */
#include "interface/config_parser.h"

#include <gmock/gmock.h>

#include "global/public_functions/text.h"
#include "support/decimal_comma.h"
#include "support/workspace.h"

namespace tarlen {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;

class ConfigParserTest : public testing::Test {
 protected:
  // Keys that name a file are refused unless the file exists, so the tests point them at this
  // empty one.
  ConfigParserTest() { WriteFile("file", ""); }

  // Gives the status of the first line that fails.
  Status Read(std::string_view text) {
    // Empty text still yields one empty line, which is how the first case of BadLinesAreRefused
    // reaches the blank line error. Lines before the failing one have already changed the parser.
    for (const std::string& line : Split(text, "\n")) {
      if (const Status status = m_parser.DealLine(line); status != kOk) return status;
    }
    return kOk;
  }

  CompileConfig Parse(std::string_view text) {
    // Without the reset, a second Parse in the same test would add to the earlier image lists and
    // trip over the keys that may appear only once.
    m_parser = {};
    EXPECT_EQ(Read(text), kOk) << text;
    return m_parser.MakeCompileConfig();
  }

  Workspace m_workspace;
  ConfigParser m_parser;
};

TEST_F(ConfigParserTest, KeysThatAreLeftOutTakeTheFileDefaults) {
  // A comment line stands in for an empty configuration, because a blank line would be refused.
  const CompileConfig config = Parse("# nothing");
  EXPECT_EQ(config.instructionName, "inst");
  EXPECT_EQ(config.dataScale, 0.00390625);
  EXPECT_EQ(config.archNum, 0x102u);
  EXPECT_EQ(config.batchNum, 256u);
  EXPECT_TRUE(config.useClassId);
}

TEST_F(ConfigParserTest, EveryKeyReachesItsField) {
  // The text starts right after the opening parenthesis and ends right before the closing one,
  // since a line break at either end would add a blank line and fail the parse.
  const CompileConfig c = Parse(R"([prototxt_file] file
[caffemodel_file] file
[image_list] a
[image_list] b
[mean_file] m
[norm_type] 5
[norm_type] 0
[net_type] 2
[batch_num] 7
[sparse_rate] 0.25
[compile_mode] 2
[is_simulation] 1
[image_type] 9
[roi_coordinate_file] ./file
[max_roi_frame_cnt] 5000
[internal_stride] 32
[compress_mode] 1
[log_level] 3
[instruction_name] ./model
[recurrent_tmax] 12
[RGB_order] BGR
[data_scale] 0.00024414
[image_width] 8
[image_height] 4096
[vopa_param_file] file)");
  EXPECT_THAT(c.imageList, ElementsAre("a", "b"));
  EXPECT_THAT(c.meanFile, ElementsAre("m"));
  EXPECT_THAT(c.normType, ElementsAre(5, 0));
  EXPECT_THAT(c.imageType, ElementsAre(9));
  EXPECT_THAT(c.roiCoordinateFile, ElementsAre("./file"));
  EXPECT_THAT(
      (std::vector{c.netType, c.batchNum, c.compileMode, c.maxRoiFrameCnt, c.internalStride,
                   c.compressMode, c.logLevel, c.recurrentTmax, c.imageWidth, c.imageHeight}),
      ElementsAre(2, 7, 2, 5000, 32, 1, 3, 12, 8, 4096));
  // The last element pins that prototxtFile stays empty in the result, although the
  // [prototxt_file] line was accepted.
  EXPECT_THAT((std::vector{c.instructionName, c.rgbOrder, c.vopaParamFile, c.prototxtFile}),
              ElementsAre("./model", "BGR", "file", ""));
  EXPECT_EQ(c.sparseRate, 0.25f);
  // 0.00024414 lies just under 1/4096 = 0.000244140625 and is still accepted, while
  // BadLinesAreRefused has 0.000244 refused, so the effective limit lies between those two.
  EXPECT_EQ(c.dataScale, 0.00024414);
  EXPECT_TRUE(c.isSimulation && c.imageSizeConfigured && !c.isCheckPrototxt);
  EXPECT_TRUE(Parse("[is_check_prototxt] 1").isCheckPrototxt);
  EXPECT_EQ(m_workspace.Errors(), "");
}

TEST_F(ConfigParserTest, ValuesAreReadLeniently) {
  // Digits are read up to the first other character, so 2abc gives 2. A value of 0 or blanks
  // becomes 1, and 4294967300 = 2^32 + 4 wraps to 4 before the range is checked. A repeated
  // [batch_num] takes the last value, and [net_type] 1 brings the 16 set before it down to 1.
  const std::pair<const char*, uint32_t> cases[] = {
      {"[batch_num] 2abc", 2},
      {"[batch_num] 0", 1},
      {"[batch_num]   # blanks read as 0", 1},
      {"text before [batch_num]3", 3},
      {"[batch_num] 4294967300", 4},
      {"[batch_num] 5\n[batch_num] 6", 6},
      {"[batch_num] 16\n[net_type] 1", 1},
      {"[]\n[BATCH_NUM] 8", 256},
  };
  for (const auto& [text, batch_num] : cases) EXPECT_EQ(Parse(text).batchNum, batch_num) << text;
  // Keys are case-sensitive. An unknown one is logged but does not fail the line, so batchNum
  // keeps its default of 256.
  EXPECT_THAT(m_workspace.Errors(), HasSubstr("Item [BATCH_NUM] in the configure is unrecognized"));
  // Spaces around the value and the trailing comment are dropped, but a tab is kept as part of the
  // value.
  EXPECT_THAT(Parse("[image_list]  \ta b  # c").imageList, ElementsAre("\ta b"));
  // A width without a height is not taken over: the field stays 0.
  EXPECT_EQ(Parse("[image_width] 64").imageWidth, 0u);
  // Parse itself expects kOk, so this pins that NaN is accepted here, whereas [sparse_rate] nan is
  // refused.
  Parse("[data_scale] nan");
}

TEST_F(ConfigParserTest, ReadsAPointInAnyLocale) {
  // Under a decimal comma, a conversion that follows the locale would stop at the point and read
  // 0.5 as 0.
  const DecimalCommaLocale locale;
  SKIP_WITHOUT_DECIMAL_COMMA(locale);
  const CompileConfig config = Parse("[data_scale] 0.5\n[sparse_rate] 0.25");
  EXPECT_EQ(config.dataScale, 0.5);
  EXPECT_EQ(config.sparseRate, 0.25);
}

TEST_F(ConfigParserTest, BadLinesAreRefused) {
  const struct {
    const char* text;
    int code;
    // In the duplicate cases the second value, x, is itself invalid, yet the duplicate is what
    // gets reported, so that check must run before the value is looked at. An [instruction_name]
    // is split at a backslash as well as a slash: out\model needs a directory out, and /model
    // leaves an empty directory name, which is refused.
    const char* message;
  } cases[] = {
      {"", 0x10001, "There is blank line(s)"},
      {"  # indented", 0x10002, "'[' is not exist"},
      {"[batch_num 1", 0x10002, "']' is not exist"},
      {"]batch_num[ 1", 0x10002, "is opposite"},
      {"[batch_num]# none", 0x10015, "[batch_num] is not configed!"},
      {"[prototxt_file] missing", 0x1001B, "missing is not a file!"},
      {"[roi_coordinate_file] .", 0x1001C, ". is not a file!"},
      {"[prototxt_file] file\n[prototxt_file] x", 0x10003, "prototxt file is duplicated!"},
      {"[caffemodel_file] file\n[caffemodel_file] x", 0x10004, "caffemodel file is duplicated!"},
      {"[vopa_param_file] file\n[vopa_param_file] x", 0x10004, "VOPA param file is duplicated!"},
      {"[norm_type] 6", 0x10006, "[norm_type] = 6, is out of range [0..5]!"},
      {"[net_type] 3", 0x10007, "func: ParseNetType"},
      {"[batch_num] -1", 0x10008, "[batch_num] = -1, is out of range [0..256]!"},
      {"[sparse_rate] 1", 0x10009, "= 1.000000, is out of range [0,1) !"},
      {"[sparse_rate] nan", 0x10009, "= nan"},
      {"[is_check_prototxt] 2", 0x1000B, "[0..1]"},
      {"[is_simulation] 2", 0x1000C, "[0..1]"},
      {"[compile_mode] 3", 0x1000D, "[0..2]"},
      {"[image_type] 10", 0x1000F, "[0..9]"},
      {"[max_roi_frame_cnt] 0", 0x10010, "[1..5000]"},
      {"[internal_stride] 48", 0x10011, "[internal_align_bytes] = 48, is not 16 or 32!"},
      {"[compress_mode] 2", 0x10012, "[0..1]"},
      {"[log_level] 4", 0x10014, "[0..3]"},
      {"[recurrent_tmax] 1025", 0x1001A, "[1..1024]"},
      {"[instruction_name] out\\model", 1, "out\\model, the path [out] is not exist."},
      {"[instruction_name] /model", 1, "the path [] is not exist."},
      {"[RGB_order] RGB\n[RGB_order] x", 0x1001D, "RGB_order is duplicated!"},
      {"[RGB_order] rgb", 0x1001E, "neither RGB nor BGR!"},
      {"[data_scale] 1\n[data_scale] 1", 0x1001F, "data_scale is duplicated!"},
      {"[data_scale] 0.000244", 0x10020, "is less than 1.0/4096"},
      {"[image_width] 7", 0x10023, "[image_width] = 7 is out of range of [8,4096]"},
      {"[image_height] 8\n[image_height] 8", 0x10023, "[image_height] double configured!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Clearing the logs keeps a message from an earlier case from satisfying this one.
    ClearLogFiles();
    m_parser = {};
    ExpectRefused(m_workspace, Status{c.code}, c.message, [&] { return Read(c.text); });
  }
}

TEST_F(ConfigParserTest, ClosingChecksAskForTheRequiredKeys) {
  const struct {
    const char* text;
    int from_buffers, from_files;
  } cases[] = {
      {"# nothing", 0x1001B, 0x1001B},
      {"[image_list] a\n[net_type] 1", 0x10018, 0x10018},
      {"[image_list] a", 0, 0x10017},
      {"[image_list] a\n[prototxt_file] file", 0, 0x10019},
      {"[image_list] a\n[prototxt_file] file\n[caffemodel_file] file", 0, 0},
      {"[is_check_prototxt] 1", 0x1001B, 0x10017},
      {"[is_check_prototxt] 1\n[prototxt_file] file", 0x1001B, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Parse(c.text);
    EXPECT_EQ(m_parser.CheckFlagWithoutPrototxtAndCaffemodel(), Status{c.from_buffers});
    EXPECT_EQ(m_parser.CheckFlag(), Status{c.from_files});
  }
}

TEST_F(ConfigParserTest, SettingsWithoutAKeyAreCheckedToo) {
  const struct {
    Status (ConfigParser::*parse)(const std::string&);
    const char *bad, *good;
    int code;
  } cases[] = {
      {&ConfigParser::ParseCalcMode, "2", "1", 0x1000E},
      {&ConfigParser::ParseDebugMode, "2", "1", 0x10013},
      {&ConfigParser::ParseSocVersion, "qarn1.1", "qarn1.2", 0x10022},
      {&ConfigParser::ParseUseClassId, "2", "0", 0x10024},
      {&ConfigParser::ParseWeightQuantFile, ".", "file", 0x1001C},
      {&ConfigParser::ParseLasmFile, "missing", "file", 0x1001B},
      {&ConfigParser::ParseLasmAddr, "0", "16", 0x10005},
  };
  for (const auto& c : cases) {
    // Holds up to the last row, where ParseLasmAddr completes the settings, so the order of the
    // rows matters. After the loop the check passes without an image list.
    EXPECT_NE(m_parser.CheckFlagWithoutPrototxtAndCaffemodel(), kOk);
    // A refused value must not count as configured, or the good value after it would be taken for
    // a duplicate, as the repeated ParseWeightQuantFile below is.
    EXPECT_EQ((m_parser.*c.parse)(c.bad), Status{c.code});
    EXPECT_EQ((m_parser.*c.parse)(c.good), kOk) << c.good;
  }
  EXPECT_EQ(m_parser.CheckFlagWithoutPrototxtAndCaffemodel(), kOk);
  EXPECT_EQ(m_parser.ParseWeightQuantFile("file"), Status{0x10029});
  const CompileConfig config = m_parser.MakeCompileConfig();
  EXPECT_EQ(config.logLevel, 3u);
  EXPECT_EQ(config.debugMode, 1u);
  EXPECT_FALSE(config.useClassId);
}

}  // namespace
}  // namespace tarlen
