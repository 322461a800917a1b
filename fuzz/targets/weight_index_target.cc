// The weights reader of the entry against the message parser, on a buffer of any bytes: both must
// refuse the same buffers, and find the same layers, shapes and values in the others.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>

#include "import/weight_index.h"
#include "proto/caffe.pb.h"

namespace {

bool SameValues(tarlen::FloatValues read, tarlen::FloatValues parsed) {
  if (read.size() != parsed.size()) return false;
  for (size_t i = 0; i < read.size(); ++i)
    if (std::bit_cast<uint32_t>(read[i]) != std::bit_cast<uint32_t>(parsed[i])) return false;
  return true;
}

bool Same(const tarlen::WeightIndex& read, const tarlen::WeightIndex& parsed) {
  if (read.IsOldForm() != parsed.IsOldForm() || read.Layers().size() != parsed.Layers().size())
    return false;
  for (size_t i = 0; i < read.Layers().size(); ++i) {
    const tarlen::WeightLayer& a = read.Layers()[i];
    const tarlen::WeightLayer& b = parsed.Layers()[i];
    if (a.name != b.name || a.type != b.type || a.bottom_count != b.bottom_count ||
        a.blobs.size() != b.blobs.size())
      return false;
    for (size_t blob = 0; blob < a.blobs.size(); ++blob)
      if (a.blobs[blob].dims != b.blobs[blob].dims ||
          !SameValues(a.blobs[blob].values, b.blobs[blob].values))
        return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto bytes = std::as_bytes(std::span(data, size));
  const std::optional<tarlen::WeightIndex> read = tarlen::WeightIndex::Read(bytes);
  caffe::NetParameter message;
  const bool parses = message.ParseFromArray(data, static_cast<int>(size));
  if (read.has_value() != parses || (parses && !Same(*read, tarlen::WeightIndex(message))))
    std::abort();
  return 0;
}
