// A view of a weights message that looks the same for both of its forms, and finds layers by name.
// It borrows the values of the blobs and copies none of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "opgraph/float_values.h"

namespace caffe {
class NetParameter;
}

namespace tarlen {

struct WeightBlob {
  FloatValues values;
  std::vector<int64_t> dims;  // empty for a blob without a shape
};

struct WeightLayer {
  std::string name;
  std::string type;  // empty in the old form
  int bottom_count = 0;
  std::vector<WeightBlob> blobs;
};

class WeightIndex {
 public:
  explicit WeightIndex(const caffe::NetParameter& net);
  // The names are indexed where they stand, which a move keeps and a copy would not.
  WeightIndex(WeightIndex&&) = default;
  WeightIndex& operator=(WeightIndex&&) = default;

  // Reads a serialised weights message in place, where the message parser would copy every value
  // first; the values stay in the buffer, which must outlive the index. Empty for a buffer that
  // the parser would refuse.
  static std::optional<WeightIndex> Read(std::span<const std::byte> buffer);

  // The old list `layers` counts only when the new list `layer` is empty.
  bool IsOldForm() const { return m_old_form; }
  const std::vector<WeightLayer>& Layers() const { return m_layers; }

  // The first layer of that name, or null.
  const WeightLayer* Find(std::string_view name) const;

 private:
  class Reader;

  WeightIndex() = default;
  void IndexNames();

  bool m_old_form = true;
  std::vector<WeightLayer> m_layers;
  std::unordered_map<std::string_view, size_t> m_positions;  // into the names of m_layers
  // The values of blobs that come in more than one piece, joined.
  std::vector<std::vector<float>> m_joined_values;
};

}  // namespace tarlen
