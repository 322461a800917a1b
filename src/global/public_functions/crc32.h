// The CRC-32 of IEEE 802.3, which protects the model file and the layer table.
#pragma once

#include <cstdint>
#include <span>

namespace tarlen {

// Runs the register from `state` over the bytes and returns it complemented. The output files start
// it at 0, not at the standard's all ones, and go on into a further area with the complement of the
// last result.
uint32_t CalcCrc32(std::span<const uint8_t> data, uint32_t state);

// The standard CRC-32 of one buffer.
uint32_t Crc32(std::span<const uint8_t> data);

}  // namespace tarlen
