// The exported entry: from a configuration file and two buffers to a call of the compiler API.

#include <climits>
#include <cstdio>
#include <exception>
#include <fstream>
#include <memory>
#include <optional>

#include "global/build_stamp.h"
#include "global/public_functions/text.h"
#include "import/weight_index.h"
#include "interface/compiler_api.h"
#include "interface/config_parser.h"
#include "interface/progress.h"
#include "proto/caffe.pb.h"
#include "tarlen/tarlen.h"

namespace tarlen {
namespace {

constexpr const char* kModuleList = "compiler_manager.memory_manager";

struct Buffer {
  const void* data;
  uint32_t size;
};

std::string GetVersionInfo() {
  return "Tarlen Version 1.2.3.2_B010 (QARN_1.2) " + std::string(BuildStamp());
}

Status GenerateModelBinaryInitial(const char* config_file, Buffer description, Buffer weights) {
  if (!config_file || !description.data || !weights.data)
    return LOG_FAILURE(
        kFailure,
        "Invalid input, cfgfile[%p] and proto[%p] and param[%p] should not be empty pointer.\n",
        config_file, description.data, weights.data);
  if (description.size == 0 || weights.size == 0)
    return LOG_FAILURE(kFailure,
                       "Invalid input, proto size[%d] and param size[%d] should not be 0.\n",
                       description.size, weights.size);
  RETURN_IF_FAILED(IZekLogFuncRegister(DefaultLogFunc));
  PrintProgress(GetVersionInfo());
  return kOk;
}

Status GenerateModelBinaryDealCfgFile(const char* path, ConfigParser& parser) {
  std::ifstream file(path, std::ios::binary);
  for (std::string line; ReadLine(file, line);) RETURN_IF_FAILED(parser.DealLine(line));
  if (!file.eof())
    return LOG_FAILURE(kFailure,
                       "open config file failed: %s!. Please check the input path of config file!",
                       path);
  RETURN_IF_FAILED(parser.CheckFlagWithoutPrototxtAndCaffemodel());
  return kOk;
}

// The protobuf parser takes the size as an int.
bool ParseMessage(Buffer buffer, caffe::NetParameter& message) {
  return buffer.size <= INT_MAX && message.ParseFromArray(buffer.data, buffer.size);
}

// The weights are read where they stand: a parsed message would hold them all a second time.
std::optional<WeightIndex> ReadWeights(Buffer buffer) {
  return WeightIndex::Read({static_cast<const std::byte*>(buffer.data), buffer.size});
}

Status GenerateBinary(const ConfigParser& parser, const caffe::NetParameter& description,
                      const WeightIndex& weights, CompilerManager* compiler) {
  CompileConfig config = parser.MakeCompileConfig();
  config.moduleList = kModuleList;
  if (parser.GetCalculationMode() == CalculationMode::kAssembly) {
    // The checks of the configuration have refused an assembly without its file and address.
    // NOLINTBEGIN(bugprone-unchecked-optional-access)
    const Status status = IZeklasmCompile(compiler, parser.GetLasmFile()->c_str(),
                                          *parser.GetLasmAddr(), config.logLevel, kModuleList);
    // NOLINTEND(bugprone-unchecked-optional-access)
    return status == kOk ? kOk : LOG_FAILURE(kFailure, "iZEKLASMCompile failed(%d)", Code(status));
  }
  const Status status = IZekCompileFromMessage(compiler, config, description, weights);
  return status == kOk ? kOk : LOG_FAILURE(kFailure, "iZEKCompile failed(%d)", Code(status));
}

bool GenerateModelBinary(const char* config_file, Buffer description, Buffer weights) {
  if (GenerateModelBinaryInitial(config_file, description, weights) != kOk) return false;
  ConfigParser parser;
  if (GenerateModelBinaryDealCfgFile(config_file, parser) != kOk) return false;

  caffe::NetParameter description_net;
  std::optional<WeightIndex> weights_index;
  if (ParseMessage(description, description_net)) weights_index = ReadWeights(weights);
  if (!weights_index)
    return LOG_FAILURE(false, "Converting proto/caffemodel array to message is failed!\n");

  CompilerManager* compiler = nullptr;
  if (const Status status = IZekOpenCompiler(&compiler); status != kOk)
    return LOG_FAILURE(false, "Open compiler failed(%d)", Code(status));
  const std::unique_ptr<CompilerManager, decltype(&IZekCloseCompiler)> closer(compiler,
                                                                              IZekCloseCompiler);
  return GenerateBinary(parser, description_net, *weights_index, compiler) == kOk;
}

void ReportException(const char* what) noexcept {
  constexpr const char* kFormat = "The compilation was ended by an exception: %.2000s\n";
  try {
    LOG_ERROR(kFormat, what);
  } catch (...) {
    // The sink needs memory too.
    std::printf(kFormat, what);
  }
}

}  // namespace
}  // namespace tarlen

bool GenerateModelBinary(const char* config_file, const void* description,
                         uint32_t description_size, const uint8_t* weights, uint32_t weights_size) {
  try {
    return tarlen::GenerateModelBinary(config_file, {description, description_size},
                                       {weights, weights_size});
  } catch (const std::exception& exception) {
    tarlen::ReportException(exception.what());
  } catch (...) {
    tarlen::ReportException("unknown");
  }
  return false;
}
