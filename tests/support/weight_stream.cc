/*
 * Builds and reads weight streams: a head of header byte and 16-bit length, then the content in
 * one of four forms, then two check bytes over the expanded block. StreamOf picks the writer for a
 * form and falls back to the raw stream when the table-code writer gives no bytes.
 * ReadWeightStream branches on the header, rebuilds the block and keeps a description of the fault
 * it found. Both directions take their codes from MakeTable and their group limits from the same
 * constants, so a change there moves writer and reader together. The caller owns the dictionary
 * and must pass the same one from stream to stream, since a stream without a table relies on it.
 */
#include "support/weight_stream.h"

#include <algorithm>
#include <optional>

namespace tarlen {
namespace {

using Bytes = std::span<const uint8_t>;

constexpr uint8_t kRawHeader = 0x00, kTernaryHeader = 0x81;
constexpr uint8_t kCodedBit = 0x01, kTableBit = 0x10, kLongRunBit = 0x40;
constexpr size_t kHeadBytes = 3, kTableBytes = 37, kCheckBytes = 2;
constexpr uint8_t kTernaryZero = 0x80, kTernaryPlus = 0x10, kTernaryMinus = 0x90;

// A code as a number whose bit 0 comes first in the stream.
struct Code {
  uint32_t bits;
  uint32_t length;
};

// In stream order this is 1, 1, 1, 0, 1, 1, 1, 1, 1. Its fourth bit, 0, keeps it apart from a
// literal, which starts with four ones.
constexpr Code kEndCode{0x1F7, 9};

constexpr uint8_t Reversed(uint8_t byte) {
  uint8_t reversed = 0;
  for (int bit = 0; bit < 8; ++bit) reversed |= (byte >> bit & 1) << (7 - bit);
  return reversed;
}

// Four ones, then the byte with its highest bit first; the reversal is needed because bit 0 of a
// code is sent first. Byte 0x01 reverses to 0x80 and gives 0x80F.
constexpr Code Literal(uint8_t byte) { return {Reversed(byte) * 16u + 15u, 12}; }

// The codes of the dictionary's positions, and of the runs of position 0, as the format lists them.
struct CodeTable {
  // How many dictionary places have a code in this form; a byte value found only beyond them goes
  // out as a literal.
  size_t positions;
  std::vector<Code> by_position;
  std::vector<std::optional<Code>> runs;  // by length
};

// Both forms share one set of bit patterns and differ in what these stand for. The long-run form
// spends three patterns more on runs (2, 6 and 5, for lengths 3, 4 and 9), so it codes 34
// positions instead of 37. Position 0 has the same code as a run of 1 and is written and read as a
// run.
CodeTable MakeTable(WeightForm form) {
  if (form == WeightForm::kShortRun) {
    const uint32_t bits[] = {0,  2,   6,   1,   5,  37,  21,  53,  13,  45,  29,  61,  3,
                             35, 19,  51,  11,  43, 27,  59,  7,   39,  23,  279, 151, 407,
                             87, 343, 215, 471, 55, 311, 183, 439, 119, 375, 247};
    CodeTable table{37, {}, {std::nullopt, Code{0, 3}, Code{4, 3}}};
    for (size_t p = 0; p < 37; ++p)
      table.by_position.push_back({bits[p], p < 4 ? 3u : p < 22 ? 6u : 9u});
    return table;
  }
  const uint32_t bits[] = {0,   1,   37,  21, 53,  13,  45,  29,  61,  3,   35,  19,
                           51,  11,  43,  27, 59,  7,   39,  23,  279, 151, 407, 87,
                           343, 215, 471, 55, 311, 183, 439, 119, 375, 247};
  // Lengths 5 to 8 stay empty, as does 0, so an entry must be checked or known to exist before it
  // is dereferenced.
  CodeTable table{34, {}, std::vector<std::optional<Code>>(10)};
  for (size_t p = 0; p < 34; ++p)
    table.by_position.push_back({bits[p], p < 2 ? 3u : p < 19 ? 6u : 9u});
  table.runs[1] = Code{0, 3};
  table.runs[2] = Code{4, 3};
  table.runs[3] = Code{2, 3};
  table.runs[4] = Code{6, 3};
  table.runs[9] = Code{5, 6};
  return table;
}

std::array<uint8_t, kCheckBytes> CheckBytesOf(Bytes block) {
  std::array<uint8_t, kCheckBytes> check{};
  // Even offsets go into the first check byte and odd ones into the second: the block 1, 2, 3
  // gives 1 ^ 3 = 2 and 2.
  for (size_t i = 0; i < block.size(); ++i) check[i % 2] ^= block[i];
  return check;
}

// Low byte first: 0x34, 0x12 reads as 0x1234. The caller makes sure that both bytes exist.
uint32_t U16At(Bytes stream, size_t offset) { return stream[offset] | stream[offset + 1] << 8; }

// The position of `value` in the dictionary's coded places, or none.
std::optional<size_t> PositionOf(const WeightDictionary& dictionary, size_t positions,
                                 uint8_t value) {
  for (size_t p = 0; p < positions; ++p)
    if (dictionary[p] == value) return p;
  return std::nullopt;
}

// Groups: a code joins the open group while the group's bits, before it, are fewer than the budget
// less 11. Otherwise the group goes out behind a flag bit that tells whether the budget's rest is
// an odd multiple of 3, and the rest goes to the next group's budget of 42 more.
constexpr uint32_t kGroupBudget = 42, kGroupReserve = 11;

class BitWriter {
 public:
  // The bytes before the first flag bit, head and table, which count towards the completed length.
  explicit BitWriter(size_t fixed_bytes) : m_fixed_bytes(fixed_bytes) {}

  size_t ClosedBits() const { return m_bits.size(); }

  // The stream's completed bytes after the code.
  size_t Put(Code code) {
    // Codes are at most 12 bits long, so one that joins with at least 12 bits left cannot overrun
    // the budget, and `rest` cannot wrap. As lengths are multiples of 3, a group closes with 0, 3,
    // 6 or 9 bits over. With 33 of 42 bits used, 33 + 11 >= 42 closes it: rest is 9, the flag is 1
    // and the next budget is 51.
    if (m_open_bits + kGroupReserve >= m_budget) {
      const uint32_t rest = m_budget - m_open_bits;
      WriteGroup(rest % 6 != 0);
      m_budget = kGroupBudget + rest;
    }
    m_open.push_back(code);
    m_open_bits += code.length;
    // Counts closed groups only, without the code just added, so the figure lags behind the codes
    // handed in.
    return m_fixed_bytes + m_bits.size() / 8;
  }

  std::vector<uint8_t> Finish() {
    // The end code may itself close a full group first. The group that holds it then goes out with
    // flag 0, whatever its length. An empty block gives one flag bit and nine code bits, so 2
    // bytes.
    Put(kEndCode);
    WriteGroup(false);
    std::vector<uint8_t> bytes((m_bits.size() + 7) / 8);
    for (size_t bit = 0; bit < m_bits.size(); ++bit) bytes[bit / 8] |= m_bits[bit] << bit % 8;
    return bytes;
  }

 private:
  void WriteGroup(bool flag) {
    m_bits.push_back(flag);
    for (const Code& code : m_open)
      for (uint32_t bit = 0; bit < code.length; ++bit) m_bits.push_back(code.bits >> bit & 1);
    m_open.clear();
    m_open_bits = 0;
  }

  size_t m_fixed_bytes;
  std::vector<bool> m_bits;
  std::vector<Code> m_open;
  uint32_t m_open_bits = 0, m_budget = kGroupBudget;
};

void PutHead(std::vector<uint8_t>& out, uint8_t header, size_t length) {
  // The length keeps its low 16 bits, so a block of 65536 bytes is written as 0; CheckTail
  // compares modulo 65536 to match.
  out.insert(out.end(), {header, uint8_t(length), uint8_t(length >> 8)});
}

std::vector<uint8_t> RawStream(Bytes block) {
  std::vector<uint8_t> out;
  PutHead(out, kRawHeader, block.size());
  out.insert(out.end(), block.begin(), block.end());
  return out;
}

// Packs the block into 2-bit codes: 0 is one zero, 1 plus, 2 a pair of zeros, 3 minus. The block
// may hold only the three ternary byte values, because whatever is neither zero nor plus is coded
// as minus.
std::vector<uint8_t> TernaryStream(Bytes block) {
  std::vector<uint8_t> codes;
  size_t zeros = 0;
  const auto end_run = [&] {
    // Five zeros become the codes 2, 2, 0.
    codes.insert(codes.end(), zeros / 2, 2);
    if (zeros % 2) codes.push_back(0);
    zeros = 0;
  };
  for (const uint8_t byte : block) {
    if (byte == kTernaryZero) {
      ++zeros;
      continue;
    }
    end_run();
    codes.push_back(byte == kTernaryPlus ? 1 : 3);
  }
  end_run();
  std::vector<uint8_t> out;
  PutHead(out, kTernaryHeader, block.size());
  out.insert(out.end(), {uint8_t(codes.size()), uint8_t(codes.size() >> 8)});
  out.resize(out.size() + (codes.size() + 3) / 4);
  // The codes start at byte 5, behind the head and the 16-bit code count, with the first code in
  // the lowest bits: 1, 3, 2 packs to 1 + 12 + 32 = 0x2D.
  for (size_t i = 0; i < codes.size(); ++i) out[5 + i / 4] |= codes[i] << 2 * (i % 4);
  return out;
}

// No bytes when the stream grows longer than the block.
ExpectedWeightStream TableCodeStream(Bytes block, WeightForm form,
                                     const WeightDictionary& dictionary, bool with_table) {
  const CodeTable table = MakeTable(form);
  std::vector<uint8_t> out;
  PutHead(
      out,
      kCodedBit | (with_table ? kTableBit : 0) | (form == WeightForm::kLongRun ? kLongRunBit : 0),
      block.size());
  if (with_table) {
    // The table always takes 37 bytes; the long-run form fills its last three with 0, which the
    // reader checks.
    for (size_t p = 0; p < kTableBytes; ++p) out.push_back(p < table.positions ? dictionary[p] : 0);
  }
  BitWriter writer(out.size());
  ExpectedWeightStream expected;
  const auto put = [&](Code code) {
    expected.completed_bytes = writer.Put(code);
    expected.closed_bits = writer.ClosedBits();
  };
  const size_t longest_run = table.runs.size() - 1;
  const auto end_run = [&](size_t run) {
    // The first loop takes the longest run only off longer ones, so in the long-run form 20 goes
    // out as 9, 9, 2, but exactly 9 as 4, 4, 1. In the short-run form at most 2 is left here, so
    // the next loop never touches the entry for 4, which that table lacks.
    for (; run > longest_run; run -= longest_run) put(*table.runs[longest_run]);
    for (; run > 4; run -= 4) put(*table.runs[4]);
    if (run > 0) put(*table.runs[run]);
  };
  size_t run = 0;
  for (const uint8_t byte : block) {
    if (byte == dictionary[0]) {
      ++run;
      continue;
    }
    // The pending run must go out before this byte's code, or the expanded bytes would change
    // order.
    end_run(run);
    run = 0;
    const std::optional<size_t> position = PositionOf(dictionary, table.positions, byte);
    put(position ? table.by_position[*position] : Literal(byte));
  }
  end_run(run);
  // Returns with `bytes` empty, which is StreamOf's sign to go raw, but keeps the counts. The
  // count never falls, so checking the last one is enough. A length equal to the block's still
  // stays coded.
  if (expected.completed_bytes > block.size()) return expected;
  const std::vector<uint8_t> bits = writer.Finish();
  out.insert(out.end(), bits.begin(), bits.end());
  expected.bytes = std::move(out);
  return expected;
}

class BitReader {
 public:
  explicit BitReader(Bytes bytes) : m_bytes(bytes) {}

  size_t Position() const { return m_position; }
  bool AtEnd() const { return m_position >= 8 * m_bytes.size(); }

  bool Bit() {
    const bool bit = !AtEnd() && (m_bytes[m_position / 8] >> m_position % 8 & 1);
    // Moves on even past the end, where bits read as 0. A code cut short is therefore still
    // decoded, and the size checks in CheckTail see that the position lies beyond the stream.
    ++m_position;
    return bit;
  }

 private:
  Bytes m_bytes;
  size_t m_position = 0;
};

struct Symbol {
  enum Kind { kRun, kPosition, kLiteral, kEnd, kNone } kind;
  uint32_t length = 0;  // of a run
  uint8_t value = 0;    // of a position or literal
};

// Codes are 3, 6, 9 or 12 bits long, and none is the start of another.
Symbol ReadSymbol(BitReader& reader, const CodeTable& table) {
  uint32_t bits = 0;
  for (uint32_t length = 1; length <= 12; ++length) {
    bits |= uint32_t{reader.Bit()} << (length - 1);
    if (length % 3) continue;
    if (bits == kEndCode.bits && length == kEndCode.length) return {Symbol::kEnd};
    for (size_t run = 1; run < table.runs.size(); ++run) {
      const std::optional<Code>& code = table.runs[run];
      if (code && code->bits == bits && code->length == length)
        return {Symbol::kRun, uint32_t(run)};
    }
    // Starts at 1 because position 0 has the code of a run of 1, already matched above.
    for (size_t p = 1; p < table.positions; ++p) {
      if (table.by_position[p].bits == bits && table.by_position[p].length == length)
        return {Symbol::kPosition, 0, uint8_t(p)};
    }
    if (length == 12 && (bits & 15) == 15) return {Symbol::kLiteral, 0, Reversed(bits >> 4)};
  }
  return {Symbol::kNone};
}

std::string CheckTail(Bytes stream, const WeightStream& read, size_t content_end) {
  if (U16At(stream, 1) != read.block.size() % 65536) return "the length field is not the block's";
  // Must come before the comparison below, whose subspan needs both check bytes to be there.
  if (stream.size() < content_end + kCheckBytes) return "the stream ends before its check bytes";
  if (!std::ranges::equal(stream.subspan(content_end, kCheckBytes), CheckBytesOf(read.block)))
    return "the check bytes are wrong";
  if (stream.size() > content_end + kCheckBytes) return "bytes follow the check bytes";
  return {};
}

void ReadTableCodes(Bytes stream, WeightDictionary& dictionary, WeightStream& read) {
  read.form = stream[0] & kLongRunBit ? WeightForm::kLongRun : WeightForm::kShortRun;
  read.with_table = stream[0] & kTableBit;
  const CodeTable table = MakeTable(read.form);
  size_t start = kHeadBytes;
  if (read.with_table) {
    if (stream.size() < kHeadBytes + kTableBytes) {
      read.fault = "the stream ends in its dictionary";
      return;
    }
    // Replaces the caller's dictionary at once, even if a later check finds a fault. Places from
    // 37 on keep their old values.
    for (size_t p = 0; p < kTableBytes; ++p) dictionary[p] = stream[kHeadBytes + p];
    for (size_t p = table.positions; p < kTableBytes; ++p) {
      if (stream[kHeadBytes + p] != 0) read.fault = "an unused place of the dictionary is not 0";
    }
    start += kTableBytes;
  }

  BitReader reader(stream.subspan(start));
  uint32_t budget = kGroupBudget;
  // Each group's flag precedes its codes, so it is held until the group closes and its length is
  // known. group_start lies behind the flag, which does not count against the budget.
  bool flag = reader.Bit();
  size_t group_start = reader.Position();
  size_t closed_bits = 0;  // of the groups before the open one, flag bits included
  while (read.fault.empty()) {
    if (reader.AtEnd()) {
      read.fault = "the stream ends before its end code";
      return;
    }
    const Symbol symbol = ReadSymbol(reader, table);
    if (symbol.kind == Symbol::kNone) {
      read.fault = "bits that are no code";
      return;
    }
    // A closed group is written when the next code comes, which the encoder then counts.
    if (symbol.kind != Symbol::kEnd)
      read.completed_bytes = std::max(read.completed_bytes, start + closed_bits / 8);
    switch (symbol.kind) {
      case Symbol::kRun:
        read.block.insert(read.block.end(), symbol.length, dictionary[0]);
        ++read.runs[symbol.length];
        break;
      case Symbol::kPosition:
        read.block.push_back(dictionary[symbol.value]);
        ++read.positions[symbol.value];
        break;
      case Symbol::kLiteral:
        // This fault ends the loop at its next test; the byte is still added to the block.
        if (PositionOf(dictionary, table.positions, symbol.value))
          read.fault = "a literal of a byte that the dictionary codes";
        read.block.push_back(symbol.value);
        ++read.literals;
        break;
      default:
        break;
    }
    const uint32_t group_bits = reader.Position() - group_start;
    read.longest_group_bits = std::max(read.longest_group_bits, group_bits);
    if (symbol.kind == Symbol::kEnd) {
      if (flag) read.fault = "the last group's flag is 1";
      // Position is already one past the last bit, hence the - 1. For an empty block the end code
      // finishes at position 10, which gives 9 % 8 = 1.
      read.end_bit = (reader.Position() - 1) % 8;
      // Reads up to the byte boundary without stopping at a fault, so that the content's end can
      // be computed from the position.
      for (size_t bit = reader.Position(); bit % 8 != 0; ++bit)
        if (reader.Bit()) read.fault = "the bits behind the end code are not 0";
      if (read.fault.empty())
        read.fault = CheckTail(stream, read, start + (reader.Position() + 7) / 8);
      if (read.fault.empty() && read.completed_bytes > read.block.size())
        read.fault = "the stream grew longer than its block, which then goes raw";
      return;
    }
    if (group_bits + kGroupReserve < budget) continue;
    // Keeps the subtraction below from wrapping. With the test above it bounds `rest` to 0 to 11,
    // so rest / 3 fits the four counters.
    if (group_bits > budget) {
      read.fault = "a group overruns its budget";
      return;
    }
    const uint32_t rest = budget - group_bits;
    ++read.rests[rest / 3];
    if (flag != (rest % 6 != 0)) read.fault = "a group's flag does not fit its length";
    budget = kGroupBudget + rest;
    // Taken before the next flag is read: that flag belongs to the group just opening, and the
    // writer has not written it yet at this point.
    closed_bits = reader.Position();
    flag = reader.Bit();
    group_start = reader.Position();
  }
}

}  // namespace

WeightStream ReadWeightStream(Bytes stream, WeightDictionary& dictionary) {
  WeightStream read;
  // Six bytes at least: this makes the reads of the header, the length and the ternary code count
  // below stay inside the stream.
  if (stream.size() < kHeadBytes + 1 + kCheckBytes) {
    read.fault = "the stream is shorter than any block's";
    return read;
  }
  const uint8_t header = stream[0];
  if (header == kRawHeader) {
    read.form = WeightForm::kRaw;
    read.block.assign(stream.begin() + kHeadBytes, stream.end() - kCheckBytes);
    // A raw stream has no end mark, so the block is whatever lies between head and check bytes; a
    // lost or added byte shows up in the length field.
    read.fault = CheckTail(stream, read, stream.size() - kCheckBytes);
  } else if (header == kTernaryHeader) {
    read.form = WeightForm::kTernary;
    const size_t count = U16At(stream, kHeadBytes);
    const size_t code_bytes = (count + 3) / 4, start = kHeadBytes + 2;
    if (stream.size() < start + code_bytes) {
      read.fault = "the stream ends in its codes";
      return read;
    }
    for (size_t i = 0; i < count; ++i) {
      const uint8_t code = stream[start + i / 4] >> 2 * (i % 4) & 3;
      const uint8_t bytes[] = {kTernaryZero, kTernaryPlus, kTernaryZero, kTernaryMinus};
      read.block.insert(read.block.end(), code == 2 ? 2 : 1, bytes[code]);
    }
    // With 5 codes the second byte holds one, and its upper six bits must be 0. When the count is
    // a multiple of 4 there is no partly filled byte to look at.
    if (count % 4 && stream[start + count / 4] >> 2 * (count % 4) != 0)
      read.fault = "the bits behind the last code are not 0";
    if (read.fault.empty()) read.fault = CheckTail(stream, read, start + code_bytes);
  } else if ((header & ~(kTableBit | kLongRunBit)) == kCodedBit) {
    ReadTableCodes(stream, dictionary, read);
  } else {
    read.fault = "an unknown header";
  }
  return read;
}

ExpectedWeightStream StreamOf(Bytes block, WeightForm form, const WeightDictionary& dictionary,
                              bool with_table) {
  ExpectedWeightStream expected;
  if (form == WeightForm::kTernary) {
    expected.bytes = TernaryStream(block);
  } else if (form != WeightForm::kRaw) {
    expected = TableCodeStream(block, form, dictionary, with_table);
  }
  // Serves both a request for the raw form and a table-code stream that grew too long. Other
  // streams have at least their head, so they are never empty here.
  if (expected.bytes.empty()) expected.bytes = RawStream(block);
  for (const uint8_t check : CheckBytesOf(block)) expected.bytes.push_back(check);
  return expected;
}

}  // namespace tarlen
