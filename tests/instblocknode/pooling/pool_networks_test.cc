// Whole networks with pooling and depthwise layers, a row for each road through their generator.

#include <gmock/gmock.h>

#include "support/compile.h"

namespace tarlen {
namespace {

struct Road {
  const char* text;
  // Whether the node "a" gets its input straight from its producer, and hands its result on.
  bool handed_over, hands_over;
};

// The optimiser may cut a pooling into slices of columns, when its row takes too much of the
// buffer.
const OpNode& PoolingOf(const CompiledNetwork& net) {
  try {
    return net.Node("a");
  } catch (const std::exception&) {
    return net.Node("a_slice_0");
  }
}

void ExpectRoad(const Road& road, const CompileSettings& settings) {
  SCOPED_TRACE(road.text);
  const CompiledNetwork net(road.text, settings);
  ASSERT_NO_FATAL_FAILURE(net.ExpectSound());
  EXPECT_EQ(PoolingOf(net).m_m2m_flag, road.handed_over);
  EXPECT_EQ(PoolingOf(net).m_debug_infos.at(0).m_m2m_flag, road.hands_over);
}

TEST(PoolingNetworks, CompileInEveryPrecisionBatchAndAlignment) {
  const Road roads[] = {
      {"Input data 1x16x16x16; Convolution first num_output: 16 kernel_size: 3 pad: 1;"
       "Pooling a pool: MAX kernel_size: 3 stride: 2; Convolution b num_output: 4 kernel_size: 3",
       true, true},
      {"Input data 1x6x16x16; Pooling a pool: AVE kernel_size: 2 stride: 2", true, false},
      {"Input data 1x64x200x64; Pooling a pool: MAX kernel_size: 3 stride: 2", false, false},
      {"Input data 1x256x8x512; Pooling a pool: MAX kernel_size: 3 stride: 2; ReLU r inplace",
       false, false},
      {"Input data 1x40x399x30; Pooling a pool: AVE kernel_size: 3 stride: 2 pad: 1;"
       "Sigmoid s inplace",
       false, false},
      {"Input data 1x16x16x16; Pooling first pool: MAX kernel_size: 2 stride: 1;"
       "Pooling a pool: MAX kernel_size: 2 stride: 1; TanH t inplace",
       true, false},
      {"Input data 1x100x20x20; DepthwiseConv a num_output: 100 kernel_size: 3 pad: 1", false,
       false},
  };
  for (const Road& road : roads) {
    ExpectRoad(road, {});
    ExpectRoad(road, {.batch_num = 2, .compile_mode = kCompileMode16Bit, .internal_stride = 32});
  }
}

TEST(PoolingNetworks, CompilePassThroughs) {
  const Road roads[] = {
      {"Input data 1x64x26x26; PassThrough a num_output: 256 block_height: 2 block_width: 2", false,
       false},
      {"Input data 1x64x200x64; PassThrough a num_output: 256 block_height: 2 block_width: 2",
       false, false},
      {"Input data 1x16x24x24; Convolution first num_output: 16 kernel_size: 3 pad: 1;"
       "PassThrough a num_output: 144 block_height: 3 block_width: 3; Sigmoid s inplace;"
       "Convolution b num_output: 4 kernel_size: 1",
       true, false},
  };
  for (const Road& road : roads) {
    ExpectRoad(road, {});
    ExpectRoad(road, {.batch_num = 2, .compile_mode = kCompileMode16Bit, .internal_stride = 32});
  }
}

TEST(PoolingNetworks, CompileBetweenConvolutionsAndInnerProducts) {
  const CompiledNetwork net(
      "Input data 1x1x28x28; Convolution c1 num_output: 20 kernel_size: 5;"
      "Pooling p1 pool: MAX kernel_size: 2 stride: 2; Convolution c2 num_output: 50 kernel_size: 5;"
      "Pooling p2 pool: MAX kernel_size: 2 stride: 2; InnerProduct f1 num_output: 500;"
      "ReLU r inplace; InnerProduct f2 num_output: 10");
  ASSERT_NO_FATAL_FAILURE(net.ExpectSound());
  EXPECT_TRUE(net.Node("p1").m_m2m_flag);
  EXPECT_TRUE(net.Node("c2").m_m2m_flag);
}

}  // namespace
}  // namespace tarlen
