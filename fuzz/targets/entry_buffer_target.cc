// The exported entry on a description or a weights buffer of any bytes, with the other buffer
// taken from a small network that compiles. TARLEN_FUZZ_BUFFER chooses which buffer is fuzzed.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "small_network.h"

namespace {

std::string g_config;
std::string g_description;
std::string g_weights;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  using namespace tarlen::fuzz;
  EnterFreshDirectory(TARLEN_FUZZ_BUFFER);
  g_config = WriteSmallConfig();
  g_description = SmallDescriptions().front().SerializeAsString();
  g_weights = SmallWeights().SerializeAsString();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return -1;  // the entry refuses an empty buffer before it looks further
  const std::string fuzzed(reinterpret_cast<const char*>(data), size);
  const bool weights_fuzzed = std::string_view(TARLEN_FUZZ_BUFFER) == "weights";
  const std::string& description = weights_fuzzed ? g_description : fuzzed;
  const std::string& weights = weights_fuzzed ? fuzzed : g_weights;
  tarlen::fuzz::CallEntry(g_config, description, weights);
  return 0;
}
