#include "global/public_functions/byte_writer.h"

#include <ostream>

namespace tarlen {

ByteWriter& ByteWriter::Put(size_t byte_count, uint64_t value) {
  for (size_t i = 0; i < byte_count; ++i) m_bytes.push_back(static_cast<uint8_t>(value >> 8 * i));
  return *this;
}

ByteWriter& ByteWriter::Append(std::span<const uint8_t> bytes) {
  m_bytes.insert(m_bytes.end(), bytes.begin(), bytes.end());
  return *this;
}

ByteWriter& ByteWriter::Text(size_t byte_count, std::string_view text) {
  const size_t end = m_bytes.size() + byte_count;
  m_bytes.insert(m_bytes.end(), text.begin(), text.end());
  m_bytes.resize(end);
  return *this;
}

ByteWriter& ByteWriter::PadTo(size_t offset) {
  if (offset > m_bytes.size()) m_bytes.resize(offset);
  return *this;
}

ByteWriter& ByteWriter::Align(size_t alignment) {
  return PadTo((m_bytes.size() + alignment - 1) / alignment * alignment);
}

void ByteWriter::OverwriteU32(size_t offset, uint32_t value) {
  for (size_t i = 0; i < sizeof value; ++i)
    m_bytes.at(offset + i) = static_cast<uint8_t>(value >> 8 * i);
}

void WriteBufferToStream(std::ostream& stream, std::span<const uint8_t> bytes) {
  stream.write(reinterpret_cast<const char*>(bytes.data()), std::ssize(bytes));
}

}  // namespace tarlen
