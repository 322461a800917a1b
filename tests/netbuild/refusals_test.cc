/*
 * Imports networks that must be refused and checks the status and the message of each. Every
 * RefusalTest builds a table of rows and passes it to ExpectRefused, which imports them one by
 * one. Two tests on the shared fixture sit between them and show the accepted side of the same
 * limits; they need no expectation of their own, since Import throws when a network is refused.
 * The layer at fault is mostly called x, so that the message can be checked for the right name.
 */
#include "netbuild/assembly_fixture.h"

namespace tarlen {
namespace {

struct Refusal {
  std::string text;
  int32_t code;
  const char* message;
  // Most refusals follow from the description alone, so values are not loaded by default. Rows
  // that test the number of values pass {} to load them. A row that gives settings replaces this
  // default as a whole, so description_only must be repeated if it is still wanted.
  ImportSettings settings = {.description_only = true};
};

// Runs the table through the overload of the same name that takes a single import.
void ExpectRefused(const std::vector<Refusal>& refusals) {
  for (const auto& [text, code, message, settings] : refusals) {
    SCOPED_TRACE(text);
    // A new workspace for each row, so that the errors of one row can't satisfy the next. It has
    // to exist before the import writes to it.
    const Workspace workspace;
    ExpectRefused(workspace, Status{code}, message,
                  [&] { return ImportedNetwork(text, settings).status; });
  }
}

TEST(RefusalTest, BrokenLinks) {
  // Without an Input, "Exp x y" leaves no node to search for y. A Concat with one input is
  // removed, so as the only layer it leaves an empty list. Both tops of a Split stand for the same
  // data, so a layer that works in place on b would also change a. An empty shape is refused for
  // an Input and for a top of a Custom layer, even when the other top has a good one.
  ExpectRefused({
      {kData, 0x40001, "net has no layer!"},
      {"Exp x y", 0x4001F, "original node vec has no node!"},
      {kData + "Concat x", 0x4001F, "node vec is empty point error!"},
      {kData + "Exp a; Exp x y", 0x40022, "[x]. error: cannot find bottom(y)!"},
      {kData + "Input x 1x2; Exp a data", 0x40004, "[x]. error: isolated data layer!"},
      {kData + "Eltwise x data data -> a b; Exp e b", 0x4001E,
       "[x]. error: current layer bottom or"},
      {kData + "Split x -> a b; Exp e b inplace", 0x4001E,
       "Layer[x] has 2 top and the top[b] is inplace with layer[e]"},
      {"Input x | input_param { shape {} }; Exp e", 0x40004, "dim size of input shape is 0!"},
      {kData +
           "Exp a; Custom x -> t u | custom_param { shape {} shape { dim: 2 } }; Exp e t; Exp f u",
       0x40004, "dim size of input shape is 0!"},
  });
}

TEST(RefusalTest, MisplacedHostLayers) {
  // Puts a layer before x, so that x is not refused for being the first.
  const std::string start = kData + "Exp a;";
  // A result that nobody reads counts as reported, which is why a Custom layer at the end is
  // refused without any _report, and likewise its unread top u. In the last row Concat a has one
  // input and is removed, which makes the Custom layer number 0.
  ExpectRefused({
      {kData + "Exp x_cpu", 0x40022, "[x]. error:CPU process node cannot be first layer!"},
      {"Input x_cpu 1x2; Exp a", 0x40022, "[x]. error:CPU process node cannot be data layer!"},
      {start + "Custom x 1x2", 0x40022, "[x]. error:CUSTOM node cannot be report layer!"},
      {start + "Custom x -> t_report 1x2; Exp e t", 0x4001E, "CUSTOM node cannot be report layer!"},
      {start + "Custom x -> t u 1x2 1x2; Exp e", 0x40022, "CUSTOM top u cannot be report top!"},
      {start + "Custom x 1x2; Exp e_cpu", 0x4001E, "the next of custom can`t be cpu layer!"},
      {start + "Exp x_cpu; Upsample u", 0x4001E, "the next of cpu layer can`t be UPSAMPLE!"},
      {kData + "Concat a; Custom x 1x2; Exp e", 0x4001E, "layer 0 is splited."},
  });
}

// What a recurrent output may go through: layers that do not depend on its layout by time step.
TEST_F(AssemblyTest, RecurrentOutputPassesLayersThatKeepItsSteps) {
  // Four time steps of one sequence with 8 values. Each layer below has a counterpart in
  // ForbiddenSequences that differs in the axis or the flag: Concat passes on axis 2 but not on
  // its default, and MVN passes only if it does not work across channels.
  const std::string lstm = "Input d 4x1x8; LSTM l num_output: 8;";
  for (const std::string& layers :
       {lstm + "Concat x l l axis: 2", lstm + "MVN x | mvn_param { across_channels: false }",
        lstm + "Exp e; Flatten x axis: 2", lstm + "Reshape x 0x1x8"})
    Import(layers, {.description_only = true});
}

// The other side of the limits on the axes and the tops of shape layers.
TEST_F(AssemblyTest, ShapeLayersTakeEveryAxisUpToTheLast) {
  // Slice points 1, 2 and 3 cut the 4 channels into four tops of one channel, the most there can
  // be. A negative Reshape axis counts from one past the last, so of four axes -4 means 1 and -5
  // means 0, and the new shape replaces everything from there on. An axis of 4 or -6 is refused in
  // ShapesThatDoNotFit.
  for (const char* layers :
       {"Slice x -> a b c d slice_point: [1, 2, 3]", "Slice x -> a b axis: 3",
        "Reshape x 8 axis: 3", "Reshape x 4x8x8 axis: -4", "Reshape x 1x4x8x8 axis: -5"})
    Import(kData + layers, {.description_only = true});
}

TEST(RefusalTest, ForbiddenSequences) {
  // The same start as in the test of what a recurrent output may pass, so only the layer behind it
  // decides.
  const std::string lstm = "Input d 4x1x8; LSTM l num_output: 8;";
  // A recurrent layer takes its data from an Input, and that Input may not feed another kind of
  // layer. In "Exp e d" the message therefore names d, the shared input, and with the hidden state
  // it names h. The Exp between LSTM and Softmax shows that the rule looks past layers that keep
  // the steps. Of the two rows with x_hp, one fails because Softmax has no such form, the other
  // because the compile mode does not allow the mark.
  ExpectRefused({
      {kData + "InnerProduct f num_output: 4; LRN x", 0x40022,
       "[x]. error:INNERPRODUCT cannot be followed by this layer!"},
      {kData + "Exp a; Proposal p; Exp x", 0x40022, "[x]. error:PROPOSAL cannot be followed"},
      {"Input d 1x1x2x2; MatMul m d d dim_1: 2 dim_2: 2 dim_3: 2; Exp x", 0x40022,
       "[x]. error:MATMUL cannot be followed"},
      {"Input d 4x1x8; Exp x; RNN r num_output: 8", 0x40022,
       "[x]. error:LSTM/RNN/MATMUL cannot following this layer!"},
      {lstm + "Exp e d", 0x40022, "[d]. error:LSTM/RNN/MATMUL cannot following this layer!"},
      {"Input d 1x1x8; Input h 1x1x8; RNN r d h -> y hn num_output: 8 expose_hidden: true;"
       "Eltwise e hn h",
       0x40022, "[h]. error:LSTM/RNN/MATMUL cannot following this layer!"},
      {lstm + "Exp e; Softmax x", 0x40022, "[x]. error:LSTM/RNN cannot be followed by this layer!"},
      {lstm + "Flatten x", 0x40022, "followed by Flatten layer if FlattenAxis = 1"},
      {lstm + "Concat x l l", 0x40022, "[x]. error:LSTM/RNN cannot be followed by this layer!"},
      {lstm + "Reshape x 1x8 axis: 1", 0x40022, "followed by Reshape layer if ReshapeAxis = 1"},
      {lstm + "MVN x | mvn_param { across_channels: true }", 0x40022,
       "[x]. error:LSTM/RNN cannot be followed by this layer!"},
      {lstm + "InnerProduct x num_output: 2", 0x40008, "inner product axis is not 2"},
      {kData + "Softmax x_hp",
       0x40028,
       "layer [x_hp], this layer is not support",
       {.compile_mode = 2}},
      {kData + "LRN x_hp", 0x40028, "only supported when the COMPILE_MODE"},
  });
}

TEST(RefusalTest, BadWindows) {
  // These three are left open, without a semicolon, so that each row can add its own window.
  const std::string conv = kData + "Convolution x num_output: 4 ";
  const std::string deconv = kData + "Deconvolution x num_output: 4 ";
  const std::string pool = kData + "Pooling x pool: MAX ";
  // The extent of a dilated kernel is (128 - 1) * 3 + 1 = 382. A kernel 10 wide on 8 columns gives
  // 8 - 10 + 1 = -1. With stride 30 and pad 10 the output has (8 + 20 - 1) / 30 + 1 = 1 row; its
  // window covers 1 row, less 10 of padding, which leaves an input height of -9. The deconvolution
  // gives (8 - 1) * 1 + 1 - 2 * 4 = 0. The global pooling has a kernel as high as its input, 256,
  // which is too large.
  ExpectRefused({
      {conv + "kernel_size: 128 dilation: 3", 0x40005, "kernel_extent_width(382) of conv layer"},
      {conv + "kernel_size: 3 stride_h: 0", 0x40005, "stride(1,0) of conv is 0"},
      {conv + "kernel_h: 3 kernel_w: 10", 0x40005, "output_w(-1) of conv is LE 0"},
      {conv + "kernel_size: 3 stride: 256", 0x40005, "stride size of conv is out of range!"},
      {conv + "kernel_size: 3 pad_h: 2147483647", 0x40005, "error: pad up is out of range error!"},
      {conv + "kernel_size: 1 stride: 30 pad: 10", 0x40030, "input height(-9) or width(-9)"},
      {conv + "kernel_size: 1 = [1, 2, 3]",
       0x40005,
       "weight size[3] should be equal to input_C[4] * kernel_H[1] *kernel_W[1] * output_C[4] / "
       "group[1] = 16.",
       {}},
      {conv + "kernel_size: 1 group: 4 = [1, 2, 3]", 2, "Alloc failure:_size <= 0.", {}},
      {kData + "Convolution x num_output: 65537 kernel_size: 1 group: 65537", 0x40005,
       "group is out of range!"},
      {kData + "DepthwiseConv x num_output: 8 kernel_size: 3", 0x40004,
       "num_output(8) must equal to input channel(4)!"},
      {deconv + "kernel_size: 1 pad: 4", 0x40010, "deconv output height(0) or width(0)"},
      {deconv + "kernel_size: 3 stride: 0", 0x40005, "stride size of conv is out of range!"},
      {pool + "kernel_size: 2 stride_h: 0", 0x40006, "pooling output height(0) or width(7)"},
      {"Input d 1x1x256x2; Pooling x pool: AVE global_pooling: true", 0x40006,
       "kernel size of pooling is out of range!"},
      {kData + "Pooling x -> p p_mask pool: MAX kernel_size: 2; Exp e p_mask", 0x4001E,
       "should connect UPSAMPLE!"},
      {"Input d 1x4; SPP x pyramid_height: 2 pool: MAX", 0x4002B, "Input must have 4 axes"},
  });
}

TEST(RefusalTest, ShapesThatDoNotFit) {
  // The inputs differ in width only, 8 against 4, so they can be neither added nor joined by
  // channel.
  const std::string two = kData + "Input b 1x4x8x4;";
  // Left open so that each row can choose the tops and the output size. The state h holds 8
  // values, which must equal num_output.
  const std::string states = "Input d 4x1x8; Input h 1x1x8; RNN x d h ";
  // Axis 0 is refused however it is written: Softmax axis -4 of four axes is 0 as well. A Scale
  // from axis 2 over 3 axes would end at 5, past the 4 there are. A PReLU needs 1 or 4 slopes for
  // 4 channels, not 2. In Reshape a 0 copies the dimension of the input, so 0x0x7 is 1 * 4 * 7 =
  // 28 values against 256. Three equal slices fail since 4 % 3 = 1, and a slice point must be
  // greater than the one before and less than 4.
  ExpectRefused({
      {"Input d 1x1x40000x40000; Upsample x", 0x40031, "data size is GT INT_MAX!"},
      {two + "Eltwise x data b", 0x4000B, "[x]. error: All inputs must have the same shape!"},
      {two + "Concat x data b", 0x40009, "same shape, except at concat_axis!"},
      {kData + "Concat x data data concat_dim: 0", 0x40009, "axis [0] out of range!"},
      {kData + "Softmax x axis: -4", 0x40015, "axis [-4] out of range!"},
      {kData + "Scale x axis: 2 num_axes: 3", 0x4001C, "scale axis is out of range!"},
      {kData + "Bias x axis: -9", 0x40016, "bias axis is out of range!"},
      {kData + "PReLU x = [1, 2]", 0x40020, "[x]. error: param size error!", {}},
      {kData + "Convolution x group: 2" + kSame + "PReLU p inplace = [1, 2]",
       0x40020,
       "[p]. error: param size error!",
       {}},
      {kData + "CReLU x", 0x4002E, "scale and bias param of CReLU layer must config"},
      {kData + "PassThrough x num_output: 15 block_height: 2 block_width: 2", 0x4002A, "illegal!"},
      {kData + "Flatten x axis: 3 end_axis: 2", 0x40018, "flatten start axis is greater"},
      {kData + "Reduction x axis: 1", 0x4001D, "axis [1] out of range!"},
      {kData + "Reshape x 2x128", 0x4000C, "reshape only support C/H/W, not N!"},
      {kData + "Reshape x 0x5x-1", 0x4000C, "new shape contains a 0"},
      {kData + "Reshape x 0x0x7", 0x4000C,
       "input data shape(256) is not equal to output data shape(28)"},
      {kData + "Reshape x 0x-16x-16", 0x40031, "shape val is LT 0!"},
      {kData + "Slice x -> a b c", 0x4001A, "result is not 0."},
      {kData + "Slice x -> a b c slice_point: [2, 2]", 0x4001A, "slice_point[1] should be greater"},
      {kData + "Slice x -> a b slice_point: 4", 0x4001A, "slice_point[0]:4 should be less than"},
      {kData + "Slice x -> a b c d e slice_point: [1, 2, 3, 4]", 0x4001A,
       "top size should be LE bottomSliceAxis."},
      {kData + "Slice x -> a b axis: 4", 0x4001A, "slice axis out of range."},
      {kData + "Reshape x 8 axis: 4", 0x4000C, "input start axis [4] out of range!"},
      {kData + "Reshape x 8 axis: -6", 0x4000C, "input start axis [-6] out of range!"},
      {kData + "Extract x slice_point_begin: 1 slice_point_end: 5", 0x4001A,
       "slice_point[1]:5 should be <= bottomSliceAxis:4"},
      {"Input a 1x1x8x2; Input b 1x1x5x2; MatMul x a b dim_1: 8 dim_2: 2 dim_3: 8", 0x40027,
       "dim size of matmul layer is error!"},
      {states + "-> y s num_output: 4 expose_hidden: true", 0x40024, "RNN input  h0 bottom height"},
      {states + "num_output: 8 expose_hidden: true", 0x4000E, "outputNames.size(1) != (2))!"},
      {states + "num_output: 8", 0x40024, "LSTM multi input size error!"},
      {"Input d 4x1x8; LSTM x num_output: 8 expose_hidden: true", 0x40024,
       "LSTM bottom size error,only 3 or 4 when ExposeHidden=true!"},
  });
}

}  // namespace
}  // namespace tarlen
