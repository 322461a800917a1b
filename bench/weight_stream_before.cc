#include "weight_stream_before.h"

#include <algorithm>

namespace tarlen {

size_t CountOfBefore(std::span<const uint8_t> bytes, uint8_t value) {
  return std::ranges::count(bytes, value);
}

void AppendToBefore(const FloatValues& values, std::vector<double>& out) {
  out.reserve(out.size() + values.size());
  for (size_t i = 0; i < values.size(); ++i) out.push_back(values[i]);
}

}  // namespace tarlen
