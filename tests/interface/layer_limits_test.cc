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
