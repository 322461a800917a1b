// Whole networks with a matrix product, a row for each road through its generator.

#include <gmock/gmock.h>

#include <string>

#include "instblocknode/recurrent/matrix_block_node.h"
#include "support/compile.h"

namespace tarlen {
namespace {

std::string MatMul(uint32_t m, uint32_t n, uint32_t k) {
  const std::string a = std::to_string(m), b = std::to_string(n), w = std::to_string(k);
  return "Input a 1x1x" + a + "x" + w + "; Input b 1x1x" + b + "x" + w + "; MatMul mm a b dim_1: " +
         a + " dim_2: " + w + " dim_3: " + b;
}

TEST(MatrixNetworks, Compile) {
  const CompiledNetwork net(MatMul(8, 4, 50));
  ASSERT_NO_FATAL_FAILURE(net.ExpectSound());
}

}  // namespace
}  // namespace tarlen
