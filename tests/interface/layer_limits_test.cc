// The limits that users meet, as the documentation of the layers gives them: each network at the
// edge compiles, and the one just past it is refused with its code.

#include <gmock/gmock.h>

#include "proto/caffe.pb.h"
#include "support/compile.h"

namespace tarlen {
namespace {

using testing::HasSubstr;

const CompileSettings kImages = {.image_type = 1};
const CompileSettings kYuv420 = {.image_type = 2}, kYuv422 = {.image_type = 4};
const CompileSettings k16Bit = {.compile_mode = kCompileMode16Bit};
// What a reduction leaves in its register, on which a softmax branches.
const WalkOptions kZeroResults{.unit_result = [](const Step&) -> Word { return 0; }};

TEST(LayerLimits, HoldAtTheEdgeAndRefuseJustPastIt) {
  const struct {
    const char* text;
    CompileSettings settings;
    Status status;          // kOk: at the edge
    const char* message{};  // of a refusal
  } cases[] = {
      // LRN: its window must fit the channels.
      {"Input data 1x2x8x8; LRN n local_size: 3", {}, Status{0xB0605}, "channel = 2 in LRN"},
      {"Input data 1x3x8x8; LRN n local_size: 3", {}, kOk},
      {"Input data 1x3x8x8; LRN n local_size: 5", {}, Status{0xB0605}, "channel = 3 in LRN"},
      {"Input data 1x4x8x8; LRN n local_size: 5", {}, kOk},
      {"Input data 1x4x8x8; LRN n local_size: 7", {}, Status{0xB0605}, "channel = 4 in LRN"},
      {"Input data 1x5x8x8; LRN n local_size: 7", {}, kOk},
      {"Input data 1x9x8x8; LRN n local_size: 9", {}, Status{0x4000A}, "local size of lrn layer"},
      {"Input data 1x5x2x4096; LRN n local_size: 3", {}, kOk},
      {"Input data 1x5x2x4097; LRN n local_size: 3", {}, Status{0xB0602}, "width>4096(4097)"},
      // Softmax over a vector, whether the input or an inner product gives it.
      {"Input data 1x65536; Softmax s", {}, kOk},
      {"Input data 1x65537; Softmax s", {}, Status{0xB1001}, "softmax input size exceeds"},
      {"Input data 1x4; InnerProduct f num_output: 65537; Softmax s",
       {},
       Status{0xB1001},
       "softmax input size exceeds"},
      // Over the channels of a map, the channels of each position go through one vector
      // instruction.
      {"Input data 1x300x16x16; Softmax s", {}, kOk},
      {"Input data 1x16384x2x2; Softmax s", {}, kOk},
      {"Input data 1x16385x2x2; Softmax s", {}, Status{0xB1001}, ""},
      // A map's rows.
      {"Input data 1x4x2x16384; ReLU r", {}, kOk},
      {"Input data 1x4x2x16385; ReLU r", {}, Status{0xB2C03}, "input width[16385] more than"},
      // Images.
      {"Input data 1x3x8x4096; Convolution c num_output: 2 kernel_size: 1", kImages, kOk},
      {"Input data 1x3x7x8; Convolution c num_output: 2 kernel_size: 1", kImages, Status{0x80065},
       "height[7] or width[8] is out of range [8,4096]"},
      {"Input data 1x3x8x4097; Convolution c num_output: 2 kernel_size: 1", kImages,
       Status{0x80065}, "height[8] or width[4097] is out of range [8,4096]"},
      {"Input data 1x1x8x8; Convolution c num_output: 2 kernel_size: 1", kImages, kOk},
      {"Input data 1x2x8x8; Convolution c num_output: 2 kernel_size: 1", kImages, kFailure,
       "input image should be 1 or 3 channels"},
      // A 16-bit depthwise convolution holds the parameters of all its channels at once:
      // align8(channels) x 8 x (2 + kernel height x width) bytes of at most 40960.
      {"Input data 1x464x8x8; DepthwiseConv d num_output: 464 kernel_size: 3", k16Bit, kOk},
      {"Input data 1x472x8x8; DepthwiseConv d num_output: 472 kernel_size: 3", k16Bit,
       Status{0xC0004}, "para size > param ram size"},
      {"Input data 1x184x8x8; DepthwiseConv d num_output: 184 kernel_size: 5", k16Bit, kOk},
      {"Input data 1x192x8x8; DepthwiseConv d num_output: 192 kernel_size: 5", k16Bit,
       Status{0xC0004}, "para size > param ram size"},
      // The ways round it: the layer in 8 bits, where 64 channels share 4 + h x w rows of 64
      // bytes: align64(channels) x (4 + h x w) of at most 40960, also beside layers in 16 bits;
      // or a convolution of a group for each channel.
      {"Input data 1x472x8x8; DepthwiseConv d num_output: 472 kernel_size: 3", {}, kOk},
      {"Input data 1x3136x8x8; DepthwiseConv d num_output: 3136 kernel_size: 3", {}, kOk},
      {"Input data 1x3137x8x8; DepthwiseConv d num_output: 3137 kernel_size: 3",
       {},
       Status{0xC0004},
       "parasize > para ramsize"},
      {"Input data 1x1408x8x8; DepthwiseConv d num_output: 1408 kernel_size: 5", {}, kOk},
      {"Input data 1x1409x8x8; DepthwiseConv d num_output: 1409 kernel_size: 5",
       {},
       Status{0xC0004},
       "parasize > para ramsize"},
      {"Input data 1x472x8x8; Convolution a_hp num_output: 472 kernel_size: 1;"
       "DepthwiseConv d num_output: 472 kernel_size: 3; Convolution b_hp num_output: 4 "
       "kernel_size: 1",
       {.compile_mode = 2},
       kOk},
      {"Input data 1x472x8x8; Convolution d num_output: 472 kernel_size: 3 group: 472", k16Bit,
       kOk},
      // The inputs of a Concat or an Eltwise must have the same shape off the axis.
      {"Input a 1x2x24x8; Input b 1x2x26x8; Concat c a b axis: 1",
       {},
       Status{0x40009},
       "All inputs must have the same shape, except at concat_axis"},
      {"Input a 1x2x24x8; Input b 1x2x26x8; Eltwise e a b",
       {},
       Status{0x4000B},
       "All inputs must have the same shape!"},
      // An input is placed just before its first reader, and the layers of its own branch before
      // the layers that join the inputs: a reader of its own listed after the join would come
      // before it. Listed before the join, the branch compiles.
      {"Input a 1x5x12x12; Input b 1x5x12x12; Concat j a b;"
       "Convolution c b num_output: 4 kernel_size: 1; InnerProduct f c num_output: 10",
       {},
       Status{0x90013},
       "ID[3] of prev b is bigger than ID[0] of curr node c"},
      {"Input a 1x5x12x12; Input b 1x5x12x12; Convolution c b num_output: 4 kernel_size: 1;"
       "InnerProduct f c num_output: 10; Concat j a b",
       {},
       kOk},
      // A layer in place on one top of a Split of several, and the same with a top of its own.
      {"Input data 1x4x6x6; Split s -> a b; ReLU r b inplace; Exp e a",
       {},
       Status{0x4001E},
       "Layer[s] has 2 top and the top[b] is inplace with layer[r], please make it not inplace."},
      {"Input data 1x4x6x6; Split s -> a b; ReLU r b; Exp e a", {}, kOk},
      // YUV images share a chroma value between two columns, and 4:2:0 between two rows as well.
      {"Input data 1x3x9x8; Convolution c num_output: 2 kernel_size: 1", kYuv422, kOk},
      {"Input data 1x3x8x9; Convolution c num_output: 2 kernel_size: 1", kYuv422, Status{0xB2C03},
       "m_inputWidth should be even for YUV. Return = 9"},
      {"Input data 1x3x9x8; Convolution c num_output: 2 kernel_size: 1", kYuv420, Status{0xB2C03},
       "input_height should be even for YUV420. Return = 9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    if (c.status == kOk) {
      CompiledNetwork(c.text, c.settings).ExpectSound(kZeroResults);
    } else {
      ExpectRefused(c.text, c.status, c.message, c.settings);
    }
  }
}

// A Slice along the height or the width has at most 128 tops.
TEST(LayerLimits, SliceHasAtMost128Parts) {
  for (const int parts : {128, 129}) {
    SCOPED_TRACE(parts);
    std::string tops;
    for (int i = 0; i < parts; ++i) tops += " t" + std::to_string(i);
    const std::string text = "Input data 1x2x" + std::to_string(parts) +
                             "x8; Convolution a num_output: 2 kernel_size: 1; Slice s a ->" + tops +
                             " axis: 2; Eltwise e" + tops;
    if (parts == 128) {
      CompiledNetwork(text).ExpectSound();
    } else {
      ExpectRefused(text, Status{0xB2305}, "Slice output number out of range 128.");
    }
  }
}

// A network of layers without weights still needs a weights message, though one that holds no more
// than a name will do.
TEST(LayerLimits, TheWeightsBufferMayNotBeEmpty) {
  const Workspace workspace;
  const char* text = "Input data 1x3x8x8; ReLU r";
  Network network = PrepareCompilation(text);
  caffe::NetParameter named;
  named.set_name("n");
  network.weights = named.SerializeAsString();
  EXPECT_TRUE(CallEntry(network));

  network = PrepareCompilation(text);
  network.weights.clear();
  EXPECT_FALSE(CallEntry(network));
  EXPECT_THAT(workspace.Errors(), HasSubstr("param size[0] should not be 0"));
}

}  // namespace
}  // namespace tarlen
