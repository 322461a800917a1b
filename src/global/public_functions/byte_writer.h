// Builds the little-endian records of the output files, one field after another.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <span>
#include <string_view>
#include <vector>

namespace tarlen {

class ByteWriter {
 public:
  // Appends the low `byte_count` bytes (at most 8) of `value`, least significant first.
  ByteWriter& Put(size_t byte_count, uint64_t value);

  // Each appends all its values, cut to the width in its name.
  ByteWriter& U8(auto... values) { return PutEach(1, values...); }
  ByteWriter& U16(auto... values) { return PutEach(2, values...); }
  ByteWriter& U24(auto... values) { return PutEach(3, values...); }
  ByteWriter& U32(auto... values) { return PutEach(4, values...); }

  ByteWriter& Append(std::span<const uint8_t> bytes);

  // Appends a field of `byte_count` bytes: as much of `text` as fits, then zeros.
  ByteWriter& Text(size_t byte_count, std::string_view text);

  // Appends zeros up to byte `offset`, or up to the next multiple of `alignment`.
  ByteWriter& PadTo(size_t offset);
  ByteWriter& Align(size_t alignment);

  // Replaces four bytes written earlier, as for a CRC that covers its own record.
  void OverwriteU32(size_t offset, uint32_t value);

  uint32_t Size() const { return m_bytes.size(); }
  std::span<const uint8_t> Bytes() const { return m_bytes; }

 private:
  ByteWriter& PutEach(size_t byte_count, auto... values) {
    (Put(byte_count, static_cast<uint64_t>(values)), ...);
    return *this;
  }

  std::vector<uint8_t> m_bytes;
};

// A failure shows in the stream's state.
void WriteBufferToStream(std::ostream& stream, std::span<const uint8_t> bytes);

}  // namespace tarlen
