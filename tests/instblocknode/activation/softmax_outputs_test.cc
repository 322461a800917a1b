// Every element of a Softmax over a map is stored once, laid out as its consumer reads it and in
// its consumer's width, along either axis and however the rows are cut.

#include <gmock/gmock.h>

#include <string>

#include "support/compile.h"
#include "support/output_cover.h"

namespace tarlen {
namespace {

TEST(SoftmaxOutputs, EveryElementIsStoredOnce) {
  const std::string layers[] = {
      "Input data 1x5x4x4; Convolution c num_output: 5 kernel_size: 1; Softmax a",
      "Input data 1x40x30x30; Convolution c num_output: 40 kernel_size: 1; Softmax a",
      "Input data 1x3x8x8; Convolution c num_output: 3 kernel_size: 1; Softmax a axis: 3",
      "Input data 1x3x7x300; Convolution c num_output: 3 kernel_size: 1; Softmax a axis: 3",
  };
  for (const std::string& layer : layers)
    ExpectOutputStoredOnceOnBothRoads(layer + "; Convolution b num_output: 2 kernel_size: 1", "a");
}

}  // namespace
}  // namespace tarlen
