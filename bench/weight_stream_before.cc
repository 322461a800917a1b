#include "weight_stream_before.h"

#include <algorithm>

namespace tarlen {

size_t CountOfBefore(std::span<const uint8_t> bytes, uint8_t value) {
  return std::ranges::count(bytes, value);
}

}  // namespace tarlen
