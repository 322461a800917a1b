// The lossless streams in which the model file carries blocks of weights. Every stream starts with
// a header byte and the block length, and ends with two check bytes over the uncompressed block.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace tarlen {

// The codes of the weights 0, +1 and -1 of a binary or ternary layer.
inline constexpr uint8_t kZeroCode = 0x80, kPlusOneCode = 0x10, kMinusOneCode = 0x90;

enum class StreamForm {
  kRaw,
  kShortRun,  // a prefix code by frequency, with runs of up to 2 of the most frequent byte
  kLongRun,   // the same with runs of up to 9
  kTernary,   // two bits a weight; the block holds only the three codes above
};

// The dictionary of the two prefix codes. It lasts from block to block until a stream brings a new
// one, so the encoder and the decoder each keep their own.
struct CompressContext {
  std::array<uint8_t, 256> table{};  // byte values, most frequent first
  std::array<uint8_t, 256> rank{};   // each value's position in `table`
};

// Appends the stream of `block` to `out` and returns its form, which is kRaw where a prefix code
// grows longer than the block. With `with_table` a prefix code builds a dictionary from the block
// and writes it; without, it uses the context's.
StreamForm CompressBlock(CompressContext& context, std::span<const uint8_t> block, StreamForm form,
                         bool with_table, std::vector<uint8_t>& out);

enum class DecodeResult {
  kTooShort = 1,
  kUnknownHeader = 3,
  kLengthMismatch = 6,
  kLiteralInDictionary = 7,
  kEndsEarly = 8,
  kCheckBytesWrong = 9,
  kGroupFlagWrong = 11,
  kTrailingBytes = 12,
  kRaw = 13,
  kShortRun = 14,
  kLongRun = 15,
  kTernary = 16,
};

constexpr bool IsDecoded(DecodeResult result) { return result >= DecodeResult::kRaw; }

// Checks one stream and expands it into `block`, as the accelerator does.
DecodeResult DecompressBlock(CompressContext& context, std::span<const uint8_t> stream,
                             std::vector<uint8_t>& block);

}  // namespace tarlen
