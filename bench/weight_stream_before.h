// Loops over the weights as the library took them before: the count of a block's zero codes, a byte
// at a time, and the widening of the weights into doubles, a value pushed at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "opgraph/float_values.h"

namespace tarlen {

size_t CountOfBefore(std::span<const uint8_t> bytes, uint8_t value);
void AppendToBefore(const FloatValues& values, std::vector<double>& out);

}  // namespace tarlen
