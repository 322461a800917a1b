#include "memory/weights/weight_codec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <map>
#include <random>
#include <sstream>

#include "memory/weights/stream_format.h"
#include "support/weight_stream.h"

namespace tarlen {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes Hex(const std::string& text) {
  Bytes bytes;
  std::istringstream in(text);
  for (int byte; in >> std::hex >> byte;) bytes.push_back(byte);
  return bytes;
}

std::string HexOf(const Bytes& bytes) {
  std::string text;
  for (const uint8_t byte : bytes) {
    char digits[4];
    std::snprintf(digits, sizeof digits, "%02X ", byte);
    text += digits;
  }
  return text;
}

Bytes Compress(CompressContext& context, const Bytes& block, StreamForm form, bool with_table) {
  Bytes stream;
  CompressBlock(context, block, form, with_table, stream);
  return stream;
}

// The check bytes of blocks of every length about the word that they are taken by, from each
// offset of a buffer, against the XOR of each byte alone into the check of its offset's parity.
TEST(WeightCodec, ChecksTheBytesAtEvenAndOddOffsets) {
  std::mt19937 random(11);
  Bytes buffer(96);
  for (uint8_t& byte : buffer) byte = random();
  for (size_t start = 0; start < 8; ++start) {
    for (size_t length = 0; start + length <= buffer.size(); ++length) {
      const std::span<const uint8_t> block = std::span(buffer).subspan(start, length);
      std::array<uint8_t, weight_stream::kCheckBytes> expected{};
      for (size_t i = 0; i < block.size(); ++i) expected[i % 2] ^= block[i];
      ASSERT_EQ(weight_stream::CheckBytes(block), expected)
          << "from " << start << ", " << length << " bytes";
    }
  }
}

TEST(WeightCodec, WritesTheKnownStreams) {
  CompressContext context;
  EXPECT_EQ(Compress(context, {1, 2, 3}, StreamForm::kRaw, false), Hex("00 03 00 01 02 03 02 02"));
  EXPECT_EQ(Compress(context, Hex("80 80 80 10 90"), StreamForm::kTernary, false),
            Hex("81 05 00 04 00 D2 90 90"));

  Bytes sparse(96, 0x80);
  sparse[60] = 1, sparse[61] = 2, sparse[65] = 5;
  EXPECT_EQ(
      Compress(context, sparse, StreamForm::kLongRun, true),
      Hex("51 60 00  80 01 05 02 A8 B0 AF AE AD AC AB AA A9 B2 A7 A6 A5 A4 A3 A2 B1 A1 B3 B4 "
          "B5 B6 B7 B8 B9 BA BB BC BD BE 00 00 00  8A A2 28 8A 82 99 4A 65 51 14 74 1F  81 07"));
  EXPECT_EQ(Compress(context, sparse, StreamForm::kShortRun, false),
            Hex("01 60 00  49 92 24 49 26 49 92 24 49 32 49 52 21 4C 92 48 92 24 49 DE 07  81 07"));

  // With a dictionary of its own the short-run stream carries all 37 places of it. The 34 that
  // the long-run stream carried are the same; the order of the last three, values that never
  // occur, is the sort's.
  CompressContext fresh;
  const Bytes with_table = Compress(fresh, sparse, StreamForm::kShortRun, true);
  ASSERT_EQ(with_table.size(), 63u);
  EXPECT_EQ(Bytes(with_table.begin(), with_table.begin() + 37),
            Hex("11 60 00  80 01 05 02 A8 B0 AF AE AD AC AB AA A9 B2 A7 A6 A5 A4 A3 A2 B1 A1 B3 B4 "
                "B5 B6 B7 B8 B9 BA BB BC BD BE"));
  EXPECT_EQ(Bytes(with_table.begin() + 40, with_table.end()),
            Hex("49 92 24 49 26 49 92 24 49 32 49 52 21 4C 92 48 92 24 49 DE 07  81 07"));
  EXPECT_EQ(Compress(context, Bytes(200, 0x80), StreamForm::kLongRun, false),
            Hex("41 C8 00 8A A2 28 8A 42 51 14 45 51 14 8A A2 28 8A A2 50 14 BC 0F 00 00"));
}

WeightForm FormOf(StreamForm form) {
  switch (form) {
    case StreamForm::kShortRun:
      return WeightForm::kShortRun;
    case StreamForm::kLongRun:
      return WeightForm::kLongRun;
    case StreamForm::kTernary:
      return WeightForm::kTernary;
    default:
      return WeightForm::kRaw;
  }
}

// The reader and the stream model of the tests give the worked examples of the format as well.
TEST(WeightCodec, TheFormatModelGivesTheKnownStreams) {
  struct Case {
    Bytes block;
    WeightForm form;
    bool with_table;
    std::string stream;
  };
  Bytes sparse(96, 0x80);
  sparse[60] = 1, sparse[61] = 2, sparse[65] = 5;
  const std::string table =
      "80 01 05 02 A8 B0 AF AE AD AC AB AA A9 B2 A7 A6 A5 A4 A3 A2 B1 A1 B3 B4 "
      "B5 B6 B7 B8 B9 BA BB BC BD BE";
  std::string raw_30 = "00 1E 00";
  for (int byte = 0; byte < 32; ++byte) raw_30 += " 80";  // and the check bytes
  const Case cases[] = {
      {{1, 2, 3}, WeightForm::kRaw, false, "00 03 00 01 02 03 02 02"},
      {Hex("80 80 80 10 90"), WeightForm::kTernary, false, "81 05 00 04 00 D2 90 90"},
      {sparse, WeightForm::kLongRun, true,
       "51 60 00 " + table + " 00 00 00  8A A2 28 8A 82 99 4A 65 51 14 74 1F  81 07"},
      {sparse, WeightForm::kShortRun, false,
       "01 60 00  49 92 24 49 26 49 92 24 49 32 49 52 21 4C 92 48 92 24 49 DE 07  81 07"},
      {Bytes(200, 0x80), WeightForm::kLongRun, false,
       "41 C8 00 8A A2 28 8A 42 51 14 45 51 14 8A A2 28 8A A2 50 14 BC 0F 00 00"},
      {Bytes(30, 0x80), WeightForm::kShortRun, true, raw_30},  // no room for a dictionary
  };
  WeightDictionary dictionary{};
  for (const auto& [block, form, with_table, text] : cases) {
    const Bytes stream = Hex(text);
    const WeightStream read = ReadWeightStream(stream, dictionary);
    EXPECT_EQ(read.fault, "") << text;
    EXPECT_EQ(read.block, block) << text;
    EXPECT_EQ(HexOf(StreamOf(block, form, dictionary, with_table).bytes), HexOf(stream));
  }
}

struct StreamCase {
  Bytes block;
  StreamForm form;
  bool with_table;
  Bytes before;  // coded with a dictionary first, so that a block without one takes that one
};

// Blocks that reach every code, every run, groups of every length and ends at every bit, and
// blocks whose codes take about as many bytes as the block, so that the choice of the form falls
// either way by a byte.
std::vector<StreamCase> StreamCases() {
  std::mt19937 random(5);
  const auto runs = [&](size_t length, size_t longest_run) {
    Bytes block;
    while (block.size() < length) {
      block.insert(block.end(), 1 + random() % longest_run, kZeroCode);
      block.push_back(random() % 5);
    }
    return block;
  };
  // Byte values of distinct counts, many enough that the rarest go as literals.
  const auto ranked = [&](size_t values) {
    Bytes block;
    for (size_t value = 0; value < values; ++value)
      block.insert(block.end(), values - value + 2, value);
    std::shuffle(block.begin(), block.end(), random);
    return block;
  };
  // About a third of the bytes are the most frequent one and the others mostly literals.
  const auto even = [&](size_t length) {
    Bytes block(length);
    const uint32_t share = 25 + random() % 20;
    for (uint8_t& byte : block) byte = random() % 100 < share ? kZeroCode : random();
    return block;
  };

  std::vector<StreamCase> cases;
  for (const StreamForm form : {StreamForm::kShortRun, StreamForm::kLongRun}) {
    for (const bool with_table : {true, false}) {
      const auto add = [&](Bytes block) {
        cases.push_back({std::move(block), form, with_table, with_table ? Bytes{} : runs(400, 30)});
      };
      for (size_t length = 1; length < 60; ++length) add(runs(length, 40));
      for (size_t values = 40; values < 60; values += 3) add(ranked(values));
      for (size_t round = 0; round < 1500; ++round) add(even(20 + round % 400));
      add(Bytes(1, kZeroCode));
      add(Bytes(250, kZeroCode));
    }
  }
  for (size_t length = 1; length < 80; ++length) {
    Bytes block(length);
    for (uint8_t& byte : block) {
      const uint32_t pick = random() % 6;
      byte = pick == 0 ? kPlusOneCode : pick == 1 ? kMinusOneCode : kZeroCode;
    }
    cases.push_back({block, StreamForm::kTernary, false, {}});
    cases.push_back({block, StreamForm::kRaw, false, {}});
  }
  return cases;
}

// Each stream is the one that the format's rules give for its block, and a reader of the format
// expands it back to the block; the cases reach every corner of the format.
TEST(WeightCodec, WritesTheStreamThatTheFormatGives) {
  struct Reached {
    std::array<uint32_t, 10> runs{};
    std::array<uint32_t, 37> positions{};
    uint32_t literals = 0, longest_group_bits = 0;
    std::array<uint32_t, 4> rests{};
    std::array<uint32_t, 8> end_bits{};
    std::array<uint32_t, 2> with_table{};
    uint32_t just_fits = 0, misses_by_a_byte = 0, misses_at_a_group_on_a_byte = 0;
  };
  std::map<StreamForm, Reached> reached;
  const std::vector<StreamCase> cases = StreamCases();
  for (size_t row = 0; row < cases.size(); ++row) {
    const auto& [block, form, with_table, before] = cases[row];
    SCOPED_TRACE(testing::Message() << "row " << row << ", " << block.size() << " bytes");
    CompressContext context;
    WeightDictionary dictionary{};
    if (!before.empty()) {
      Bytes stream;
      ASSERT_NE(CompressBlock(context, before, StreamForm::kShortRun, true, stream),
                StreamForm::kRaw);
      ASSERT_EQ(ReadWeightStream(stream, dictionary).fault, "");
    }
    Bytes stream;
    const StreamForm written = CompressBlock(context, block, form, with_table, stream);
    // A dictionary that the stream leaves out, as it went raw, is the codec's; its order is the
    // sort's, which the count order tests check.
    if (with_table) std::ranges::copy(context.table, dictionary.begin());
    const ExpectedWeightStream expected = StreamOf(block, FormOf(form), dictionary, with_table);
    if (stream != expected.bytes) {
      ASSERT_EQ(HexOf(stream), HexOf(expected.bytes));
    }

    const WeightStream read = ReadWeightStream(stream, dictionary);
    ASSERT_EQ(read.fault, "");
    ASSERT_EQ(read.block, block);
    ASSERT_EQ(read.form, FormOf(written));

    Reached& seen = reached[form];
    if (form == StreamForm::kShortRun || form == StreamForm::kLongRun) {
      const size_t over = expected.completed_bytes - block.size();
      seen.just_fits += expected.completed_bytes == block.size();
      seen.misses_by_a_byte += over == 1;
      seen.misses_at_a_group_on_a_byte += over == 1 && expected.closed_bits % 8 == 0;
    }
    if (read.form == WeightForm::kRaw || read.form == WeightForm::kTernary) continue;
    for (size_t k = 0; k < read.runs.size(); ++k) seen.runs[k] += read.runs[k];
    for (size_t k = 0; k < read.positions.size(); ++k) seen.positions[k] += read.positions[k];
    for (size_t k = 0; k < read.rests.size(); ++k) seen.rests[k] += read.rests[k];
    seen.literals += read.literals;
    seen.longest_group_bits = std::max(seen.longest_group_bits, read.longest_group_bits);
    ++seen.end_bits[read.end_bit];
    ++seen.with_table[read.with_table];
  }

  for (const auto& [form, seen] : reached) {
    if (form != StreamForm::kShortRun && form != StreamForm::kLongRun) continue;
    SCOPED_TRACE(form == StreamForm::kShortRun ? "short runs" : "long runs");
    const std::vector<size_t> run_lengths = form == StreamForm::kShortRun
                                                ? std::vector<size_t>{1, 2}
                                                : std::vector<size_t>{1, 2, 3, 4, 9};
    for (const size_t run : run_lengths) EXPECT_GT(seen.runs[run], 0u) << "run of " << run;
    const size_t positions = form == StreamForm::kShortRun ? 37 : 34;
    for (size_t p = 1; p < positions; ++p) EXPECT_GT(seen.positions[p], 0u) << "position " << p;
    EXPECT_GT(seen.literals, 0u);
    for (const uint32_t groups : seen.rests) EXPECT_GT(groups, 0u);
    EXPECT_EQ(seen.longest_group_bits, 51u);  // a budget of 42 + 9, used up by a literal
    for (const uint32_t streams : seen.end_bits) EXPECT_GT(streams, 0u);
    for (const uint32_t streams : seen.with_table) EXPECT_GT(streams, 0u);
    EXPECT_GT(seen.just_fits, 0u);
    EXPECT_GT(seen.misses_by_a_byte, 0u);
    EXPECT_GT(seen.misses_at_a_group_on_a_byte, 0u);
  }
}

TEST(WeightCodec, FallsBackToRawWhenCodingDoesNotPay) {
  Bytes all_values(256), stream;
  for (size_t i = 0; i < all_values.size(); ++i) all_values[i] = i;
  for (const Bytes& block : {all_values, Bytes(30, 0x80)}) {
    CompressContext context;
    stream.clear();
    EXPECT_EQ(CompressBlock(context, block, StreamForm::kShortRun, true, stream), StreamForm::kRaw);
    EXPECT_EQ(stream.size(), block.size() + 5);
  }
}

TEST(WeightCodec, EveryFormRoundTripsAndDamageIsNoticed) {
  std::mt19937 random(1);
  for (int round = 0; round < 400; ++round) {
    const StreamForm form{round % 4};
    std::geometric_distribution<int> magnitude(0.04 + round % 9 * 0.11);
    Bytes block(1 + random() % 700), decoded;
    for (uint8_t& byte : block) {
      byte = kZeroCode + magnitude(random);
      if (form == StreamForm::kTernary && byte != kZeroCode)
        byte = byte % 2 ? kPlusOneCode : kMinusOneCode;
    }
    CompressContext encoder, decoder;
    Bytes stream = Compress(encoder, block, form, true);
    ASSERT_TRUE(IsDecoded(DecompressBlock(decoder, stream, decoded))) << round;
    ASSERT_EQ(decoded, block);

    WeightDictionary dictionary{};
    stream.back() ^= 1;
    EXPECT_EQ(DecompressBlock(decoder, stream, decoded), DecodeResult::kCheckBytesWrong);
    EXPECT_NE(ReadWeightStream(stream, dictionary).fault, "");
    stream.resize(random() % (stream.size() - 1));
    EXPECT_FALSE(IsDecoded(DecompressBlock(decoder, stream, decoded)));
    EXPECT_NE(ReadWeightStream(stream, dictionary).fault, "");
  }
}

}  // namespace
}  // namespace tarlen
