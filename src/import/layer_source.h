// What a layer's parser reads from.
//
// An absent field leaves the node's default. That is nearly always the schema's default too, so the
// parsers ask whether a field is present only where the two differ or the field is required.
#pragma once

#include <cstdint>
#include <vector>

#include "import/layer_weights.h"

namespace caffe {
class LayerParameter;
}

namespace tarlen {

struct LayerSource {
  const caffe::LayerParameter& layer;
  LayerWeights weights;
  bool verbose;  // warnings are logged
};

// The low 32 bits of each number of a repeated field.
template <typename Field>
std::vector<int32_t> ToInt32s(const Field& numbers) {
  return {numbers.begin(), numbers.end()};
}

}  // namespace tarlen
