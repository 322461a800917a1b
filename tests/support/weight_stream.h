// The streams in which the model file carries blocks of weights, written out a second time from the
// description of the format and with none of the codec's code: a reader that checks and expands a
// stream as a device would, and the stream that the format's rules give for a block.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace tarlen {

enum class WeightForm { kRaw, kShortRun, kLongRun, kTernary };

// Byte values, most frequent first. Table-code streams that bring none use the last one brought.
using WeightDictionary = std::array<uint8_t, 256>;

struct WeightStream {
  std::string fault;  // what is wrong with the stream; empty when it is sound
  WeightForm form = WeightForm::kRaw;
  bool with_table = false;
  std::vector<uint8_t> block;

  // Of a table-code stream. The most bytes that it had completed after any code but the end code,
  // counted from the header on; the format allows no more than the block's length. Bits of a group
  // still open are not yet written and do not count.
  size_t completed_bytes = 0;
  uint32_t longest_group_bits = 0;  // without the flag bit
  std::array<uint32_t, 4> rests{};  // groups closed with 0, 3, 6 or 9 bits of their budget unused
  uint32_t end_bit = 0;             // where the end code's last bit lies in its byte, 0 to 7
  std::array<uint32_t, 10> runs{};  // codes of the runs of position 0, by length
  std::array<uint32_t, 37> positions{};  // codes of the other positions
  uint32_t literals = 0;
};

// Checks one stream and expands it. A stream that brings a dictionary replaces `dictionary`.
WeightStream ReadWeightStream(std::span<const uint8_t> stream, WeightDictionary& dictionary);

struct ExpectedWeightStream {
  std::vector<uint8_t> bytes;
  // Of a table-code form, also where it gives way to the raw one: the stream's completed bytes, and
  // the bits of its closed groups, when the last code but the end code is handed on.
  size_t completed_bytes = 0, closed_bits = 0;
};

// The stream of `block` in `form`. A table-code form codes the bytes by `dictionary` and writes it
// into the stream when `with_table` is set; it gives the raw form when the stream grows longer than
// the block.
ExpectedWeightStream StreamOf(std::span<const uint8_t> block, WeightForm form,
                              const WeightDictionary& dictionary, bool with_table);

}  // namespace tarlen
