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

// A map "c" of 4 channels; two of one shape, "p" and "q"; a sequence "l" of four steps.
#define MAP "Input data 1x4x8x8; Convolution c num_output: 4 kernel_size: 1;"
#define TWO_MAPS                                                                                  \
  MAP "Convolution p c num_output: 4 kernel_size: 1; Convolution q c num_output: 4 kernel_size: " \
      "1;"
#define LSTM "Input d 4x1x8; LSTM l num_output: 8;"

// The message of the first error that a compilation logged: the lines after its first "ERROR:"
// line, up to the blank line that ends the record.
std::string FirstError(const std::string& errors) {
  constexpr std::string_view kHead = "ERROR: func:";
  const size_t head = errors.find(kHead);
  if (head == std::string::npos) return "";
  const size_t begin = errors.find('\n', head);
  if (begin == std::string::npos) return "";
  const size_t end = errors.find("\n\n", begin);
  return errors.substr(begin + 1, end == std::string::npos ? std::string::npos : end - begin - 1);
}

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
      // Behind an Upsample, whose map goes through Permutes that need every register.
      {"Input data 1x16x32x32; Upsample u data scale: 2; Flatten f u; Softmax s f", {}, kOk},
      {"Input data 1x24x28x28; Upsample u data scale: 2; Flatten f u; Softmax s f",
       {},
       Status{0xB1001},
       "softmax input size exceeds"},
      // A map's rows.
      {"Input data 1x4x2x16384; ReLU r", {}, kOk},
      {"Input data 1x4x2x16385; ReLU r", {}, Status{0xB2C03}, "input width[16385] more than"},
      // An Extract stores only the part that it keeps: along the width it needs a reader of every
      // part, so only one that keeps the whole width compiles; along the height the rest is left.
      {"Input data 1x4x8x8; Extract e axis: 3 slice_point_begin: 2 slice_point_end: 4; ReLU r",
       {},
       kFailure,
       "ERROR: Layer[e] top[e_unused0] has no next layer: a W Slice needs a reader of every top, "
       "and an Extract along the width is not supported."},
      {"Input data 1x4x8x8; Extract e axis: 3 slice_point_begin: 0 slice_point_end: 6; ReLU r",
       {},
       kFailure,
       "ERROR: Layer[e] top[e_unused] has no next layer"},
      {"Input data 1x4x8x8; Extract e axis: 3 slice_point_begin: 0 slice_point_end: 8; ReLU r",
       {},
       kOk},
      {"Input data 1x4x8x8; Extract e axis: 2 slice_point_begin: 2 slice_point_end: 4; ReLU r",
       {},
       kOk},
      // An Extract's top needs a reader, unless its name asks for it as a result.
      {"Input data 1x4x8x8; Extract e axis: 1 slice_point_begin: 1 slice_point_end: 3; ReLU r data",
       {},
       Status{0xA000E},
       "node e without report flag should has next nodes!"},
      {"Input data 1x4x8x8; Extract e axis: 1 slice_point_begin: 1 slice_point_end: 3",
       {},
       kFailure,
       "no input[1]/output[0] error"},
      {"Input data 1x4x8x8; Extract e data -> e_report axis: 1 slice_point_begin: 1 "
       "slice_point_end: 3; ReLU r data",
       {},
       kOk},
      {"Input data 1x4x8x8; Extract e data -> e_report axis: 1 slice_point_begin: 1 "
       "slice_point_end: 3",
       {},
       kOk},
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
      // Only stored statistics: a batch's own, as style transfer takes them, are refused.
      {"Input data 1x3x8x8; Convolution c num_output: 4 kernel_size: 3 pad: 1;"
       "BatchNorm b inplace use_global_stats: false",
       {},
       Status{0x4001B},
       "batch norm layer should use global stats"},
      // Normalize over each position, not the whole map, which is the format's default.
      {MAP "Normalize n", {}, Status{0xB1209}, "para of across spatial (should be false) error."},
      {MAP "Normalize n across_spatial: false", {}, kOk},
      // Reduction over the height or the width and what follows, of a map.
      {MAP "Reduction r | reduction_param {}", {}, Status{0x4001D}, "axis [0] out of range!"},
      {MAP "Reduction r | reduction_param { axis: 1 }",
       {},
       Status{0x4001D},
       "axis [1] out of range!"},
      {MAP "Reduction r | reduction_param { axis: -2 }", {}, kOk},
      {"Input data 1x16; Reduction r | reduction_param { axis: 1 }",
       {},
       Status{0x4001D},
       "input dimension not support!"},
      // MVN and Normalize on maps.
      {"Input data 1x16; MVN m | mvn_param {}", {}, Status{0xB1401}, "Mvn only support BOND_1"},
      {"Input data 1x4x8x8; InnerProduct f num_output: 16; MVN m | mvn_param {}",
       {},
       Status{0x40022},
       "INNERPRODUCT cannot be followed by this layer!"},
      // A Scale by a map of its own shape adds no bias; a Bias behind it does.
      {TWO_MAPS "Scale a p q axis: 0 bias_term: true", {}, Status{0xB1907}, "both tensor"},
      {TWO_MAPS "Scale a p q axis: 0; Bias b", {}, kOk},
      // Behind a recurrent layer.
      {LSTM "Scale s", {}, Status{0x40022}, "LSTM/RNN cannot be followed by this layer!"},
      {LSTM "InnerProduct f num_output: 4 axis: 2; ReLU r inplace", {}, kOk},
      {LSTM "InnerProduct f num_output: 4", {}, Status{0x40008}, "inner product axis is not 2"},
      {LSTM "InnerProduct f num_output: 4 axis: 2; Exp e",
       {},
       Status{0x9001C},
       "Unsupported REPORT output format (1)"},
      {LSTM "Exp e; InnerProduct f num_output: 4",
       {},
       Status{0x9001C},
       "Unsupported REPORT output format (1)"},
      // An input of a recurrent layer is a row of values, which only recurrent layers read as
      // such; an initial state of one value is the same bytes either way.
      {"Input d 1x1x8; Input h 1x1x8; RNN r d h -> y hn num_output: 8 expose_hidden: true;"
       "Eltwise e hn h",
       {},
       Status{0x40022},
       "layer name: [h]. error:LSTM/RNN/MATMUL cannot following this layer!"},
      {"Input d 1x1x8; Input h 1x1x1; RNN r d h -> y hn num_output: 1 expose_hidden: true;"
       "Eltwise e hn h",
       {},
       kOk},
      // The result of a MatMul goes to the host as it is.
      {"Input a 1x1x4x8; Input b 1x1x6x8; MatMul m a b dim_1: 4 dim_2: 8 dim_3: 6", {}, kOk},
      {"Input a 1x1x4x8; Input b 1x1x6x8; MatMul m a b dim_1: 4 dim_2: 8 dim_3: 6; ReLU r",
       {},
       Status{0x40022},
       "layer name: [r]. error:MATMUL cannot be followed by this layer!"},
      // A Custom layer runs on the host, which has the result there, but beside it no other
      // layer reads the result.
      {"Input a 1x1x4x8; Input b 1x1x6x8; MatMul m a b dim_1: 4 dim_2: 8 dim_3: 6;"
       "Custom c m -> y 1x1x4x6; ReLU r y",
       {},
       kOk},
      {"Input a 1x1x4x8; Input b 1x1x6x8; MatMul m a b dim_1: 4 dim_2: 8 dim_3: 6;"
       "Custom c m -> y 1x1x4x6; ReLU s y; ReLU r m",
       {},
       Status{0x40022},
       "layer name: [r]. error:MATMUL cannot be followed by this layer!"},
      {"Input d 1x1x8; Input h 1x1x8; RNN r d h -> y hn num_output: 8 expose_hidden: true;"
       "InnerProduct f y num_output: 4 axis: 2",
       {},
       kFailure,
       "LSTM/RNN(expose hidden == true) followed by Fc Layer, Not Suppprt!"},
      // Types outside the supported ones, written with them: ReLU6, a Crop, a ShuffleChannel of
      // two groups and an Axpy.
      {MAP "ReLU r; Power p scale: -1 shift: 6; ReLU q; Power s scale: -1 shift: 6", {}, kOk},
      {MAP "Slice s -> a b d slice_point: [1, 7] axis: 2; Slice t b -> e f g slice_point: [1, 7] "
           "axis: 3; Convolution k f num_output: 2 kernel_size: 1",
       {},
       kOk},
      {MAP "Slice s -> a b d e slice_point: [1, 2, 3]; Concat x a d b e;"
           "Convolution k num_output: 2 kernel_size: 1",
       {},
       kOk},
      {MAP "Pooling g pool: AVE global_pooling: true; Convolution a num_output: 4 kernel_size: 1;"
           "Flatten f; Convolution b c num_output: 4 kernel_size: 1; Scale s c f axis: 0;"
           "Eltwise e s b",
       {},
       kOk},
      // YUV images share a chroma value between two columns, and 4:2:0 between two rows as well.
      {"Input data 1x3x9x8; Convolution c num_output: 2 kernel_size: 1", kYuv422, kOk},
      {"Input data 1x3x8x9; Convolution c num_output: 2 kernel_size: 1", kYuv422, Status{0xB2C03},
       "m_inputWidth should be even for YUV. Return = 9"},
      {"Input data 1x3x9x8; Convolution c num_output: 2 kernel_size: 1", kYuv420, Status{0xB2C03},
       "input_height should be even for YUV420. Return = 9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const CompiledNetwork net(c.text, c.settings);
    if (c.status == kOk) {
      net.ExpectSound(kZeroResults);
      EXPECT_EQ(FirstError(net.workspace.Errors()), "");
      continue;
    }
    // The user reads the first error: it names the limit, and nothing went wrong before it.
    EXPECT_EQ(net.status, c.status);
    EXPECT_THAT(FirstError(net.workspace.Errors()), HasSubstr(c.message));
  }
}

#undef MAP
#undef TWO_MAPS
#undef LSTM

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

// A Permute to channels first takes the whole batch in its own loop from a map that holds one
// picture, so at a batch above 1 the network takes its pictures one at a time and says so; the
// other order runs in the batch loop. The simulator has no batch loops.
TEST(LayerLimits, APermuteToChannelsFirstTakesThePicturesOneAtATime) {
  constexpr const char* kSingle = "force to single batch mode for whole network!";
  const char* const channels_first = "Permute p order: 0 order: 3 order: 1 order: 2";
  const struct {
    std::string text;
    CompileSettings settings;
    bool one_at_a_time;
  } cases[] = {
      {std::string("Input data 1x2x8x8; ") + channels_first + "; ReLU r", {.batch_num = 2}, true},
      {std::string("Input data 1x2x8x8; ") + channels_first, {.batch_num = 4}, true},
      {std::string("Input data 1x2x8x8; Convolution c num_output: 4 kernel_size: 1; ") +
           channels_first + "; ReLU r",
       {.batch_num = 4},
       true},
      {std::string("Input data 1x2x8x8; ") + channels_first + "; ReLU r", {.batch_num = 1}, false},
      {std::string("Input data 1x2x8x8; ") + channels_first + "; ReLU r",
       {.batch_num = 2, .simulation = true},
       false},
      {"Input data 1x2x8x8; Permute p order: 0 order: 2 order: 3 order: 1; ReLU r",
       {.batch_num = 2},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const CompiledNetwork net(c.text, c.settings);
    if (!c.settings.simulation) net.ExpectSound();
    ASSERT_EQ(net.status, kOk) << net.workspace.Errors();
    EXPECT_EQ(net.workspace.Errors().find(kSingle) != std::string::npos, c.one_at_a_time);
  }
}

// Weights whose count does not fit the layer: a Convolution's are refused before the calibration
// with both counts; an InnerProduct's and a DepthwiseConv's only by the calibration, which knows
// what their input holds.
TEST(LayerLimits, WeightsOfTheWrongSizeAreRefusedWithTheirCodes) {
  const auto values = [](int count) {
    std::string list = "[0";
    for (int i = 1; i < count; ++i) list += ", 0";
    return list + "]";
  };
  const struct {
    std::string text;
    Status status;
    const char* message;
  } cases[] = {
      {"Input data 1x3x16x16; Convolution c num_output: 2 kernel_size: 3 = " + values(50),
       Status{0x40005},
       "conv layer weight size[50] should be equal to input_C[3] * kernel_H[3] *kernel_W[3] * "
       "output_C[2] / group[1] = 54."},
      {"Input data 1x3x16x16; InnerProduct fc1 num_output: 2 = " + values(200), Status{0x8000A},
       "fc layer weight parameter size error!"},
      {"Input data 1x3x16x16; InnerProduct fc1 num_output: 2 = " + values(1536) + " " + values(3),
       Status{0x8000A}, "fc layer bias parameter size error!"},
      {"Input data 1x4x8x8; DepthwiseConv d num_output: 4 kernel_size: 3 = " + values(30),
       Status{0x80006}, "depthwise conv layer weight parameter size error!"},
      {"Input data 1x4x8x8; Deconvolution c num_output: 2 kernel_size: 2 = " + values(15),
       Status{0x40005}, "conv layer weight size[15] should be equal to"},
      {"Input data 1x4x8x8; Deconvolution c num_output: 2 kernel_size: 2 = " + values(32) + " " +
           values(3),
       Status{0x80007}, "conv layer bias parameter size error!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 60));
    ExpectRefused(c.text, c.status, c.message);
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
