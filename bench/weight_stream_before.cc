/*
 * Works out the parts of a weight stream with plain loops: byte counts, widened values, per-byte
 * codes, laid-out blocks, check bytes and a CRC. The functions don't call one another, and the
 * only state kept between calls is the CRC's tables. Both layouts cut a layer into blocks of up to
 * kParamColumns outputs and hand each to `take`; their bytes agree when no stride is folded, as
 * only the first one folds.
 */
#include "weight_stream_before.h"

#include <algorithm>

#include "global/public_functions/ceil.h"
#include "memory/weights/param_block.h"

namespace tarlen {

size_t CountOfBefore(std::span<const uint8_t> bytes, uint8_t value) {
  return std::ranges::count(bytes, value);
}

void AppendToBefore(const FloatValues& values, std::vector<double>& out) {
  out.reserve(out.size() + values.size());
  for (size_t i = 0; i < values.size(); ++i) out.push_back(values[i]);
}

std::array<weight_stream::Code, 256> BlockCodesBefore(const weight_stream::PrefixCode& form,
                                                      const std::array<uint8_t, 256>& rank) {
  std::array<weight_stream::Code, 256> codes;
  for (size_t byte = 0; byte < codes.size(); ++byte) {
    const uint8_t position = rank[byte];
    // The code follows the byte's rank, not its value; ranks from form.positions on have no short
    // code and are spelled out as literals.
    codes[byte] =
        position < form.positions ? form.by_position[position] : weight_stream::LiteralCode(byte);
  }
  return codes;
}

void LayOutConv8Before(const OpNode& node, void (*take)(std::span<const uint8_t>)) {
  const size_t inputs = node.m_input_channel, outputs = node.m_output_channel;
  const size_t area = size_t{1} * node.m_kernel_h * node.m_kernel_w, width = node.m_kernel_w;
  // The fold of a stride, 1 here, as the layout read it from the node.
  const bool folded = node.m_stride_mode != StrideMode::kNone;
  const size_t fold_h = folded ? node.m_stride_h : 1, fold_w = folded ? node.m_stride_w : 1;
  const size_t columns = CountGroups(width, fold_w);
  const size_t groups = CountGroups(inputs * fold_h * fold_w, kParamColumnBytes);
  const size_t bytes = (1 + groups * area) * kParamLineBytes;
  for (size_t first_output = 0; first_output < outputs; first_output += kParamColumns) {
    ParamBytes block(bytes, kAbsent8);
    const size_t slots = std::min(kParamColumns, outputs - first_output);
    for (size_t slot = 0; slot < slots; ++slot) {
      uint8_t* column = &block[slot * kParamColumnBytes];
      const uint16_t* first = &node.m_quant_weight[(first_output + slot) * inputs * area];
      for (size_t position = 0; position < area; ++position) {
        const size_t row = position / width, column_of = position % width;
        // Folding turns a step within the stride into extra channels. With a 3 x 3 kernel and a 2
        // x 2 fold, position 5 is row 1, column 2, giving tap 1 and phase 2, so input 3 lands in
        // channel 14.
        const size_t tap = row / fold_h * columns + column_of / fold_w;
        const size_t phase = row % fold_h * fold_w + column_of % fold_w;
        for (size_t input = 0; input < inputs; ++input) {
          const size_t channel = input * fold_h * fold_w + phase;
          const size_t line = 1 + tap * groups + channel / kParamColumnBytes;
          column[line * kParamLineBytes + channel % kParamColumnBytes] =
              first[input * area + position];
        }
      }
    }
    // The span points into a block that dies with this iteration, so `take` must not keep it.
    take(block);
  }
}

void LayOutConv8ByGroupsBefore(const OpNode& node, void (*take)(std::span<const uint8_t>)) {
  const size_t inputs = node.m_input_channel, outputs = node.m_output_channel;
  const size_t area = size_t{1} * node.m_kernel_h * node.m_kernel_w;
  const size_t groups = CountGroups(inputs, kParamColumnBytes);
  const size_t tap_step = groups * kParamLineBytes;
  for (size_t first_output = 0; first_output < outputs; first_output += kParamColumns) {
    ParamBytes block((1 + groups * area) * kParamLineBytes, kAbsent8);
    const size_t slots = std::min(kParamColumns, outputs - first_output);
    for (size_t slot = 0; slot < slots; ++slot) {
      uint8_t* column = &block[slot * kParamColumnBytes];
      const uint16_t* first = &node.m_quant_weight[(first_output + slot) * inputs * area];
      for (size_t group = 0; group * kParamColumnBytes < inputs; ++group) {
        // With 20 inputs the two groups hold 16 and 4.
        const size_t count = std::min(kParamColumnBytes, inputs - group * kParamColumnBytes);
        const uint16_t* codes = first + group * kParamColumnBytes * area;
        uint8_t* piece = column + (1 + group) * kParamLineBytes;
        // Lines run tap by tap with all groups of a tap together, so the same group of the next
        // tap lies `groups` lines on.
        for (size_t tap = 0; tap < area; ++tap, piece += tap_step) {
          for (size_t input = 0; input < count; ++input)
            piece[input] = static_cast<uint8_t>(codes[input * area + tap]);
        }
      }
    }
    take(block);
  }
}

std::array<uint8_t, weight_stream::kCheckBytes> CheckBytesBefore(std::span<const uint8_t> block) {
  uint8_t even = 0, odd = 0;
  for (size_t i = 0; i + 1 < block.size(); i += 2) {
    even ^= block[i];
    odd ^= block[i + 1];
  }
  // The pair loop leaves out the last byte of an odd length: 1, 2, 4 gives {5, 2}. An empty block
  // gives two zeros.
  if (block.size() % 2) even ^= block.back();
  return {even, odd};
}

// The state is taken as it stands but returned complemented, so going on with a further piece
// needs the complement of the previous result.
uint32_t CalcCrc32Before(std::span<const uint8_t> data, uint32_t state) {
  static const auto tables = [] {
    std::array<std::array<uint32_t, 256>, 8> made{};
    for (uint32_t byte = 0; byte < 256; ++byte) {
      uint32_t crc = byte;
      // `crc` carries over from table to table, so table k holds a byte's effect after k further
      // zero bytes.
      for (auto& table : made) {
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (crc & 1 ? 0xEDB88320 : 0);
        table[byte] = crc;
      }
    }
    return made;
  }();
  for (; data.size() >= 8; data = data.subspan(8)) {
    // Held in 64 bits because the shifts below reach 56; bytes 4 to 7 then meet zeros instead of
    // state.
    const uint64_t before = state;
    state = 0;
#pragma GCC unroll 8
    for (size_t i = 0; i < 8; ++i) state ^= tables[7 - i][((before >> (8 * i)) ^ data[i]) & 0xFF];
  }
  for (const uint8_t byte : data) state = (state >> 8) ^ tables[0][(state ^ byte) & 0xFF];
  return ~state;
}

}  // namespace tarlen
