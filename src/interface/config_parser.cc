/*
 * Reads a configuration one line at a time and gathers the settings into a CompileConfig. DealLine
 * splits a line into key and value, FindParseFunc looks up the method for the key, and that method
 * checks the value and stores it. Settings that may be given once, or whose absence matters, wait
 * in optional members, while settings given per input are appended to lists. After the last line,
 * CheckFlag tells whether the settings suffice for the chosen kind of run, and MakeCompileConfig
 * fills in defaults and hands out the result.
 */
#include "interface/config_parser.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>

#include "global/log.h"
#include "global/public_functions/path.h"
#include "global/public_functions/text.h"
#include "interface/log_level.h"

namespace tarlen {
namespace {

constexpr Status kBlankLine{0x10001};
constexpr Status kBadBrackets{0x10002};
constexpr Status kRepeatedPrototxtFile{0x10003};
constexpr Status kRepeatedParamFile{0x10004};
constexpr Status kBadLasmAddr{0x10005};
constexpr Status kBadNormType{0x10006};
constexpr Status kBadNetType{0x10007};
constexpr Status kBadBatchNum{0x10008};
constexpr Status kBadSparseRate{0x10009};
constexpr Status kBadIsCheckPrototxt{0x1000B};
constexpr Status kBadIsSimulation{0x1000C};
constexpr Status kBadCompileMode{0x1000D};
constexpr Status kBadCalculationMode{0x1000E};
constexpr Status kBadImageType{0x1000F};
constexpr Status kBadMaxRoiFrameCnt{0x10010};
constexpr Status kBadInternalStride{0x10011};
constexpr Status kBadCompressMode{0x10012};
constexpr Status kBadDebugMode{0x10013};
constexpr Status kNoValue{0x10015};
constexpr Status kNoLasmSource{0x10016};
constexpr Status kNoPrototxtFile{0x10017};
constexpr Status kNoRoiCoordinateFile{0x10018};
constexpr Status kNoCaffemodelFile{0x10019};
constexpr Status kBadRecurrentTmax{0x1001A};
constexpr Status kNoImageList{0x1001B};
constexpr Status kNoSuchFile{0x1001B};
constexpr Status kNotAFile{0x1001C};
constexpr Status kRepeatedRgbOrder{0x1001D};
constexpr Status kBadRgbOrder{0x1001E};
constexpr Status kRepeatedDataScale{0x1001F};
constexpr Status kBadDataScale{0x10020};
constexpr Status kBadSocVersion{0x10022};
constexpr Status kBadImageSize{0x10023};
constexpr Status kBadUseClassId{0x10024};
constexpr Status kRepeatedWeightQuantFile{0x10029};

constexpr std::string_view kSocVersion = "qarn1.2";
constexpr uint32_t kArchNum = 0x102;

constexpr double kDefaultDataScale = 1.0 / 256;
constexpr double kMinDataScale = 1.0 / 4096;
// Slack for a lower bound written as a rounded decimal. 1/4096 is 0.000244140625, so 0.0002441 is
// about 4e-8 short and passes, while 0.000244 is about 1.4e-7 short and is refused.
constexpr double kDataScaleTolerance = 1e-7;

// Reads the leading decimal digits and ignores what follows, so "12abc" gives 12. Text without a
// leading number gives 0, which a range that starts at 0 accepts.
int32_t ToInteger(const std::string& value) {
  return static_cast<int32_t>(std::strtol(value.c_str(), nullptr, 10));
}

// Only blanks go, not tabs, and a value of blanks alone stays as it is.
std::string Trimmed(const std::string& value) {
  const size_t first = value.find_first_not_of(' ');
  if (first == std::string::npos) return value;
  // For "  a b " the first other character is at 2 and the last at 4, so 4 + 1 - 2 = 3 characters
  // remain: "a b". Blanks inside the value survive.
  return value.substr(first, value.find_last_not_of(' ') + 1 - first);
}

// Finds the first '[' and the first ']' and makes sure they enclose a key in that order. The
// positions are of use to the caller just when kOk is returned. A line of blanks alone is not
// empty and fails for its missing '['.
Status LineCheck(const std::string& line, size_t& open, size_t& close) {
  open = line.find('[');
  close = line.find(']');
  if (line.empty())
    return LOG_FAILURE(kBlankLine,
                       "There is blank line(s) in the config file! Please check the config file "
                       "and remove the blank line(s).");
  if (open == std::string::npos)
    return LOG_FAILURE(kBadBrackets,
                       "The symbol '[' is not exist! Please check the config file again");
  if (close == std::string::npos)
    return LOG_FAILURE(kBadBrackets,
                       "The symbol ']' is not exist! Please check the config file again");
  if (close < open)
    return LOG_FAILURE(
        kBadBrackets,
        "The position of the symbol '[' and ']' is opposite! Please check the config file again!");
  return kOk;
}

Status FileCheck(const std::string& path) {
  // Zeroed so that the mode test below has a defined value when stat fails; the result of stat
  // then decides between the two failure codes.
  struct stat info = {};
  const bool exists = stat(path.c_str(), &info) == 0;
  if (info.st_mode & S_IFREG) return kOk;
  return LOG_FAILURE(exists ? kNotAFile : kNoSuchFile, "%s is not a file!", path.c_str());
}

// The shared parsers below log under the name of the setting's own function, which calls them.
#define LOG_FAILURE_AS(function, status, ...) \
  (g_log_func && g_log_func(function, __LINE__, LogLevel::kError, __VA_ARGS__), (status))

// Both ends belong to the range. The key is there for the message alone.
struct Range {
  const char* key;
  int32_t min;
  int32_t max;
  Status failure;

  bool Holds(int32_t number) const { return min <= number && number <= max; }
};

// The cast lets one parser fill numbers, flags and enumerations. The caller has checked the range
// already, so the number fits the setting.
template <typename T>
void Store(int32_t number, T& setting) {
  setting = static_cast<T>(number);
}

// Preferred over the template for lists, where a repeated key adds an entry and does not replace
// one. Two norm_type lines with 0 and 3 give {0, 3}, one for each input layer in the order of the
// lines.
void Store(int32_t number, std::vector<uint32_t>& list) { list.push_back(number); }

template <typename T>
Status ParseInRange(const std::string& value, const Range& range, T& setting,
                    const char* caller = __builtin_FUNCTION()) {
  // The setting is touched after the range test alone, so a refused value leaves the earlier one
  // in place. The default argument `caller` is evaluated where the function is called, which puts
  // the name of the setting's own method into the log.
  const int32_t number = ToInteger(value);
  if (!range.Holds(number))
    return LOG_FAILURE_AS(
        caller, range.failure,
        "[%s] = %d, is out of range [%d..%d]! Please check the config file again!", range.key,
        number, range.min, range.max);
  Store(number, setting);
  return kOk;
}

// The image sides, in pixels, that a configuration may give for box decoding.
constexpr int32_t kMinImageSide = 8;
constexpr int32_t kMaxImageSide = 4096;

Status ParseImageSide(const std::string& value, const char* key, std::optional<uint32_t>& side,
                      const char* caller = __builtin_FUNCTION()) {
  const Range range{key, kMinImageSide, kMaxImageSide, kBadImageSize};
  // The optional doubles as the mark that the key has been seen, so a second line is refused even
  // if it repeats the same number.
  if (side) return LOG_FAILURE_AS(caller, range.failure, "[%s] double configured!", key);
  const int32_t number = ToInteger(value);
  if (!range.Holds(number))
    return LOG_FAILURE_AS(caller, range.failure, "[%s] = %d is out of range of [%d,%d]", key,
                          number, range.min, range.max);
  side = number;
  return kOk;
}

Status ParseExistingFile(const std::string& value, std::optional<std::string>& path,
                         const char* caller = __builtin_FUNCTION()) {
  // FileCheck has already logged the cause by this point. The second message adds the name of the
  // setting's method, and the status goes on unchanged.
  if (const Status status = FileCheck(value); status != kOk)
    return LOG_FAILURE_AS(caller, status, "ERROR: RUN FAILURE in line %d. Return = %d \n", __LINE__,
                          Code(status));
  path = value;
  return kOk;
}

// A path that may be configured once; a second is refused with `repeated`.
struct Once {
  Status failure;
  const char* repeated;
};

Status ParseFileOnce(const std::string& value, const Once& once, std::optional<std::string>& path,
                     const char* caller = __builtin_FUNCTION()) {
  if (path) return LOG_FAILURE_AS(caller, once.failure, "%s", once.repeated);
  // The caller is passed on by hand; the default argument would name ParseFileOnce instead of the
  // setting's method.
  return ParseExistingFile(value, path, caller);
}

// Accepts every integer, negative ones included, and cannot fail. The echo goes to standard output
// without a line break.
Status ParseAndPrint(const std::string& value, const char* key, int32_t& setting) {
  setting = ToInteger(value);
  std::printf("[%s] is set to %d ", key, setting);
  return kOk;
}

}  // namespace

// The members not named here keep the defaults that CompileConfig gives them.
ConfigParser::ConfigParser()
    : m_config{.archNum = kArchNum, .useClassId = true, .instructionName = "inst"} {}

// Compares the whole key, with case: "RGB_order" is found and "rgb_order" is not. DealLine reaches
// a parser just through a row of this table, and a null result makes it skip the line with a
// warning.
ConfigParser::ParseFunc ConfigParser::FindParseFunc(std::string_view key) {
  struct ParseEntry {
    std::string_view key;
    ParseFunc function;
  };
  static constexpr ParseEntry kParseTable[] = {
      {"prototxt_file", &ConfigParser::ParseProtoFile},
      {"caffemodel_file", &ConfigParser::ParseParamFile},
      {"image_list", &ConfigParser::ParseImageList},
      {"mean_file", &ConfigParser::ParseMeanFile},
      {"norm_type", &ConfigParser::ParseNormType},
      {"net_type", &ConfigParser::ParseNetType},
      {"batch_num", &ConfigParser::ParseBatchNum},
      {"sparse_rate", &ConfigParser::ParseSparseRate},
      {"compile_mode", &ConfigParser::ParseCompileMode},
      {"is_check_prototxt", &ConfigParser::ParseIsCheckPrototxt},
      {"is_simulation", &ConfigParser::ParseCompileForSim},
      {"image_type", &ConfigParser::ParseImageType},
      {"roi_coordinate_file", &ConfigParser::ParseRoiCoordinateFile},
      {"max_roi_frame_cnt", &ConfigParser::ParseMaxRoiFrameCnt},
      {"internal_stride", &ConfigParser::ParseInternalAlignBytesCfg},
      {"compress_mode", &ConfigParser::ParseCompressMode},
      {"log_level", &ConfigParser::ParseLogLevel},
      {"instruction_name", &ConfigParser::ParseInstructionName},
      {"recurrent_tmax", &ConfigParser::ParseRecurrentTmax},
      {"RGB_order", &ConfigParser::ParseRgbOrder},
      {"data_scale", &ConfigParser::ParseDataScale},
      {"image_width", &ConfigParser::ParseImageWidth},
      {"image_height", &ConfigParser::ParseImageHeight},
      {"vopa_param_file", &ConfigParser::ParseVopaParamFile},
  };
  for (const ParseEntry& entry : kParseTable) {
    if (entry.key == key) return entry.function;
  }
  return nullptr;
}

// The line "[batch_num] 4 # small" is cut to "[batch_num] 4 ", which gives the key "batch_num"
// and, once trimmed, the value "4".
Status ConfigParser::DealLine(const std::string& line) {
  // Needed ahead of LineCheck: cutting such a line at its '#' would leave an empty string, which
  // is refused as a blank line.
  if (line.starts_with('#')) return kOk;
  // Without a '#', find gives npos and the whole line is kept. A value can therefore not contain
  // that character, not even in a path.
  const std::string setting = line.substr(0, line.find('#'));
  size_t open = 0;
  size_t close = 0;
  RETURN_IF_FAILED(LineCheck(setting, open, close));

  // The key is taken exactly as it stands between the brackets, so blanks inside them make it
  // unknown.
  const std::string key = setting.substr(open + 1, close - open - 1);
  const ParseFunc parse = FindParseFunc(key);
  if (!parse) {
    // An unknown key is no error, so the rest of the configuration still counts.
    LOG_WARNING("Item [%s] in the configure is unrecognized, ignore it!", key.c_str());
    return kOk;
  }
  const std::string value = Trimmed(setting.substr(close + 1));
  if (value.empty())
    return LOG_FAILURE(kNoValue, "[%s] is not configed! Please check the config file again!",
                       key.c_str());
  RETURN_IF_FAILED((this->*parse)(value));
  return kOk;
}

// Assembly needs both its source and its address, and none of the settings tested further down. A
// network needs an image list in every case, and coordinate files as well when it is a ROI
// network.
Status ConfigParser::CheckFlagWithoutPrototxtAndCaffemodel() const {
  if (m_calculation_mode == CalculationMode::kAssembly) {
    if (m_lasm_file && m_lasm_addr) return kOk;
    return LOG_FAILURE(kNoLasmSource, "Error! lasm file/addr is not configed!");
  }
  if (m_config.imageList.empty())
    return LOG_FAILURE(kNoImageList, "image_list is not configed with calculation_mode = 0!");
  if (m_config.netType == kNetTypeRoi && m_config.roiCoordinateFile.empty())
    return LOG_FAILURE(kNoRoiCoordinateFile,
                       "[roi_coordinate_file] shall be provided for a network with "
                       "ROIPooling/PSROIPooling, or check [net_type] in config file!");
  return kOk;
}

Status ConfigParser::CheckFlag() const {
  // A check imports the description alone, so it returns before image lists and weights are asked
  // for.
  if (m_config.isCheckPrototxt) {
    if (m_prototxt_file) return kOk;
    return LOG_FAILURE(kNoPrototxtFile, "Error! The path of prototxt file is not configed!");
  }
  RETURN_IF_FAILED(CheckFlagWithoutPrototxtAndCaffemodel());
  if (!m_prototxt_file)
    return LOG_FAILURE(kNoPrototxtFile,
                       "Error: the path of prototxt file is not specified in config file!");
  if (!m_caffemodel_file)
    return LOG_FAILURE(kNoCaffemodelFile,
                       "Error: the path of caffemodel file is not specified in config file!");
  return kOk;
}

// Works on a copy, so the parser's own state stays as the lines have set it and the method can be
// called again.
CompileConfig ConfigParser::MakeCompileConfig() const {
  CompileConfig config = m_config;
  config.vopaParamFile = m_vopa_param_file.value_or("");
  config.dataScale = m_data_scale.value_or(kDefaultDataScale);
  // The frames of a ROI network are counted by maxRoiFrameCnt, so a configured batch_num has no
  // effect there.
  if (config.netType == kNetTypeRoi) config.batchNum = 1;
  // The size counts when both sides are given. A width of 416 without a height is dropped here
  // without a message.
  if (m_image_width && m_image_height) {
    config.imageWidth = *m_image_width;
    config.imageHeight = *m_image_height;
    config.imageSizeConfigured = true;
  }
  return config;
}

Status ConfigParser::ParseProtoFile(const std::string& value) {
  return ParseFileOnce(
      value, {kRepeatedPrototxtFile, "configuration of the path of prototxt file is duplicated!"},
      m_prototxt_file);
}

Status ConfigParser::ParseParamFile(const std::string& value) {
  return ParseFileOnce(
      value, {kRepeatedParamFile, "configuration of the path of caffemodel file is duplicated!"},
      m_caffemodel_file);
}

// The path is not checked at this point. The order of the lines matters, since the entries are
// matched to the input layers by position.
Status ConfigParser::ParseImageList(const std::string& value) {
  m_config.imageList.push_back(value);
  return kOk;
}

Status ConfigParser::ParseMeanFile(const std::string& value) {
  m_config.meanFile.push_back(value);
  return kOk;
}

Status ConfigParser::ParseNormType(const std::string& value) {
  return ParseInRange(value, {"norm_type", 0, 5, kBadNormType}, m_config.normType);
}

Status ConfigParser::ParseNetType(const std::string& value) {
  return ParseInRange(value, {"net_type", 0, 2, kBadNetType}, m_config.netType);
}

Status ConfigParser::ParseBatchNum(const std::string& value) {
  const Status status =
      ParseInRange(value, {"batch_num", 0, kMaxBatchNum, kBadBatchNum}, m_config.batchNum);
  // A batch_num of 0 is accepted and means 1, so later steps never see 0 from here. The status is
  // saved first because the correction runs after a refused value too.
  if (m_config.batchNum == 0) m_config.batchNum = 1;
  return status;
}

// Zero is allowed and 1 is not; the rate is tested as a double and then stored as a float.
Status ConfigParser::ParseSparseRate(const std::string& value) {
  const double rate = LeadingNumber(value);
  // Written so that a NaN fails too.
  // NOLINTNEXTLINE(readability-simplify-boolean-expr)
  if (!(rate >= 0 && rate < 1))
    return LOG_FAILURE(
        kBadSparseRate,
        "[sparse_rate] = %f, is out of range [0,1) ! Please check the config file again!", rate);
  m_config.sparseRate = static_cast<float>(rate);
  return kOk;
}

Status ConfigParser::ParseCompileMode(const std::string& value) {
  return ParseInRange(value, {"compile_mode", 0, 2, kBadCompileMode}, m_config.compileMode);
}

Status ConfigParser::ParseIsCheckPrototxt(const std::string& value) {
  return ParseInRange(value, {"is_check_prototxt", 0, 1, kBadIsCheckPrototxt},
                      m_config.isCheckPrototxt);
}

Status ConfigParser::ParseCompileForSim(const std::string& value) {
  return ParseInRange(value, {"is_simulation", 0, 1, kBadIsSimulation}, m_config.isSimulation);
}

Status ConfigParser::ParseImageType(const std::string& value) {
  return ParseInRange(value, {"image_type", 0, 9, kBadImageType}, m_config.imageType);
}

// Several lines add several files. CheckFlagWithoutPrototxtAndCaffemodel looks at whether this
// list is empty when the network is of the ROI kind.
Status ConfigParser::ParseRoiCoordinateFile(const std::string& value) {
  m_config.roiCoordinateFile.push_back(value);
  RETURN_IF_FAILED(FileCheck(value));
  return kOk;
}

Status ConfigParser::ParseMaxRoiFrameCnt(const std::string& value) {
  return ParseInRange(value, {"max_roi_frame_cnt", 1, 5000, kBadMaxRoiFrameCnt},
                      m_config.maxRoiFrameCnt);
}

Status ConfigParser::ParseInternalAlignBytesCfg(const std::string& value) {
  const int32_t bytes = ToInteger(value);
  // Two separate values are allowed and not a range, so ParseInRange does not fit: it would let 24
  // through.
  if (bytes != kDefaultInternalStride && bytes != kWideInternalStride)
    return LOG_FAILURE(
        kBadInternalStride,
        "[internal_align_bytes] = %d, is not 16 or 32! Please check the config file again!", bytes);
  m_config.internalStride = bytes;
  return kOk;
}

Status ConfigParser::ParseCompressMode(const std::string& value) {
  return ParseInRange(value, {"compress_mode", 0, 1, kBadCompressMode}, m_config.compressMode);
}

Status ConfigParser::ParseLogLevel(const std::string& value) {
  return ParseInRange(value, {"log_level", 0, kMaxLogLevel, kBadLogLevel}, m_config.logLevel);
}

Status ConfigParser::ParseInstructionName(const std::string& value) {
  // A name such as "out/net" needs an existing folder "out", and a backslash separates as well. A
  // bare name has no folder to test.
  if (const size_t separator = value.find_last_of("/\\"); separator != std::string::npos) {
    const std::string folder = value.substr(0, separator);
    // The resolved path is thrown away, as it just shows that the folder exists; the name is
    // stored as it was written.
    if (std::string resolved; SafeRealPath(folder, resolved) != kOk)
      return LOG_FAILURE(kFailure, "[instruction_name] %s, the path [%s] is not exist.",
                         value.c_str(), folder.c_str());
  }
  m_config.instructionName = value;
  return kOk;
}

Status ConfigParser::ParseRecurrentTmax(const std::string& value) {
  return ParseInRange(value, {"recurrent_tmax", 1, kMaxRecurrentTmax, kBadRecurrentTmax},
                      m_config.recurrentTmax);
}

Status ConfigParser::ParseRgbOrder(const std::string& value) {
  // An empty string means that no order has been configured yet, which is how a second line is
  // noticed.
  if (!m_config.rgbOrder.empty())
    return LOG_FAILURE(kRepeatedRgbOrder, "configuration of RGB_order is duplicated!");
  if (value != "RGB" && value != "BGR")
    return LOG_FAILURE(kBadRgbOrder, "RGB_order is neither RGB nor BGR!");
  m_config.rgbOrder = value;
  return kOk;
}

Status ConfigParser::ParseDataScale(const std::string& value) {
  if (m_data_scale)
    return LOG_FAILURE(kRepeatedDataScale, "configuration of data_scale is duplicated!");
  // Not-a-number passes, because most norm types never use the scale.
  const double scale = LeadingNumber(value);
  // The form of the comparison matters: with a NaN it is false, so the value passes, whereas a
  // test for scale >= minimum would refuse it. There is no upper limit.
  if (kMinDataScale - scale > kDataScaleTolerance)
    return LOG_FAILURE(kBadDataScale, "[data_scale] = %f is less than 1.0/4096, too small  ! ",
                       scale);
  m_data_scale = scale;
  return kOk;
}

Status ConfigParser::ParseImageWidth(const std::string& value) {
  return ParseImageSide(value, "image_width", m_image_width);
}

Status ConfigParser::ParseImageHeight(const std::string& value) {
  return ParseImageSide(value, "image_height", m_image_height);
}

// Shares its failure code with a repeated caffemodel_file, so the message is what tells the two
// apart.
Status ConfigParser::ParseVopaParamFile(const std::string& value) {
  return ParseFileOnce(
      value, {kRepeatedParamFile, "configuration of the path of VOPA param file is duplicated!"},
      m_vopa_param_file);
}

// Kept in the parser and not in the CompileConfig: it decides which settings the final check asks
// for.
Status ConfigParser::ParseCalcMode(const std::string& value) {
  return ParseInRange(value, {"calculation_mode", 0, 1, kBadCalculationMode}, m_calculation_mode);
}

Status ConfigParser::ParseLasmFile(const std::string& value) {
  const Status status = ParseExistingFile(value, m_lasm_file);
  // An accepted source raises the log level to its maximum. A log_level parsed afterwards replaces
  // it.
  if (status == kOk) m_config.logLevel = kMaxLogLevel;
  return status;
}

Status ConfigParser::ParseLasmAddr(const std::string& value) {
  const int32_t address = ToInteger(value);
  // Also refuses text without a leading number, because ToInteger turns that into 0.
  if (address < 1)
    return LOG_FAILURE(kBadLasmAddr, "lasm addr is %d, however it shall be a positive num!",
                       address);
  m_lasm_addr = address;
  return kOk;
}

// Reaches the instruction generator through SetDebugMode before the first segment is generated.
Status ConfigParser::ParseDebugMode(const std::string& value) {
  return ParseInRange(value, {"debug_mode", 0, 1, kBadDebugMode}, m_config.debugMode);
}

// There is one accelerator version, and it is the default. The parser is not const: every parser
// has the type of the key tables' entries.
// NOLINTNEXTLINE(readability-make-member-function-const)
Status ConfigParser::ParseSocVersion(const std::string& value) {
  if (value != kSocVersion)
    return LOG_FAILURE(kBadSocVersion, "do not support this soc_version : %s !", value.c_str());
  const uint32_t arch = m_config.archNum;
  LOG_INFO("soc_version=%s , m_archNum=%#x, arch_major_num=%d, arch_minor_num=%d", value.c_str(),
           arch, ArchMajor(arch), ArchMinor(arch));
  return kOk;
}

// Tested as a number before it becomes a bool; otherwise 2 would quietly count as true.
Status ConfigParser::ParseUseClassId(const std::string& value) {
  const int32_t number = ToInteger(value);
  if (number != 0 && number != 1)
    return LOG_FAILURE(kBadUseClassId,
                       "Error! [use_class_id] must be 0 or 1 while it's set to %d now!", number);
  m_config.useClassId = number != 0;
  std::printf("[use_class_id] is set to %d (bool:%d) ", number, m_config.useClassId);
  return kOk;
}

// Stored as a whole number: reading stops at a decimal point, so "0.7" becomes 0 and "45" stays
// 45.
Status ConfigParser::ParseNmsThreshold(const std::string& value) {
  return ParseAndPrint(value, "nms_threshold", m_config.nmsThreshold);
}

Status ConfigParser::ParseLowScoreThreshold(const std::string& value) {
  return ParseAndPrint(value, "low_score_threshold", m_config.lowScoreThreshold);
}

Status ConfigParser::ParseMinHeight(const std::string& value) {
  return ParseAndPrint(value, "min_height", m_config.minHeight);
}

Status ConfigParser::ParseMinWidth(const std::string& value) {
  return ParseAndPrint(value, "min_width", m_config.minWidth);
}

// The optional both holds the path and marks the key as seen, so a second line fails before its
// file is looked at.
Status ConfigParser::ParseWeightQuantFile(const std::string& value) {
  return ParseFileOnce(value, {kRepeatedWeightQuantFile, "weight quant file double configured!"},
                       m_weight_quant_file);
}

// Each line adds one file, in order, and whether it exists is not tested here.
Status ConfigParser::ParseAnchorsFile(const std::string& value) {
  m_config.anchorsFile.push_back(value);
  return kOk;
}

}  // namespace tarlen
