// OpenCV's dnn module as an independent engine for the standard layers.
#pragma once

#include <map>
#include <string>
#include <variant>
#include <vector>

#include "layer_fixture.h"

namespace tarlen {

struct Tensor {
  std::vector<int32_t> shape;
  Vector values;
};

Tensor RandomTensor(const std::vector<int32_t>& shape, unsigned seed);

// A layer in the terms of a network description.
struct OutsideLayer {
  using Value = std::variant<int, double, std::string, std::vector<int>, std::vector<double>>;

  std::string type;
  std::map<std::string, Value> params;
  std::vector<Tensor> blobs;
};

// The engine's outputs of one layer for `inputs`.
std::vector<Tensor> RunOutside(const OutsideLayer& layer, const std::vector<Tensor>& inputs);

// Gives `layer` the output shapes that the engine finds for its inputs, and expects `forward` to
// give the engine's values in every output, within what single precision allows.
void ExpectAgreement(TestLayer& layer, ForwardFunction forward, const OutsideLayer& outside);

}  // namespace tarlen
