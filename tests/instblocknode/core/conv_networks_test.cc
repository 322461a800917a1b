// Whole networks of inputs and convolutions, a row for each road through their generators.

#include <gmock/gmock.h>

#include "support/compile.h"

namespace tarlen {
namespace {

struct Road {
  const char* text;
  // Whether the node "a" gets its input straight from its producer.
  bool handed_over;
};

void ExpectRoad(const Road& road, const CompileSettings& settings) {
  SCOPED_TRACE(road.text);
  const CompiledNetwork net(road.text, settings);
  ASSERT_NO_FATAL_FAILURE(net.ExpectSound());
  EXPECT_EQ(net.Node("a").m_m2m_flag, road.handed_over);
}

TEST(ConvolutionNetworks, CompileInEveryPrecisionBatchAndAlignment) {
  const Road roads[] = {
      {"Input data 1x16x16x16; Convolution first num_output: 18 kernel_size: 3 pad: 1;"
       "ReLU relu inplace; Convolution a num_output: 6 kernel_size: 3; TanH tanh inplace",
       true},
      {"Input data 1x3x32x32; Convolution a num_output: 4 kernel_size: 3; PReLU slope inplace",
       true},
      {"Input data 1x40x200x64; Convolution a num_output: 2 kernel_size: 3 pad: 1", false},
      {"Input data 1x8x2x9; Convolution a num_output: 900 kernel_size: 1", true},
      {"Input data 1x3x100x100; Convolution a num_output: 4 kernel_size: 3 stride: 2 pad: 1",
       false},
      {"Input data 1x4x20x20; Convolution a num_output: 4 kernel_size: 2 stride: 2", true},
      {"Input data 1x4x20x20; Convolution a num_output: 4 kernel_size: 3 dilation: 2", true},
      {"Input data 1x17x90x100; Deconvolution a num_output: 2 kernel_size: 4 stride: 2 pad: 1",
       false},
      {"Input data 1x4x9x9; Convolution first num_output: 8 kernel_size: 1;"
       "Convolution a num_output: 4 kernel_size: 3; Convolution b first num_output: 4 kernel_size: "
       "1",
       false},
  };
  for (const Road& road : roads) {
    ExpectRoad(road, {});
    ExpectRoad(road, {.batch_num = 2, .compile_mode = kCompileMode16Bit, .internal_stride = 32});
  }
}

TEST(ImageNetworks, CompileThroughDdrAndStraightIntoTheConsumer) {
  for (const uint32_t image_type : {1, 2, 5, 6, 9}) {
    SCOPED_TRACE(image_type);
    const CompileSettings settings{.batch_num = 2, .image_type = image_type, .norm_type = 2};
    ExpectRoad({"Input data 1x3x32x32; Convolution a num_output: 4 kernel_size: 3", true},
               settings);
    ExpectRoad({"Input data 1x3x120x300; Convolution a num_output: 1 kernel_size: 1", false},
               settings);
  }
}

}  // namespace
}  // namespace tarlen
