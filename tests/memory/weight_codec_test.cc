#include "memory/weights/weight_codec.h"

#include <gtest/gtest.h>

#include <random>
#include <sstream>

namespace tarlen {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes Hex(const std::string& text) {
  Bytes bytes;
  std::istringstream in(text);
  for (int byte; in >> std::hex >> byte;) bytes.push_back(byte);
  return bytes;
}

Bytes Compress(CompressContext& context, const Bytes& block, StreamForm form, bool with_table) {
  Bytes stream;
  CompressBlock(context, block, form, with_table, stream);
  return stream;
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

    stream.back() ^= 1;
    EXPECT_EQ(DecompressBlock(decoder, stream, decoded), DecodeResult::kCheckBytesWrong);
    stream.resize(random() % (stream.size() - 1));
    EXPECT_FALSE(IsDecoded(DecompressBlock(decoder, stream, decoded)));
  }
}

}  // namespace
}  // namespace tarlen
