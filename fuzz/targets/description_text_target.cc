// The description buffer of the entry from a network description in text form, so that the
// fuzzer varies layers and their fields more than the bytes of the binary encoding.

#include <google/protobuf/io/tokenizer.h>
#include <google/protobuf/text_format.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "small_network.h"

namespace {

class Silent : public google::protobuf::io::ErrorCollector {
 public:
  void AddError(int /*line*/, int /*column*/, const std::string& /*message*/) override {}
};

std::string g_config;
std::string g_weights;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  using namespace tarlen::fuzz;
  EnterFreshDirectory("description_text");
  g_config = WriteSmallConfig();
  g_weights = SmallWeights().SerializeAsString();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Silent silent;
  google::protobuf::TextFormat::Parser parser;
  parser.RecordErrorsTo(&silent);
  caffe::NetParameter description;
  if (!parser.ParseFromString(std::string(reinterpret_cast<const char*>(data), size), &description))
    return -1;
  const std::string bytes = description.SerializeAsString();
  if (bytes.empty()) return -1;
  tarlen::fuzz::CallEntry(g_config, bytes, g_weights);
  return 0;
}
