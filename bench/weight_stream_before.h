// Loops over the weights as the library took them before: the count of a block's zero codes, a byte
// at a time, the widening of the weights into doubles, a value pushed at a time, each byte's
// literal code made where a block's codes are built, an unfolded 8-bit kernel's weights laid out
// one at a time and then by groups of sixteen inputs in loops of any length, a block's check bytes
// two bytes at a time, and the CRC of the files by tables alone.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "memory/weights/stream_format.h"
#include "opgraph/float_values.h"
#include "opgraph/op_node.h"

namespace tarlen {

size_t CountOfBefore(std::span<const uint8_t> bytes, uint8_t value);
void AppendToBefore(const FloatValues& values, std::vector<double>& out);
std::array<weight_stream::Code, 256> BlockCodesBefore(const weight_stream::PrefixCode& form,
                                                      const std::array<uint8_t, 256>& rank);
// The blocks of weights without their records, each handed to `take`.
void LayOutConv8Before(const OpNode& node, void (*take)(std::span<const uint8_t>));
// The same, sixteen inputs of a tap at a time, each kernel by one loop of any length.
void LayOutConv8ByGroupsBefore(const OpNode& node, void (*take)(std::span<const uint8_t>));
std::array<uint8_t, weight_stream::kCheckBytes> CheckBytesBefore(std::span<const uint8_t> block);
uint32_t CalcCrc32Before(std::span<const uint8_t> data, uint32_t state);

}  // namespace tarlen
