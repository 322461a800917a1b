// Reads numbers out of a written file, for comparison with values worked out by hand.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tarlen {

inline std::vector<uint32_t> Words(const std::string& file, size_t offset, size_t count) {
  std::vector<uint32_t> words(count);
  for (size_t i = 0; i < 4 * count; ++i)
    words[i / 4] |= uint32_t{static_cast<uint8_t>(file.at(offset + i))} << 8 * (i % 4);
  return words;
}

}  // namespace tarlen
