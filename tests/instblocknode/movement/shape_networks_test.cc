// Whole networks through the data-movement nodes, a row for each road through their generators.

#include <gmock/gmock.h>

#include "support/compile.h"

namespace tarlen {
namespace {

TEST(ShapeNetworks, CompileEveryRoad) {
  const char* const kRoads[] = {
      // A map that becomes a vector, read by a fully connected layer.
      "Input data 1x3x8x8; Convolution c num_output: 4 kernel_size: 3; Flatten a;"
      "InnerProduct fc num_output: 10",
      // Wide rows: blocks of a few rows, several passes through the halves.
      "Input data 1x2x40x1000; Convolution c num_output: 2 kernel_size: 1; Reshape a 0x4x1000x20;"
      "Convolution d num_output: 2 kernel_size: 1",
      // Order 0231: one window of the whole height; a window loop; chunks of channels.
      "Input data 1x3x2x4; Convolution c num_output: 3 kernel_size: 1;"
      "Permute a order: 0 order: 2 order: 3 order: 1; Convolution d num_output: 2 kernel_size: 1",
      "Input data 1x64x300x32; Convolution c num_output: 64 kernel_size: 1;"
      "Permute a order: 0 order: 2 order: 3 order: 1; Convolution d num_output: 2 kernel_size: 1",
      "Input data 1x1024x2x512; Convolution c num_output: 1024 kernel_size: 1;"
      "Permute a order: 0 order: 2 order: 3 order: 1; Convolution d num_output: 2 kernel_size: 1",
      // Order 0312: the whole map in windows of channels, and in slices of columns.
      "Input data 1x10x8x16; Convolution c num_output: 10 kernel_size: 1;"
      "Permute a order: 0 order: 3 order: 1 order: 2; Convolution d num_output: 2 kernel_size: 1",
      "Input data 1x40x4096x64; Convolution c num_output: 40 kernel_size: 1;"
      "Permute a order: 0 order: 3 order: 1 order: 2; Convolution d num_output: 2 kernel_size: 1",
      "Input data 1x3x2048x200; Convolution c num_output: 3 kernel_size: 1;"
      "Permute a order: 0 order: 3 order: 1 order: 2; Convolution d num_output: 2 kernel_size: 1",
      // Upsampling of one input: a single piece; pieces of 64 lines in two channels.
      "Input data 1x4x8x16; Convolution c num_output: 16 kernel_size: 1; Upsample a scale: 2;"
      "Convolution d num_output: 2 kernel_size: 1",
      "Input data 1x4x2x100; Convolution c num_output: 16 kernel_size: 1; Upsample a scale: 2;"
      "Convolution d num_output: 2 kernel_size: 1",
      // Lines of 5 elements: the copies take whole groups of 16, the stores the elements.
      "Input data 1x4x3x6; Convolution c num_output: 5 kernel_size: 1; Upsample a scale: 2;"
      "Convolution d num_output: 2 kernel_size: 1",
      // Order 0312 of a 32-bit map from the host, narrowed to codes as it is loaded.
      "Input data 1x6x4x8; Convolution c num_output: 6 kernel_size: 1;"
      "MVN m_cpu c normalize_variance: false; Permute a m order: 0 order: 3 order: 1 order: 2;"
      "Convolution d num_output: 2 kernel_size: 1",
      // Reduction of rows, in one piece and in several with ASUM; of whole maps, with the mean.
      "Input data 1x2x5x33; Convolution c num_output: 2 kernel_size: 1; Reduction a axis: 3",
      "Input data 1x4x300x33; Convolution c num_output: 4 kernel_size: 1;"
      "Reduction a axis: 3 operation: ASUM coeff: 0.5",
      "Input data 1x3x400x100; Convolution c num_output: 3 kernel_size: 1;"
      "Reduction a axis: 2 operation: MEAN",
      "Input data 1x3x8x8; Convolution c num_output: 3 kernel_size: 1;"
      "Reduction a axis: 2 operation: SUMSQ coeff: -0.3",
  };
  for (const char* road : kRoads) {
    SCOPED_TRACE(road);
    const CompiledNetwork net(road);
    // A reduction's result decides the branches of its mean and its coefficient.
    ASSERT_NO_FATAL_FAILURE(net.ExpectSound({.unit_result = [](const Step&) { return Word(-5); }}));
    EXPECT_EQ(net.Node("a").m_debug_infos.size(), 1u);
  }
}

}  // namespace
}  // namespace tarlen
