/*
 * Compares a WeightIndex read from raw bytes with one built from the message that protobuf parses
 * out of the same bytes, so the parser decides what is right and few expected values are written
 * down. Small helpers spell tags, sizes, groups and floats by hand and nest into buffers, well
 * formed or broken. These go through ExpectReadAsParsed, which also passes when both sides refuse.
 * The last test stands apart: it shows that the index looks into the buffer instead of copying the
 * values.
 */
#include "import/weight_index.h"

#include <gmock/gmock.h>

#include <bit>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "proto/caffe.pb.h"

namespace tarlen {
namespace {

// Pieces of the wire format, to write what no message would serialise.
enum Wire : uint32_t {
  kVarint = 0,
  kFixed64 = 1,
  kFramed = 2,
  kGroup = 3,
  kGroupEnd = 4,
  kFixed32 = 5
};

// Seven bits go into a byte, lowest first, with the top bit set on all but the last: 300 gives AC
// 02. Zero skips the loop and still gives one byte.
std::string Varint(uint64_t value) {
  std::string bytes;
  for (; value >= 0x80; value >>= 7) bytes += static_cast<char>((value & 0x7F) | 0x80);
  return bytes + static_cast<char>(value);
}

// The number is widened before the shift so that a large one loses no bits. Tag(1000, kVarint) is
// 8000, the bytes C0 3E.
std::string Tag(uint32_t number, Wire wire) { return Varint(uint64_t{number} << 3 | wire); }

// The size is taken from the payload as it stands, so a payload broken on purpose still sits in a
// frame that fits it.
std::string Framed(uint32_t number, const std::string& payload) {
  return Tag(number, kFramed) + Varint(payload.size()) + payload;
}

// Copies in the machine's byte order, which is the wire's order on a little-endian machine. The
// bytes serve as a packed payload or, for a single value, as what follows a kFixed32 tag.
std::string Floats(std::initializer_list<float> values) {
  std::string bytes(values.size() * sizeof(float), '\0');
  std::memcpy(bytes.data(), std::data(values), bytes.size());
  return bytes;
}

// Opens all groups before closing any, so they lie inside one another: depth 2 gives start, start,
// end, end. An end tag must carry the number of the group it closes.
std::string Groups(uint32_t number, int depth) {
  std::string bytes;
  for (int i = 0; i < depth; ++i) bytes += Tag(number, kGroup);
  for (int i = 0; i < depth; ++i) bytes += Tag(number, kGroupEnd);
  return bytes;
}

constexpr uint32_t kLayer = caffe::NetParameter::kLayerFieldNumber;
constexpr uint32_t kOldLayer = caffe::NetParameter::kLayersFieldNumber;
constexpr uint32_t kBlobs = caffe::LayerParameter::kBlobsFieldNumber;
constexpr uint32_t kOldBlobs = caffe::V1LayerParameter::kBlobsFieldNumber;
constexpr uint32_t kData = caffe::BlobProto::kDataFieldNumber;
// Written into nets, layers and blobs alike, so none of these messages may declare it, or the
// cases would no longer test how a field is skipped.
constexpr uint32_t kUnknown = 1000;

// A second name within the inside part comes later on the wire, and so it replaces this one.
std::string NamedLayer(const std::string& name, const std::string& inside) {
  return Framed(kLayer, Framed(caffe::LayerParameter::kNameFieldNumber, name) + inside);
}

// The layers differ in what an index reports: one bottom or none, a blob with a shape or without.
// The shape 2x1x1x3 fits the six values, -0.5 to 0.75 in steps of 0.25.
caffe::NetParameter TwoLayers() {
  caffe::NetParameter net;
  net.set_name("seeded");
  caffe::LayerParameter& conv = *net.add_layer();
  conv.set_name("conv");
  conv.set_type("Convolution");
  conv.add_bottom("data");
  caffe::BlobProto& weight = *conv.add_blobs();
  for (const int64_t dim : {2, 1, 1, 3}) weight.mutable_shape()->add_dim(dim);
  for (int i = 0; i < 6; ++i) weight.add_data(0.25F * static_cast<float>(i) - 0.5F);
  conv.add_blobs()->add_data(-1.5F);
  caffe::LayerParameter& bn = *net.add_layer();
  bn.set_name("bn");
  bn.set_type("BatchNorm");
  for (int i = 0; i < 3; ++i) bn.add_blobs()->add_data(static_cast<float>(i) + 0.125F);
  return net;
}

// Returned as bytes to be joined to other buffers: serialised messages laid end to end parse as
// one, with their repeated fields appended.
std::string OldForm() {
  caffe::NetParameter net;
  caffe::V1LayerParameter& layer = *net.add_layers();
  layer.set_name("fc");
  layer.add_bottom("a");
  layer.add_bottom("b");
  layer.add_blobs()->add_data(3.0F);
  return net.SerializeAsString();
}

// What the reader makes of a buffer must be what the message parser makes of it.
void ExpectReadAsParsed(const std::string& buffer) {
  SCOPED_TRACE(testing::PrintToString(buffer));
  caffe::NetParameter parsed;
  const bool parses = parsed.ParseFromString(buffer);
  const std::optional<WeightIndex> read = WeightIndex::Read(std::as_bytes(std::span(buffer)));
  ASSERT_EQ(read.has_value(), parses);
  if (!read) return;

  const WeightIndex expected(parsed);
  ASSERT_EQ(read->IsOldForm(), expected.IsOldForm());
  ASSERT_EQ(read->Layers().size(), expected.Layers().size());
  for (size_t i = 0; i < expected.Layers().size(); ++i) {
    const WeightLayer& got = read->Layers()[i];
    const WeightLayer& want = expected.Layers()[i];
    EXPECT_EQ(got.name, want.name);
    EXPECT_EQ(got.type, want.type);
    EXPECT_EQ(got.bottom_count, want.bottom_count);
    ASSERT_EQ(got.blobs.size(), want.blobs.size());
    for (size_t b = 0; b < want.blobs.size(); ++b) {
      EXPECT_EQ(got.blobs[b].dims, want.blobs[b].dims);
      ASSERT_EQ(got.blobs[b].values.size(), want.blobs[b].values.size());
      // Bits are compared because a NaN is unequal to itself, and changed bytes can make one: -1.5
      // is BFC00000, and 7F as its top byte gives 7FC00000.
      for (size_t v = 0; v < want.blobs[b].values.size(); ++v)
        EXPECT_EQ(std::bit_cast<uint32_t>(got.blobs[b].values[v]),
                  std::bit_cast<uint32_t>(want.blobs[b].values[v]));
    }
    // The two indexes hold separate arrays, so positions are compared, not pointers. Where layers
    // share a name, both must pick the same one.
    EXPECT_EQ(read->Find(want.name) - read->Layers().data(),
              expected.Find(want.name) - expected.Layers().data());
  }
}

TEST(WeightIndexTest, ReadsWhatTheParserReads) {
  const std::string net = TwoLayers().SerializeAsString();
  // The data is 1, 2, 3, 4, in packed and single pieces with an empty one between. The varint has
  // the wrong wire type for a float, so the parser adds no value for it.
  const std::string blob_of_pieces =
      Framed(kData, Floats({1, 2})) + Tag(kData, kFixed32) + Floats({3}) + Framed(kData, "") +
      Tag(kData, kVarint) + Varint(7) + Framed(kData, Floats({4})) + Tag(kUnknown, kFixed64) +
      std::string(8, '\x01') + Groups(kUnknown, 3) + Framed(kUnknown, "x");
  const std::vector<std::string> buffers = {
      net,
      OldForm(),
      net + OldForm(),  // both lists: the new one counts
      OldForm() + Framed(kOldLayer, Framed(kOldBlobs, Framed(kData, Floats({5, 6})))),
      NamedLayer("pieces", Framed(kBlobs, blob_of_pieces)),
      NamedLayer("unaligned", Framed(kBlobs, "\x01" + Framed(kData, Floats({7, 8})).substr(1))),
      NamedLayer("odd", Framed(kBlobs, Tag(kUnknown, kVarint) + Varint(1) +
                                           Framed(kData, Floats({9, 10, 11})))),
      NamedLayer("named twice", Framed(1, "last")) + Tag(kLayer, kVarint) + Varint(5),
      Framed(kLayer, "") + Groups(kUnknown, 2) + Tag(kUnknown, kFixed32) + "abcd",
      // required fields of a layer's parameters
      NamedLayer("psroi", Framed(caffe::LayerParameter::kPsroiPoolingParamFieldNumber, "")),
      NamedLayer("psroi", Framed(caffe::LayerParameter::kPsroiPoolingParamFieldNumber,
                                 Tag(1, kFixed32) + Floats({1}) + Tag(2, kVarint) + Varint(1) +
                                     Tag(3, kVarint) + Varint(1))),
  };
  for (const std::string& buffer : buffers) ExpectReadAsParsed(buffer);
}

TEST(WeightIndexTest, RefusesWhatTheParserRefuses) {
  // Some literals need an explicit length because they hold a zero byte. The six-byte size spells
  // a mere 1, so its length is what is odd about it; the layer's long tag is 802, or 100 << 3 | 2.
  const std::vector<std::string> buffers = {
      NamedLayer("ragged", Framed(kBlobs, Framed(kData, Floats({1}) + "xy"))),
      NamedLayer("short", Framed(kBlobs, Tag(kData, kFixed32) + "xy")),
      Framed(kLayer, Tag(kBlobs, kFramed) + Varint(9) + "abc"),
      Tag(kLayer, kFramed) + Varint(uint64_t{1} << 31),
      Tag(kLayer, kFramed) + Varint(INT32_MAX - 20) + "a",
      Tag(kLayer, kFramed) + std::string("\x81\x80\x80\x80\x80\x00", 6),  // a size of six bytes
      Tag(kLayer, kFramed) + "\x80\x80\x80\x80\x08",
      "\x80\x80\x80\x80\x80\x01" + Varint(0),              // a tag of six bytes
      std::string("\xA2\x86\x80\x80\x00", 5) + Varint(0),  // the layer's tag, spelled long
      std::string("\0", 1),
      Tag(0, kVarint) + Varint(1),
      Tag(kUnknown, kGroupEnd),
      Tag(kUnknown, static_cast<Wire>(6)),
      Tag(kUnknown, static_cast<Wire>(7)),
      Tag(kUnknown, kGroup) + Tag(kUnknown + 1, kGroupEnd),
      Tag(kUnknown, kGroup),
      Tag(kUnknown, kVarint) + std::string(10, '\x80') + '\x01',
      NamedLayer("stray end", Tag(kUnknown, kGroupEnd)),
      NamedLayer("tag 0", Framed(kBlobs, std::string("\0", 1))),
  };
  for (const std::string& buffer : buffers) ExpectReadAsParsed(buffer);
}

// The parser limits the nesting of a whole message; a group inside a blob starts two levels down.
TEST(WeightIndexTest, NestsNoDeeperThanTheParser) {
  // With the parser's default limit of 100 levels, the deepest groups that pass are 100, 99, 98
  // and 97 for the four places below, so the range has depths on both sides of each edge.
  for (int depth = 96; depth <= 101; ++depth) {
    ExpectReadAsParsed(Groups(kUnknown, depth));
    ExpectReadAsParsed(NamedLayer("l", Groups(kUnknown, depth)));
    ExpectReadAsParsed(NamedLayer("l", Framed(kBlobs, Groups(kUnknown, depth))));
    // Field 7 of a blob is its shape, a message one level further down.
    ExpectReadAsParsed(NamedLayer("l", Framed(kBlobs, Framed(7, Groups(kUnknown, depth)))));
  }
}

TEST(WeightIndexTest, AgreesWithTheParserOnEveryCutAndEveryChangedByte) {
  const std::string net =
      TwoLayers().SerializeAsString() + OldForm() +
      NamedLayer("pieces", Framed(kBlobs, Framed(kData, Floats({1, 2})) + Tag(kData, kFixed32) +
                                              Floats({3}) + Groups(kUnknown, 2)));
  // A cut between two fields of the net still parses, and size 0 is an empty net, so both answers
  // occur here.
  for (size_t size = 0; size < net.size(); ++size) ExpectReadAsParsed(net.substr(0, size));
  for (size_t at = 0; at < net.size(); ++at) {
    // 7F is the largest byte that ends a varint, and 80 adds nothing but the sign that more
    // follows. Five parses for each byte are a reason to keep the net small.
    for (const char byte : {'\x00', '\x01', '\x7F', '\x80', '\xFF'}) {
      std::string changed = net;
      changed[at] = byte;
      ExpectReadAsParsed(changed);
    }
  }
}

TEST(WeightIndexTest, BorrowsTheValuesOfTheBuffer) {
  std::string buffer = NamedLayer("x", Framed(kBlobs, Framed(kData, Floats({1, 2}))));
  const std::optional<WeightIndex> read = WeightIndex::Read(std::as_bytes(std::span(buffer)));
  ASSERT_TRUE(read);
  // The check does not know that the assertion returns.
  const WeightIndex& index = *read;  // NOLINT(bugprone-unchecked-optional-access)
  const WeightLayer* x = index.Find("x");
  ASSERT_NE(x, nullptr);
  EXPECT_EQ(x->blobs[0].values[1], 2.0F);
  const std::string four = Floats({4});
  // The last float ends the buffer, so this turns 2 into 4. The size stays the same, which keeps
  // the string's storage in place and the index's view valid.
  buffer.replace(buffer.size() - four.size(), four.size(), four);
  EXPECT_EQ(x->blobs[0].values[1], 4.0F);
  EXPECT_EQ(index.Find("y"), nullptr);
}

}  // namespace
}  // namespace tarlen
