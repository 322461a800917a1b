// The model file does not depend on the order in which the double-precision forwards form their
// sums: the faster roads of the convolutions, Softmax, Normalize and MVN round otherwise in the
// last bits than the plain loops over the column matrix and the products by a vector of ones.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "global/switches.h"
#include "support/compile.h"

namespace tarlen {
namespace {

// The model file or layer table of `text`, with the sums in the plain order or the fast one.
std::string CompiledFile(std::string_view text, const CompileSettings& settings, bool plain) {
  g_plain_accumulation = plain;
  const CompiledNetwork compiled(text, settings);
  g_plain_accumulation = false;
  EXPECT_EQ(compiled.status, kOk) << text;
  EXPECT_FALSE(compiled.file.empty()) << text;
  return compiled.file;
}

TEST(PlainAccumulation, GivesTheModelFilesOfTheFasterRoads) {
  // Each takes one of the faster roads. The tiles need 32 channels, an output of 9 x 9 or more,
  // and room for their weights within three quarters of the network's, which the inner product
  // gives; the large tiles an output of 25 x 25 or more. The column matrix goes in bands of 288
  // columns. A convolution behind a layer lets every channel of its output reach a delta, where the
  // layer's own largest magnitude hides most of them.
  const char* const networks[] = {
      "Input data 1x32x12x12; Convolution a num_output: 32 kernel_size: 3 pad: 1;"
      "InnerProduct fc num_output: 8",
      "Input data 1x32x30x27; Convolution a num_output: 32 kernel_size: 3 pad: 1;"
      "InnerProduct fc num_output: 8",
      "Input data 1x3x40x40; Convolution a num_output: 8 kernel_size: 3 stride: 2;"
      "Convolution b num_output: 8 kernel_size: 1",
      "Input data 1x8x20x20; DepthwiseConv a num_output: 8 kernel_size: 3 pad: 1;"
      "Convolution b num_output: 2 kernel_size: 1",
      "Input data 1x16x6x6; Convolution c num_output: 16 kernel_size: 1; Softmax a",
      "Input data 1x16x6x6; Convolution c num_output: 16 kernel_size: 1;"
      "Normalize a across_spatial: false; Convolution b num_output: 2 kernel_size: 1",
      "Input data 1x4x10x10; Convolution c num_output: 4 kernel_size: 1; MVN a eps: 1e-9;"
      "Convolution b num_output: 2 kernel_size: 1",
      "Input data 1x4x10x10; Convolution c num_output: 4 kernel_size: 1;"
      "MVN a across_channels: true; Convolution b num_output: 2 kernel_size: 1",
  };
  const CompileSettings settings[] = {
      {},
      {.batch_num = 2, .compile_mode = kCompileMode16Bit},
      {.simulation = true},
  };
  for (const char* network : networks) {
    for (const CompileSettings& setting : settings) {
      SCOPED_TRACE(network);
      SCOPED_TRACE(setting.batch_num);
      const std::string fast = CompiledFile(network, setting, false);
      const std::string plain = CompiledFile(network, setting, true);
      EXPECT_TRUE(fast == plain) << "the files differ";
    }
  }
}

}  // namespace
}  // namespace tarlen
