// The count of a block's zero codes as the weight layout took it before, a byte at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace tarlen {

size_t CountOfBefore(std::span<const uint8_t> bytes, uint8_t value);

}  // namespace tarlen
