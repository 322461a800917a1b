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

Tensor RandomTensor(std::vector<int32_t> shape, unsigned seed);

// A layer in the terms of a network description.
struct OutsideLayer {
  std::string type;
  std::map<std::string, std::variant<int, double, std::string>> params;
  std::vector<Tensor> blobs;
};

// Gives `layer` the output shape that the engine finds for its first input, and expects `forward`
// to give the engine's values, within what single precision allows.
void ExpectAgreement(TestLayer& layer, ForwardFunction forward, const OutsideLayer& outside);

}  // namespace tarlen
