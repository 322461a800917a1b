// A block of a node's parameters in the order in which the accelerator reads them, and what the
// layouts of all layer types share. A block is a whole number of lines, and each line has a column
// for each of the four parameter RAMs.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "global/public_functions/ceil.h"
#include "opgraph/op_node.h"

namespace tarlen {

inline constexpr Status kParamDataMissing{0xC0001};
inline constexpr Status kParamListEmpty{0xC0002};
inline constexpr Status kParamBlockTooLarge{0xC0004};

inline constexpr size_t kParamRamBytes = 40960;
inline constexpr size_t kParamColumns = 4;
inline constexpr size_t kParamColumnBytes = 16;
inline constexpr size_t kParamLineBytes = kParamColumns * kParamColumnBytes;

// The code of a zero weight, which also stands for every weight that does not exist.
inline constexpr uint8_t kAbsent8 = 0x80;
inline constexpr uint16_t kAbsent16 = 0x8000;

using ParamBytes = std::vector<uint8_t>;

// Takes the blocks of one node in order. The first `bias_bytes` of a block are no weight codes.
using BlockSink = std::function<Status(std::span<const uint8_t> block, size_t bias_bytes)>;

inline void StoreU16(uint8_t* out, uint16_t value) {
  out[0] = value;
  out[1] = value >> 8;
}

inline void StoreU32(uint8_t* out, uint32_t value) {
  StoreU16(out, value);
  StoreU16(out + 2, value >> 16);
}

ParamBytes AbsentWeights16(size_t bytes);

// Appends `area` to `block` as lines, each quarter of it running down one column.
void DealQuarters(std::span<const uint8_t> area, ParamBytes& block);

Status CheckBlockSize(const OpNode& node, size_t bytes);

// Refuses a node with fewer quantised weights or biases than its shape asks for.
Status CheckParamCounts(const OpNode& node, size_t weights, size_t biases);

}  // namespace tarlen
