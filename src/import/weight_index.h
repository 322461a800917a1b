// A view of a weights message that looks the same for both of its forms, and finds layers by name.
// It borrows the message and copies no values.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace caffe {
class NetParameter;
}

namespace tarlen {

struct WeightBlob {
  std::span<const float> values;
  std::span<const int64_t> dims;  // empty for a blob without a shape
};

struct WeightLayer {
  std::string_view name;
  std::string_view type;  // empty in the old form
  int bottom_count = 0;
  std::vector<WeightBlob> blobs;
};

class WeightIndex {
 public:
  explicit WeightIndex(const caffe::NetParameter& net);

  // The old list `layers` counts only when the new list `layer` is empty.
  bool IsOldForm() const { return m_old_form; }
  const std::vector<WeightLayer>& Layers() const { return m_layers; }

  // The first layer of that name, or null.
  const WeightLayer* Find(std::string_view name) const;

 private:
  bool m_old_form;
  std::vector<WeightLayer> m_layers;
  std::unordered_map<std::string_view, size_t> m_positions;
};

}  // namespace tarlen
