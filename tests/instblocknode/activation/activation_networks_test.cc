// Whole networks with activation layers, a row for each road through their generators.

#include <gmock/gmock.h>

#include "support/compile.h"

namespace tarlen {
namespace {

struct Road {
  const char* text;
  // Whether the node "a" gets its input straight from its producer.
  bool handed_over;
};

TEST(ActivationNetworks, CompileOnEveryRoad) {
  const Road roads[] = {
      {"Input data 1x3x8x8; ReLU a", false},
      {"Input data 1x2x300x300; ReLU a negative_slope: 0.25", false},
      {"Input data 1x3x8x8; AbsVal a", false},
      {"Input data 1x3x8x8; Sigmoid a", false},
      {"Input data 1x3x8x8; TanH a", false},
      {"Input data 1x3x8x8; ELU a alpha: 0.5", false},
      {"Input data 1x3x200x200; BNLL a", false},
      {"Input data 1x3x8x8; PReLU a channel_shared: true", false},
      {"Input data 1x3x8x8; PReLU a", false},
      {"Input data 1x2x40x1000; PReLU a", false},
      {"Input data 1x260x2x3; PReLU a", false},
      {"Input data 1x3x8x8; Convolution conv num_output: 4 kernel_size: 3; ReLU a", true},
      {"Input data 1x3x8x8; Convolution conv num_output: 4 kernel_size: 3; Sigmoid a", true},
      {"Input data 1x3x8x8; Convolution conv num_output: 4 kernel_size: 3; ELU a", true},
      {"Input data 1x3x8x8; InnerProduct fc num_output: 10; ReLU a", false},
      {"Input data 1x3x8x8; InnerProduct fc num_output: 10; PReLU a", false},
      {"Input data 1x3x8x8; InnerProduct fc num_output: 10; BNLL a", false},
      {"Input data 1x3x8x8; ReLU a; Sigmoid b; TanH c", false},
      {"Input data 1x3x8x8; Log a base: 2 scale: 0.5 shift: 4", false},
      {"Input data 1x3x10x4000; BatchNorm a", false},
      {"Input data 1x3x8x8; Power a power: 2 scale: 0.5 shift: 1", false},
      {"Input data 1x3x8x8; Power a power: 0", false},
      {"Input data 1x3x8x8; Power a power: 1", false},
      {"Input data 1x3x8x8; Power a power: -1", false},
      {"Input data 1x3x8x8; Power a power: -2", false},
      {"Input data 1x3x8x8; Power a power: 3", false},
      {"Input data 1x3x8x8; Power a power: -3", false},
      {"Input data 1x3x8x8; Power a power: 0.5 shift: 1", false},
      {"Input data 1x3x8x8; Power a power: -0.5 shift: 1", false},
      {"Input data 1x5x20x1000; Power a power: 2", false},
      {"Input data 1x3x8x8; InnerProduct fc num_output: 40000; Power a power: 2", false},
  };
  for (const Road& road : roads) {
    SCOPED_TRACE(road.text);
    const CompiledNetwork net(road.text);
    ASSERT_NO_FATAL_FAILURE(net.ExpectSound());
    EXPECT_EQ(net.Node("a").m_m2m_flag, road.handed_over);
  }
}

}  // namespace
}  // namespace tarlen
