/*
 * Expands a weight stream into its block and checks it on the way. The header byte selects the
 * raw, ternary or prefix reader, and a stream that reads through to its end is judged by CheckEnd.
 * The prefix reader takes codes bit by bit, in groups whose flags must agree with their lengths,
 * and looks bytes up in the context's dictionary. A stream without a table relies on that
 * dictionary, so it must be decoded after the one that brought it. After a failure the block may
 * hold part of the output.
 */
#include <algorithm>

#include "memory/weights/stream_format.h"
#include "memory/weights/weight_codec.h"

namespace tarlen {
namespace {

using namespace weight_stream;
using enum DecodeResult;
using Bytes = std::span<const uint8_t>;

// Above the position count of both forms, so a byte with this rank may only come as a literal.
constexpr uint8_t kNotInDictionary = 255;

uint16_t U16At(Bytes stream, size_t offset) { return stream[offset] | stream[offset + 1] << 8; }

// `rest` is the stream behind its content.
DecodeResult CheckEnd(Bytes stream, Bytes block, Bytes rest, DecodeResult success) {
  // The stream holds 16 bits of length, so the block size is compared modulo 65536.
  if (U16At(stream, 1) != static_cast<uint16_t>(block.size())) return kLengthMismatch;
  if (rest.size() < kCheckBytes) return kEndsEarly;
  if (!std::ranges::equal(rest.first(kCheckBytes), CheckBytes(block))) return kCheckBytesWrong;
  return rest.size() > kCheckBytes ? kTrailingBytes : success;
}

DecodeResult ReadRaw(Bytes stream, std::vector<uint8_t>& block) {
  // Everything up to the last two bytes is content, so surplus bytes show up as a length mismatch.
  block.assign(stream.begin() + kHeadBytes, stream.end() - kCheckBytes);
  return CheckEnd(stream, block, stream.last(kCheckBytes), kRaw);
}

DecodeResult ReadTernary(Bytes stream, std::vector<uint8_t>& block) {
  // Counts codes, not weights, as one code may stand for two zeros. Five codes take two bytes, the
  // fifth in the lowest bits of the second.
  const size_t count = U16At(stream, kHeadBytes);
  const Bytes codes = stream.subspan(kHeadBytes + sizeof(uint16_t));
  const size_t code_bytes = (count + 3) / 4;
  if (code_bytes > codes.size()) return kEndsEarly;
  for (size_t i = 0; i < count; ++i) {
    const uint8_t code = codes[i / 4] >> 2 * (i % 4) & 3;
    block.push_back(code == kPlusOne    ? kPlusOneCode
                    : code == kMinusOne ? kMinusOneCode
                                        : kZeroCode);
    if (code == kTwoZeros) block.push_back(kZeroCode);
  }
  return CheckEnd(stream, block, codes.subspan(code_bytes), kTernary);
}

// The long-run form pads its shorter dictionary with zeros, which are no entries.
void ReadTable(CompressContext& context, Bytes table, const PrefixCode& form) {
  // Cleared first, so that bytes of the previous dictionary do not keep their ranks.
  context.rank.fill(kNotInDictionary);
  std::ranges::copy(table, context.table.begin());
  for (size_t position = 0; position < form.positions; ++position)
    context.rank[table[position]] = position;
}

// Reads each byte from its lowest bit. Past the end it yields zeros and still moves on, so the
// caller has to watch Rest, which starts at the next whole byte: after 13 bits, at byte 2.
class BitReader {
 public:
  explicit BitReader(Bytes bytes) : m_bytes(bytes) {}

  size_t Position() const { return m_position; }
  Bytes Rest() const { return m_bytes.subspan(std::min((m_position + 7) / 8, m_bytes.size())); }

  bool Bit() {
    const size_t byte = m_position / 8;
    const size_t bit = m_position++ % 8;
    return byte < m_bytes.size() && (m_bytes[byte] >> bit & 1);
  }

  // Moves on only when `code` comes next.
  bool Takes(Code code) {
    BitReader ahead = *this;
    for (uint8_t bit = 0; bit < code.length; ++bit) {
      if (ahead.Bit() != (code.bits >> bit & 1)) return false;
    }
    *this = ahead;
    // An empty code would match anything. Refusing it skips the runs that have no code, such as 5
    // to 8 in the long-run form.
    return code.length > 0;
  }

 private:
  Bytes m_bytes;
  size_t m_position = 0;
};

// False for a literal that has a code of its own.
bool ReadSymbol(BitReader& reader, const CompressContext& context, const PrefixCode& form,
                std::vector<uint8_t>& block) {
  // No code is the start of another, so the order of these tests does not affect the result.
  for (size_t run = 1; run <= form.longest_run; ++run) {
    if (!reader.Takes(form.runs[run])) continue;
    block.insert(block.end(), run, context.table[0]);
    return true;
  }
  for (size_t position = 1; position < form.positions; ++position) {
    if (!reader.Takes(form.by_position[position])) continue;
    block.push_back(context.table[position]);
    return true;
  }
  // The codes above and the end code use up each pattern that does not start with 1111, so only a
  // literal is left.
  uint8_t literal = 0;  // the prefix drops out at the top
  for (int bit = 0; bit < LiteralCode(0).length; ++bit) literal = literal << 1 | reader.Bit();
  block.push_back(literal);
  return context.rank[literal] >= form.positions;
}

DecodeResult ReadPrefixCodes(CompressContext& context, Bytes stream, std::vector<uint8_t>& block) {
  const bool long_runs = stream[0] & kLongRunBit;
  const PrefixCode& form = long_runs ? kLongRunCode : kShortRunCode;
  Bytes codes = stream.subspan(kHeadBytes);
  if (stream[0] & kWithTableBit) {
    if (codes.size() < kTableBytes) return kEndsEarly;
    ReadTable(context, codes.first(kTableBytes), form);
    codes = codes.subspan(kTableBytes);
  }

  BitReader reader(codes);
  GroupBudget budget;
  while (true) {
    const bool flag = reader.Bit();
    const size_t group_start = reader.Position();
    do {
      // Zeros read past the end would decode as runs without limit; this check ends the loop.
      if (reader.Rest().size() < kCheckBytes) return kEndsEarly;
      // The last group has flag 0 whatever its length.
      if (reader.Takes(kEndCode))
        return CheckEnd(stream, block, reader.Rest(), long_runs ? kLongRun : kShortRun);
      if (!ReadSymbol(reader, context, form, block)) return kLiteralInDictionary;
    } while (!budget.IsFull(reader.Position() - group_start));
    // The flag can only be checked now, as it depends on the group's length. A first group of 31
    // bits is full, leaves 11 of its 42, needs flag 1 and gives the next group 53.
    if (budget.Close(reader.Position() - group_start) != flag) return kGroupFlagWrong;
  }
}

}  // namespace

DecodeResult DecompressBlock(CompressContext& context, Bytes stream, std::vector<uint8_t>& block) {
  block.clear();
  // Leaves at least one byte of content, which the ternary reader needs to read its 16-bit count.
  if (stream.size() <= kHeadBytes + kCheckBytes) return kTooShort;
  if (stream[0] == kRawHeader) return ReadRaw(stream, block);
  if (stream[0] == kTernaryHeader) return ReadTernary(stream, block);
  if ((stream[0] & ~(kWithTableBit | kLongRunBit)) != kPrefixHeader) return kUnknownHeader;
  return ReadPrefixCodes(context, stream, block);
}

}  // namespace tarlen
