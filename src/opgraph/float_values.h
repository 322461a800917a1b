// The values of a weight blob where they stand: in a message, or in the little-endian bytes of a
// serialised one, which need not be aligned for a float. It borrows them.
#pragma once

#include <bit>
#include <concepts>
#include <cstddef>
#include <cstring>
#include <span>
#include <vector>

namespace tarlen {

class FloatValues {
 public:
  static_assert(std::endian::native == std::endian::little, "the bytes are the wire's floats");

  FloatValues() = default;
  // From anything that makes a span of floats: a view of the same values.
  template <typename Floats>
  FloatValues(const Floats& values)  // NOLINT(google-explicit-constructor)
      requires std::convertible_to<const Floats&, std::span<const float>>
      : m_bytes(std::as_bytes(std::span<const float>(values))) {}
  // The byte count is a multiple of four.
  explicit FloatValues(std::span<const std::byte> bytes) : m_bytes(bytes) {}

  size_t size() const { return m_bytes.size() / sizeof(float); }
  bool empty() const { return m_bytes.empty(); }
  float operator[](size_t index) const {
    float value = 0;
    std::memcpy(&value, m_bytes.data() + index * sizeof(float), sizeof(float));
    return value;
  }
  float front() const { return (*this)[0]; }

  // Widens each value to the vector's type. Appending to reserved room writes each element once,
  // where a vector made to size would be zeroed first. The values are widened a chunk at a time in
  // a loop of fixed length, which the compiler turns into vectors, and the chunk is appended whole.
  template <typename T>
  void AppendTo(std::vector<T>& out) const {
    out.reserve(out.size() + size());
    constexpr size_t kChunk = 64;
    size_t i = 0;
    for (; i + kChunk <= size(); i += kChunk) {
      T chunk[kChunk];
      for (size_t j = 0; j < kChunk; ++j) chunk[j] = (*this)[i + j];
      out.insert(out.end(), chunk, chunk + kChunk);
    }
    for (; i < size(); ++i) out.push_back((*this)[i]);
  }

 private:
  std::span<const std::byte> m_bytes;
};

}  // namespace tarlen
