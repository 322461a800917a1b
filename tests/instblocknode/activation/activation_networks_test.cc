// Whole networks with activation layers, a row for each road through their generators.

#include <gmock/gmock.h>

#include "support/compile.h"

namespace tarlen {
namespace {

struct Road {
  const char* text;
  // The node that gets its input straight from its producer, if any. Otherwise "a" loads from DDR.
  const char* receiver = nullptr;
};

TEST(ActivationNetworks, CompileOnEveryRoadInEitherPrecisionBatchAndAlignment) {
  const Road roads[] = {
      {"Input data 1x3x8x8; ReLU a"},
      {"Input data 1x2x300x300; ReLU a negative_slope: 0.25"},
      {"Input data 1x3x8x8; AbsVal a"},
      {"Input data 1x3x8x8; Sigmoid a"},
      {"Input data 1x3x8x8; TanH a"},
      {"Input data 1x3x8x8; ELU a alpha: 0.5"},
      {"Input data 1x3x200x200; BNLL a"},
      {"Input data 1x3x8x8; PReLU a channel_shared: true"},
      {"Input data 1x3x8x8; PReLU a"},
      {"Input data 1x2x40x1000; PReLU a"},
      {"Input data 1x260x2x3; PReLU a"},
      {"Input data 1x3x8x8; Convolution conv num_output: 4 kernel_size: 3; ReLU a", "a"},
      {"Input data 1x3x8x8; Convolution conv num_output: 4 kernel_size: 3; Sigmoid a", "a"},
      {"Input data 1x3x8x8; Convolution conv num_output: 4 kernel_size: 3; ELU a", "a"},
      {"Input data 1x3x8x8; InnerProduct fc num_output: 10; ReLU a"},
      {"Input data 1x3x8x8; InnerProduct fc num_output: 10; PReLU a"},
      {"Input data 1x3x8x8; InnerProduct fc num_output: 10; BNLL a"},
      {"Input data 1x3x8x8; ReLU a; Sigmoid b; TanH c", "c"},
      {"Input data 1x3x8x8; ReLU a; Convolution conv num_output: 4 kernel_size: 3", "conv"},
      {"Input data 1x3x8x8; ELU a; Convolution conv num_output: 4 kernel_size: 3", "conv"},
      {
          "Input data 1x3x8x8; InnerProduct fc num_output: 10; PReLU a; InnerProduct b num_output: "
          "3",
      },
      {"Input data 1x3x8x8; Log a base: 2 scale: 0.5 shift: 4"},
      {"Input data 1x3x10x4000; BatchNorm a"},
      {"Input data 1x3x16x16; Convolution conv num_output: 4 kernel_size: 3;"
       "Pooling pool pool: MAX kernel_size: 2 stride: 2; BatchNorm a"},
      {"Input data 1x3x16x16; Convolution conv num_output: 4 kernel_size: 3;"
       "Pooling pool pool: MAX kernel_size: 2 stride: 2; PReLU a"},
      {"Input data 1x3x8x8; Power a power: 2 scale: 0.5 shift: 1"},
      {"Input data 1x3x8x8; Power a power: 0"},
      {"Input data 1x3x8x8; Power a power: 1"},
      {"Input data 1x3x8x8; Power a power: -1"},
      {"Input data 1x3x8x8; Power a power: -2"},
      {"Input data 1x3x8x8; Power a power: 3"},
      {"Input data 1x3x8x8; Power a power: -3"},
      {"Input data 1x3x8x8; Power a power: 0.5 shift: 1"},
      {"Input data 1x3x8x8; Power a power: -0.5 shift: 1"},
      {"Input data 1x5x20x1000; Power a power: 2"},
      {"Input data 1x1x2x2; InnerProduct fc num_output: 16400; Power a power: 2"},
  };
  const CompileSettings kSettings[] = {
      {}, {.batch_num = 2, .compile_mode = kCompileMode16Bit, .internal_stride = 32}};
  for (const Road& road : roads) {
    for (const CompileSettings& settings : kSettings) {
      SCOPED_TRACE(road.text);
      const CompiledNetwork net(road.text, settings);
      ASSERT_NO_FATAL_FAILURE(net.ExpectSound());
      EXPECT_TRUE(net.Node(road.receiver ? road.receiver : "a").m_m2m_flag == !!road.receiver);
    }
  }
}

}  // namespace
}  // namespace tarlen
