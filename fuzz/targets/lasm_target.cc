// The assembly road: a source file of any bytes, assembled into a model file.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "interface/compiler_manager.h"
#include "small_network.h"

namespace {

constexpr char kSource[] = "program.lasm";
constexpr uint32_t kQuiet = 0;  // the log level that writes no dumps

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  tarlen::fuzz::EnterFreshDirectory("lasm");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tarlen::fuzz::WriteFile(kSource, std::string_view(reinterpret_cast<const char*>(data), size));
  tarlen::CompilerManager compiler;
  static_cast<void>(compiler.CompileLasm(kSource, 0, kQuiet, "compiler_manager"));
  return 0;
}
