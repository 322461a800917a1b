// The configuration file: one "[key] value" a line, with "#" opening a comment.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "global/compile_config.h"
#include "global/status.h"

namespace tarlen {

enum class CalculationMode : uint32_t { kNetwork = 0, kAssembly = 1 };

// Each function takes the text of one value, checks it and stores it. Numbers are read leniently,
// because stored files rely on it: "2abc" is 2, and a value without digits is 0.
class ConfigParser {
 public:
  ConfigParser();

  // Takes a line without its line end. An unknown key is only a warning.
  Status DealLine(const std::string& line);

  // The check for missing keys after the last line, and the same for a network that is to be read
  // from the files which the configuration names.
  Status CheckFlagWithoutPrototxtAndCaffemodel() const;
  Status CheckFlag() const;

  // The settings so far, with the file's defaults for the keys that were left out.
  CompileConfig MakeCompileConfig() const;
  CalculationMode GetCalculationMode() const { return m_calculation_mode; }
  const std::optional<std::string>& GetLasmFile() const { return m_lasm_file; }
  std::optional<uint32_t> GetLasmAddr() const { return m_lasm_addr; }

  // The settings that have no key, so that only code can change them.
  Status ParseCalcMode(const std::string& value);
  Status ParseLasmFile(const std::string& value);
  Status ParseLasmAddr(const std::string& value);
  Status ParseDebugMode(const std::string& value);
  Status ParseSocVersion(const std::string& value);
  Status ParseUseClassId(const std::string& value);
  Status ParseNmsThreshold(const std::string& value);
  Status ParseLowScoreThreshold(const std::string& value);
  Status ParseMinHeight(const std::string& value);
  Status ParseMinWidth(const std::string& value);
  Status ParseWeightQuantFile(const std::string& value);
  Status ParseAnchorsFile(const std::string& value);

 private:
  using ParseFunc = Status (ConfigParser::*)(const std::string& value);

  // Null for an unknown key.
  static ParseFunc FindParseFunc(std::string_view key);

  Status ParseProtoFile(const std::string& value);
  Status ParseParamFile(const std::string& value);
  Status ParseImageList(const std::string& value);
  Status ParseMeanFile(const std::string& value);
  Status ParseNormType(const std::string& value);
  Status ParseNetType(const std::string& value);
  Status ParseBatchNum(const std::string& value);
  Status ParseSparseRate(const std::string& value);
  Status ParseCompileMode(const std::string& value);
  Status ParseIsCheckPrototxt(const std::string& value);
  Status ParseCompileForSim(const std::string& value);
  Status ParseImageType(const std::string& value);
  Status ParseRoiCoordinateFile(const std::string& value);
  Status ParseMaxRoiFrameCnt(const std::string& value);
  Status ParseInternalAlignBytesCfg(const std::string& value);
  Status ParseCompressMode(const std::string& value);
  Status ParseLogLevel(const std::string& value);
  Status ParseInstructionName(const std::string& value);
  Status ParseRecurrentTmax(const std::string& value);
  Status ParseRgbOrder(const std::string& value);
  Status ParseDataScale(const std::string& value);
  Status ParseImageWidth(const std::string& value);
  Status ParseImageHeight(const std::string& value);
  Status ParseVopaParamFile(const std::string& value);

  // Most values go straight into the record. Those below are kept apart because it matters whether
  // they were given, or because the record has no use for them.
  CompileConfig m_config;
  std::optional<double> m_data_scale;
  std::optional<uint32_t> m_image_width;
  std::optional<uint32_t> m_image_height;
  std::optional<std::string> m_prototxt_file;
  std::optional<std::string> m_caffemodel_file;
  std::optional<std::string> m_vopa_param_file;
  std::optional<std::string> m_weight_quant_file;
  CalculationMode m_calculation_mode = CalculationMode::kNetwork;
  std::optional<std::string> m_lasm_file;
  std::optional<uint32_t> m_lasm_addr;
};

}  // namespace tarlen
