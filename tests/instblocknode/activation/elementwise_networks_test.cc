// Whole networks with element-wise, softmax, scale and threshold layers, a row for each road through their generators.

#include <gmock/gmock.h>

#include "support/compile.h"

namespace tarlen {
namespace {

constexpr char kTwoBranches[] =
    "Input data 1x4x8x8; Convolution a num_output: 4 kernel_size: 1;"
    "Convolution b data num_output: 4 kernel_size: 1;";

struct Road {
  std::string text;
  const char* node;  // whose hand-over is checked
  bool handed_over;
};

TEST(ElementwiseNetworks, CompileInEveryPrecisionAndBatch) {
  const Road roads[] = {
      {std::string(kTwoBranches) + "Eltwise e a b", "e", false},
      {std::string(kTwoBranches) + "Eltwise e a b operation: PROD", "e", false},
      {std::string(kTwoBranches) + "Eltwise e a b operation: MAX; ReLU r inplace", "e", false},
      {std::string(kTwoBranches) + "Eltwise e a b coeff: 1 coeff: -0.5", "e", false},
      {"Input data 1x4x100x100; Convolution a num_output: 4 kernel_size: 1;"
       "Convolution b data num_output: 4 kernel_size: 1; Eltwise e a b coeff: 2 coeff: 1",
       "e", false},
      {std::string(kTwoBranches) + "Eltwise e a b; Exp x", "x", true},
      {std::string(kTwoBranches) + "Eltwise e a b; Convolution c num_output: 2 kernel_size: 3", "c",
       true},
      {"Input data 1x20x1x1; InnerProduct a num_output: 10; InnerProduct b data num_output: 10;"
       "Eltwise e a b",
       "e", false},
      {"Input data 1x20x1x1; InnerProduct a num_output: 10; Softmax s", "s", false},
      {"Input data 1x1x1x4; InnerProduct a num_output: 16385; Softmax s", "s", false},
      {"Input data 1x3x8x8; Convolution a num_output: 4 kernel_size: 1; Softmax s axis: 3", "s",
       false},
      {std::string(kTwoBranches) + "Eltwise e a b; Scale s bias_term: true", "s", false},
      {std::string(kTwoBranches) + "Eltwise e a b; Scale s", "s", false},
      {std::string(kTwoBranches) + "Eltwise e a b; Bias s", "s", false},
      {std::string(kTwoBranches) + "Eltwise e a b; Scale s num_axes: -1", "s", false},
      {"Input data 1x20x1x1; InnerProduct a num_output: 10; InnerProduct b data num_output: 10;"
       "Eltwise e a b; Scale s bias_term: true",
       "s", false},
      {std::string(kTwoBranches) +
           "Threshold t threshold: 0.5; Convolution c num_output: 2 kernel_size: 1",
       "t", false},
      {"Input data 1x3x300x100; Convolution a num_output: 2 kernel_size: 1;"
       "Threshold t threshold: -0.3; Convolution c num_output: 2 kernel_size: 1",
       "t", false},
  };
  for (const Road& road : roads) {
    for (const CompileSettings& settings :
         {CompileSettings{}, {.batch_num = 2, .compile_mode = kCompileMode16Bit}}) {
      SCOPED_TRACE(road.text);
      const CompiledNetwork net(road.text, settings);
      // The walker knows no vector results; a maximum of 0 takes the branches of a softmax.
      ASSERT_NO_FATAL_FAILURE(
          net.ExpectSound({.unit_result = [](const Step&) -> Word { return 0; }}));
      EXPECT_EQ(net.Node(road.node).m_m2m_flag, road.handed_over);
    }
  }
}

// Its addends come from the weights, and must not be fewer than the factors of the second input.
TEST(ElementwiseNetworks, RefuseATwoInputScaleWithTooFewAddends) {
  ExpectRefused(std::string(kTwoBranches) + "Scale s a b bias_term: true = [1] [0.5]",
                Status{0x40020}, "scale data size and bias data size is not same!");
}

}  // namespace
}  // namespace tarlen
