/*
 * Builds the layer list either from a parsed message or straight from serialised bytes. For bytes,
 * Cursor cuts a message into fields, and Reader goes down from network to layer to blob, keeping
 * the float data as spans and gathering the remaining fields for the protobuf parser. Both ways
 * end in IndexNames, which has to run once the list is final, because its keys point into the
 * names stored there. The message or buffer must outlive the index, which refers to the values in
 * it.
 */
#include "import/weight_index.h"

#include <google/protobuf/io/coded_stream.h>

#include <climits>
#include <type_traits>
#include <utility>

#include "proto/caffe.pb.h"

namespace tarlen {
namespace {

// Serves both layer classes. The type is an argument because the old class holds an enum there
// instead of a string. The spans point into the message, which must not be changed while the view
// is in use.
template <typename Layer>
WeightLayer ViewOf(const Layer& layer, std::string_view type) {
  WeightLayer view{
      .name = layer.name(), .type = std::string(type), .bottom_count = layer.bottom_size()};
  for (const caffe::BlobProto& blob : layer.blobs()) {
    const auto& dims = blob.shape().dim();
    view.blobs.push_back({.values = std::span(blob.data().data(), blob.data().size()),
                          .dims = {dims.begin(), dims.end()}});
  }
  return view;
}

// The wire format of protobuf, read as its parser reads it, so that a buffer that the parser
// refuses is refused here too.
enum WireType : uint32_t {
  kVarint = 0,
  kFixed64 = 1,
  kLengthDelimited = 2,
  kStartGroup = 3,
  kEndGroup = 4,
  kFixed32 = 5,
};
constexpr int kWireTypeBits = 3;  // below the field number in a tag
constexpr uint32_t kWireTypeMask = (1 << kWireTypeBits) - 1;
constexpr uint64_t kVarintDigit = 0x7F;  // seven bits a byte, low ones first
constexpr uint64_t kVarintMore = 0x80;
constexpr int kVarintBits = 7;
constexpr int kVarintBytes = 10;
constexpr int kTagBytes = 5;  // of which the parser keeps the low 32 bits
constexpr int kSizeBytes = 5;
constexpr uint64_t kSizeSlack = 16;  // the parser refuses sizes this close to INT_MAX
const int kNestingLimit = google::protobuf::io::CodedInputStream::GetDefaultRecursionLimit();

// Both spans point into the bytes of the cursor. The payload stays empty for the other wire types.
struct Field {
  uint32_t number = 0;
  uint32_t wire_type = 0;
  std::span<const std::byte> whole;    // tag included
  std::span<const std::byte> payload;  // of a length-delimited field
};

// Steps through the fields of one message without copying. m_at never passes the end of the bytes.
// After Next has returned false the position may lie inside a field, so the caller must give up.
class Cursor {
 public:
  explicit Cursor(std::span<const std::byte> bytes) : m_bytes(bytes) {}

  bool AtEnd() const { return m_at == m_bytes.size(); }

  // False for bytes that are no field of a message; a group's end is no field either.
  bool Next(Field& field) {
    // Clears the payload of the previous field, which SkipPayload would otherwise leave in place
    // for wire types that have none.
    field = {};
    const size_t start = m_at;
    if (!ReadTag(field) || field.number == 0 || !SkipPayload(field, kNestingLimit)) return false;
    field.whole = m_bytes.subspan(start, m_at - start);
    return true;
  }

 private:
  bool ReadTag(Field& field) {
    uint64_t tag = 0;
    if (!ReadVarint(kTagBytes, tag)) return false;
    // A tag byte of 0x0A, which is 10, gives field number 10 >> 3 = 1 and wire type 10 & 7 = 2, a
    // length-delimited field.
    field.number = static_cast<uint32_t>(tag) >> kWireTypeBits;
    field.wire_type = static_cast<uint32_t>(tag) & kWireTypeMask;
    return true;
  }

  bool ReadVarint(int max_bytes, uint64_t& value) {
    value = 0;
    // The bytes 0xAC 0x02 give 44 + (2 << 7) = 300. Running out of bytes, or reaching max_bytes
    // without a byte below 0x80, is a failure.
    for (int i = 0; i < max_bytes && m_at < m_bytes.size(); ++i) {
      const auto byte = std::to_integer<uint64_t>(m_bytes[m_at++]);
      value |= (byte & kVarintDigit) << (kVarintBits * i);
      if (byte < kVarintMore) return true;
    }
    return false;
  }

  bool Skip(uint64_t count) {
    // Compares with what is left instead of adding first, since m_at + count could wrap around for
    // a huge count. The subtraction cannot, as m_at is at most the size.
    if (count > m_bytes.size() - m_at) return false;
    m_at += count;
    return true;
  }

  bool SkipPayload(Field& field, int nesting_left) {
    uint64_t value = 0;
    switch (field.wire_type) {
      case kVarint:
        return ReadVarint(kVarintBytes, value);
      case kFixed64:
        return Skip(sizeof(uint64_t));
      case kFixed32:
        return Skip(sizeof(uint32_t));
      case kLengthDelimited: {
        // The size comes from the data, so it is bounded here and then checked by Skip against the
        // bytes left before a span is made of it.
        if (!ReadVarint(kSizeBytes, value) || value > INT_MAX - kSizeSlack) return false;
        const size_t start = m_at;
        if (!Skip(value)) return false;
        field.payload = m_bytes.subspan(start, value);
        return true;
      }
      case kStartGroup:
        // Groups and their fields call each other recursively, and each group uses up one level.
        // With a limit of 100, the hundredth nested group gets 0 and passes, and the next gets -1
        // and is refused.
        return SkipGroup(field.number, nesting_left - 1);
      default:
        return false;
    }
  }

  bool SkipGroup(uint32_t number, int nesting_left) {
    if (nesting_left < 0) return false;
    for (;;) {
      Field inner;
      if (!ReadTag(inner)) return false;
      // A group carries no length, so it ends at the end tag with its own number. Another number
      // means wrongly nested groups.
      if (inner.wire_type == kEndGroup) return inner.number == number;
      if (inner.number == 0 || !SkipPayload(inner, nesting_left)) return false;
    }
  }

  std::span<const std::byte> m_bytes;
  size_t m_at = 0;
};

// Parses what the hand-read fields leave of a message, nested as deep as the message was.
template <typename Message>
bool ParseRest(const std::string& rest, int depth, Message& message) {
  // The cast to int fits, because Read refuses buffers above INT_MAX and the rest is no longer
  // than the buffer.
  google::protobuf::io::CodedInputStream stream(reinterpret_cast<const uint8_t*>(rest.data()),
                                                static_cast<int>(rest.size()));
  // A blob lies two messages deep, so its rest may nest two levels less than the limit. The cursor
  // starts from the full limit at every depth, which leaves the exact check to this line.
  stream.SetRecursionLimit(kNestingLimit - depth);
  // The parser can also stop successfully at an end-group tag, so reaching the end of the bytes is
  // tested as well.
  return message.ParseFromCodedStream(&stream) && stream.ConsumedEntireMessage();
}

void Append(std::span<const std::byte> bytes, std::string& rest) {
  rest.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

}  // namespace

// Walks the layers, their blobs and the blobs' values by hand, and lets the message parser check
// everything else, field by field as it would have seen it.
class WeightIndex::Reader {
 public:
  explicit Reader(WeightIndex& index) : m_index(index) {}

  bool ReadNet(std::span<const std::byte> bytes) {
    // Which list counts is known only after the last field, so both are read, and a broken layer
    // in either one refuses the buffer.
    std::vector<WeightLayer> new_form;
    std::vector<WeightLayer> old_form;
    std::string rest;
    Cursor cursor(bytes);
    for (Field field; !cursor.AtEnd();) {
      if (!cursor.Next(field)) return false;
      // A known field number with another wire type goes to the rest, where the parser treats it
      // as it would in the full message.
      const bool framed = field.wire_type == kLengthDelimited;
      if (framed && field.number == caffe::NetParameter::kLayerFieldNumber) {
        if (!ReadLayer<caffe::LayerParameter>(field.payload, new_form.emplace_back())) return false;
      } else if (framed && field.number == caffe::NetParameter::kLayersFieldNumber) {
        if (!ReadLayer<caffe::V1LayerParameter>(field.payload, old_form.emplace_back()))
          return false;
      } else {
        Append(field.whole, rest);
      }
    }
    caffe::NetParameter others;
    if (!ParseRest(rest, 0, others)) return false;

    // The form is set first because the next line chooses the list by it.
    m_index.m_old_form = new_form.empty();
    m_index.m_layers = std::move(m_index.m_old_form ? old_form : new_form);
    return true;
  }

 private:
  template <typename Layer>
  bool ReadLayer(std::span<const std::byte> bytes, WeightLayer& layer) {
    std::string rest;
    Cursor cursor(bytes);
    for (Field field; !cursor.AtEnd();) {
      if (!cursor.Next(field)) return false;
      if (field.wire_type == kLengthDelimited && field.number == Layer::kBlobsFieldNumber) {
        if (!ReadBlob(field.payload, layer.blobs.emplace_back())) return false;
      } else {
        Append(field.whole, rest);
      }
    }
    Layer others;
    if (!ParseRest(rest, 1, others)) return false;
    layer.name = others.name();
    // The old class has an enum as its type, so the string stays empty for it.
    if constexpr (std::is_same_v<Layer, caffe::LayerParameter>) layer.type = others.type();
    layer.bottom_count = others.bottom_size();
    return true;
  }

  bool ReadBlob(std::span<const std::byte> bytes, WeightBlob& blob) {
    std::vector<std::span<const std::byte>> pieces;
    std::string rest;
    Cursor cursor(bytes);
    for (Field field; !cursor.AtEnd();) {
      if (!cursor.Next(field)) return false;
      const bool values = field.number == caffe::BlobProto::kDataFieldNumber;
      if (values && field.wire_type == kLengthDelimited) {
        // Packed floats take four bytes each: a payload of 10 bytes is refused.
        if (field.payload.size() % sizeof(float) != 0) return false;
        // Dropping empty pieces lets a blob with one real piece stay in the buffer instead of
        // being joined.
        if (!field.payload.empty()) pieces.push_back(field.payload);
      } else if (values && field.wire_type == kFixed32) {
        // An unpacked value has no payload span; it is the last four bytes of the field, after the
        // tag.
        pieces.push_back(field.whole.last(sizeof(float)));
      } else {
        Append(field.whole, rest);
      }
    }
    caffe::BlobProto others;
    if (!ParseRest(rest, 2, others)) return false;
    // The shape comes from the parser, which merges it if it was sent in several parts.
    blob.dims.assign(others.shape().dim().begin(), others.shape().dim().end());
    blob.values = Join(pieces);
    return true;
  }

  // A blob's values nearly always come in one piece, which stays where it is.
  FloatValues Join(std::span<const std::span<const std::byte>> pieces) {
    if (pieces.empty()) return {};
    if (pieces.size() == 1) return FloatValues(pieces.front());
    // The index owns joined values. When the outer vector grows, it moves the inner ones, whose
    // storage stays put, so blobs joined earlier remain valid. Pieces of 8 and 4 bytes become
    // three floats.
    std::vector<float>& joined = m_index.m_joined_values.emplace_back();
    for (const std::span<const std::byte> piece : pieces) FloatValues(piece).AppendTo(joined);
    return joined;
  }

  WeightIndex& m_index;
};

WeightIndex::WeightIndex(const caffe::NetParameter& net) : m_old_form(net.layer().empty()) {
  for (const auto& layer : net.layer()) m_layers.push_back(ViewOf(layer, layer.type()));
  if (m_old_form)
    for (const auto& layer : net.layers()) m_layers.push_back(ViewOf(layer, ""));
  // Comes after the last push_back: a growing vector moves its strings, and the keys of short
  // names would then point at freed memory.
  IndexNames();
}

std::optional<WeightIndex> WeightIndex::Read(std::span<const std::byte> buffer) {
  // Protobuf counts bytes in an int, so a larger buffer is refused before any of it is read.
  if (buffer.size() > INT_MAX) return std::nullopt;
  WeightIndex index;
  if (!Reader(index).ReadNet(buffer)) return std::nullopt;
  index.IndexNames();
  return index;
}

void WeightIndex::IndexNames() {
  // emplace keeps an entry that exists, so the first of several equal names wins: for layers a, b,
  // a the name a leads to position 0.
  for (size_t i = 0; i < m_layers.size(); ++i) m_positions.emplace(m_layers[i].name, i);
}

const WeightLayer* WeightIndex::Find(std::string_view name) const {
  const auto found = m_positions.find(name);
  // The pointer leads into m_layers and is valid as long as the index that owns that list.
  return found == m_positions.end() ? nullptr : &m_layers[found->second];
}

}  // namespace tarlen
