// Whole networks with LRN layers, a row for each road through their generator.

#include <gmock/gmock.h>

#include "support/compile.h"

namespace tarlen {
namespace {

TEST(LrnNetworks, Smoke) {
  const CompiledNetwork net(
      "Input data 1x8x6x6; Convolution c num_output: 8 kernel_size: 1;"
      "LRN a local_size: 5 alpha: 0.0001 beta: 0.75");
  ASSERT_NO_FATAL_FAILURE(net.ExpectSound());
}

}  // namespace
}  // namespace tarlen
