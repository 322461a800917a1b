#include "import/weight_index.h"

#include "proto/caffe.pb.h"

namespace tarlen {
namespace {

template <typename Layer>
WeightLayer ViewOf(const Layer& layer, std::string_view type) {
  WeightLayer view{.name = layer.name(), .type = type, .bottom_count = layer.bottom_size()};
  for (const caffe::BlobProto& blob : layer.blobs()) {
    const auto& dims = blob.shape().dim();
    view.blobs.push_back({.values = std::span(blob.data().data(), blob.data().size()),
                          .dims = std::span(dims.data(), dims.size())});
  }
  return view;
}

}  // namespace

WeightIndex::WeightIndex(const caffe::NetParameter& net) : m_old_form(net.layer().empty()) {
  for (const auto& layer : net.layer()) m_layers.push_back(ViewOf(layer, layer.type()));
  if (m_old_form)
    for (const auto& layer : net.layers()) m_layers.push_back(ViewOf(layer, ""));
  for (size_t i = 0; i < m_layers.size(); ++i) m_positions.emplace(m_layers[i].name, i);
}

const WeightLayer* WeightIndex::Find(std::string_view name) const {
  const auto found = m_positions.find(name);
  return found == m_positions.end() ? nullptr : &m_layers[found->second];
}

}  // namespace tarlen
