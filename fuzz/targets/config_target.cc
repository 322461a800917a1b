// The configuration file, read line by line as the exported entry reads it, and the image lists
// that it names, as the compile road reads them before the import.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <sstream>
#include <string>

#include "global/public_functions/text.h"
#include "interface/config_parser.h"
#include "interface/image_list.h"
#include "small_network.h"

namespace {

tarlen::Status ReadConfig(const std::string& text, tarlen::ConfigParser& parser) {
  std::istringstream lines(text);
  for (std::string line; tarlen::ReadLine(lines, line);) {
    if (const tarlen::Status status = parser.DealLine(line); status != tarlen::kOk) return status;
  }
  return parser.CheckFlagWithoutPrototxtAndCaffemodel();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  tarlen::fuzz::EnterFreshDirectory("config");
  tarlen::fuzz::WriteSmallConfig();
  std::filesystem::create_directory("out");  // a folder for the model file's name
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tarlen::ConfigParser parser;
  if (ReadConfig(std::string(reinterpret_cast<const char*>(data), size), parser) != tarlen::kOk)
    return 0;
  tarlen::CompileConfig config = parser.MakeCompileConfig();
  tarlen::CalibrationInputs inputs;
  static_cast<void>(tarlen::InitForCompile(config, inputs));  // a refusal is an answer too
  return 0;
}
