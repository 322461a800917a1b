/*
 * Checks the shapes, pads and recorded operands that importing a net gives to its nodes. Most
 * tests write a one-layer net as text, import it and look at node x, whose tops may be several.
 * The expected numbers follow from the layer's parameters and the input written beside them, so a
 * changed shape rule shows up as a changed row or sum here.
 */
#include "netbuild/assembly_fixture.h"
#include "netbuild/data_shape.h"

namespace tarlen {
namespace {

using testing::DoubleEq;
using testing::Each;
using testing::ElementsAre;

class ShapesTest : public AssemblyTest {
 protected:
  // Shapes come in the order of the node's tops, so a layer such as Slice is compared top by top.
  std::vector<Dims> TopShapes(std::string_view name) const {
    std::vector<Dims> shapes;
    for (const Blob& blob : Node(name).m_output_blobs) shapes.push_back(blob.Shape());
    return shapes;
  }
};

// The batch of an input counts as 1, as the first row shows with 10. Pooling rounds up unless told
// otherwise: 112 rows with kernel 3 and stride 2 give ceil(109 / 2) + 1 = 56, and FLOOR gives 55.
// A window that would start outside the input is dropped: 4 columns with kernel 1 and stride 2
// would give 3, but the third would start at column 4, so 2 remain.
TEST_F(ShapesTest, EachKindOfLayerGivesItsShape) {
  // Some rows need arithmetic. SPP of height 3 has 1 + 4 + 16 = 21 cells, times 256 channels is
  // 5376. In Reshape a 0 copies an axis and -1 takes what is left; a negative axis counts from one
  // past the last, so -3 of four axes starts at axis 2 and 3x4 becomes 3x2x2. Layers behind a
  // Proposal take 300 as their first axis.
  const struct {
    const char* text;
    std::vector<Dims> tops;
  } cases[] = {
      {"Input d 10x3x7x9; Exp x", {{1, 3, 7, 9}}},
      {"Input d 1x3x7x9; Convolution x num_output: 2 kernel_size: 3 dilation: 2", {{1, 2, 3, 5}}},
      {"Input d 1x3x16x8; Deconvolution x num_output: 2 kernel_size: 4 stride: 2 pad: 1",
       {{1, 2, 32, 16}}},
      {"Input d 1x3x8x8; DepthwiseConv x num_output: 3 kernel_size: 3", {{1, 3, 6, 6}}},
      {"Input d 1x3x112x4; Pooling x pool: MAX kernel_h: 3 kernel_w: 1 stride: 2", {{1, 3, 56, 2}}},
      {"Input d 1x3x112x8; Pooling x pool: AVE kernel_size: 3 stride: 2 round_mode: FLOOR",
       {{1, 3, 55, 3}}},
      {"Input d 1x3x13x7; Pooling x pool: AVE global_pooling: true", {{1, 3, 1, 1}}},
      // The far pads grow until one window covers the input.
      {"Input d 1x3x8x8; Pooling x pool: MAX kernel_size: 9 stride: 2", {{1, 3, 1, 1}}},
      {"Input d 1x3x8x8; Pooling x -> p_mask p pool: MAX kernel_size: 2 stride: 2;"
       "Upsample u p p_mask",
       {{1, 3, 4, 4}, {1, 3, 4, 4}}},
      {"Input d 1x256x13x13; SPP x pyramid_height: 3 pool: MAX", {{1, 5376}}},
      {"Input d 1x3x4x4; InnerProduct x num_output: 10", {{1, 10}}},
      {"Input d 1x16x7x9; Upsample x", {{1, 16, 14, 18}}},
      {"Input d 1x3x4x5; Permute x", {{1, 4, 5, 3}}},
      {"Input d 1x3x4x5; Permute x order: [0, 3, 1, 2]", {{1, 5, 3, 4}}},
      {"Input d 1x4x6x8; PassThrough x num_output: 24 block_height: 3 block_width: 2",
       {{1, 24, 2, 4}}},
      {"Input d 1x16x4x4; Flatten x", {{1, 256}}},
      {"Input d 1x2x3x4; Flatten x axis: -3 end_axis: 2", {{1, 6, 4}}},
      {"Input d 1x16x8x8; Reduction x axis: -1", {{1, 16, 8}}},
      {"Input d 1x2x3x4; Reshape x 0x-1", {{1, 24}}},
      {"Input d 1x2x3x4; Reshape x 3x2 axis: 1 num_axes: 2", {{1, 3, 2, 4}}},
      {"Input d 1x2x3x4; Reshape x 0x2x-1 axis: -3", {{1, 2, 3, 2, 2}}},
      {"Input d 1x6x2x2; Slice x -> a b c slice_point: [1, 4]",
       {{1, 1, 2, 2}, {1, 3, 2, 2}, {1, 2, 2, 2}}},
      {"Input d 1x6x4x2; Slice x -> a b slice_dim: 2", {{1, 6, 2, 2}, {1, 6, 2, 2}}},
      {"Input d 1x6x2x2; Extract x slice_point_begin: 2 slice_point_end: 6; Exp e",
       {{1, 2, 2, 2}, {1, 4, 2, 2}}},
      {"Input d 1x6; Split x -> a b", {{1, 6}, {1, 6}}},
      {"Input a 1x2x3x4; Input b 1x2x5x4; Concat x a b axis: -2", {{1, 2, 8, 4}}},
      {"Input a 1x1x4x16; Input b 1x1x8x16; MatMul x a b dim_1: 8 dim_2: 16 dim_3: 4",
       {{1, 1, 8, 4}}},
      {"Input d 20x2x16; RNN x num_output: 8", {{20, 2, 8}}},
      {"Input d 1x8x9x9; Exp e; Proposal r -> r s; ROIPooling x e r pooled_h: 3 pooled_w: 2",
       {{300, 8, 3, 2}}},
      {"Input d 1x8x9x9; Exp e; Proposal r;"
       "PSROIPooling x e r spatial_scale: 1 output_dim: 2 group_size: 3",
       {{300, 2, 3, 3}}},
  };
  for (const auto& [text, tops] : cases) {
    Import(text);
    EXPECT_EQ(TopShapes("x"), tops) << text;
  }
}

// The far pads are derived from the output size, so they may be negative when the last rows are
// not read. A convolution with kernel 2, stride 4 and no pad has 3 windows on 11 rows; they end
// after row 10, so m_pad_down must be -1 for the sum to reach 0.
TEST_F(ShapesTest, WindowsCoverThePaddedInputExactly) {
  for (const std::string layer : {"Convolution x num_output: 1", "Pooling x pool: MAX",
                                  "Pooling x pool: MAX round_mode: FLOOR"}) {
    // One counter runs through all combinations of kernel 2 to 5, stride 1 to 4 and pad 0 or 1.
    // Variant 12, for example, is kernel 2, stride 4, pad 0.
    for (int variant = 0; variant < 4 * 4 * 2; ++variant) {
      const int kernel = 2 + variant % 4;
      const int stride = 1 + variant / 4 % 4;
      const int pad = variant / 16;
      const std::string text =
          "Input d 1x1x11x14;" + layer + " kernel_size: " + std::to_string(kernel) +
          " stride: " + std::to_string(stride) + " pad: " + std::to_string(pad);
      Import(text, {.description_only = true});
      const OpNode& node = Node("x");
      const int spare_rows =
          pad + 11 + node.m_pad_down - (node.m_output_height - 1) * stride - kernel;
      const int spare_columns =
          pad + 14 + node.m_pad_right - (node.m_output_width - 1) * stride - kernel;
      EXPECT_EQ(spare_rows, 0) << text;
      EXPECT_EQ(spare_columns, 0) << text;
      EXPECT_EQ(node.m_pad_up, pad);
      EXPECT_EQ(node.m_pad_left, pad);
    }
  }
}

// The first top keeps all 5 steps, while the state tops have a first axis of 1. A reader of h must
// take that shape and not the shape of the sequence.
TEST_F(ShapesTest, ReadersOfARecurrentStateGetOneTimeStep) {
  Import(
      "Input d 5x2x16; Input h0 1x2x8; Input c0 1x2x8;"
      "LSTM x d h0 c0 -> y h c num_output: 8 expose_hidden: true; Exp e h",
      {.batch_value = 256, .image_count = 10});
  EXPECT_THAT(TopShapes("x"), ElementsAre(Dims{5, 2, 8}, Dims{1, 2, 8}, Dims{1, 2, 8}));
  EXPECT_THAT(TopShapes("e"), ElementsAre(Dims{1, 2, 8}));
  EXPECT_EQ(Node("x").m_recurrent.hidden_c, 8);
  EXPECT_TRUE(Node("d").m_recurrent_input && Node("d").IsBatchNode() && Node("x").IsBatchNode());
  EXPECT_FALSE(Node("h0").m_recurrent_input);
}

// The three lists are mean, variance and scale factor. The scale is 1 / sqrt(3 + eps) = 1 /
// sqrt(4) = 0.5 and the bias is -2 * 0.5 = -1, so eps must be added before the root.
TEST_F(ShapesTest, BatchNormOfAVectorBecomesAScale) {
  Import("Input d 1x2; BatchNorm x eps: 1 = [2, 2] [3, 3] [1]");
  const OpNode& node = Node("x");
  EXPECT_EQ(node.GetOpType(), OpType::kScale);
  EXPECT_THAT(node.m_scale.data, ElementsAre(0.5, 0.5));
  EXPECT_THAT(node.m_scale.bias_data, Each(DoubleEq(-1)));
  EXPECT_TRUE(node.m_scale.bias_term);
}

// The single axis of gain lines up with the 4 channels of data. Taking it for a batch would leave
// one channel, so the node must record num 1 and channel 4. The same holds for offset, with 4 * 8
// * 8 = 256 values.
TEST_F(ShapesTest, OperandWithoutBatchAxisIsRecordedChannelFirst) {
  Import(kData + "Input gain 4; Scale x data gain");
  EXPECT_EQ(Node("x").m_scale.data.size(), 4);
  EXPECT_EQ(Node("x").m_input_blobs[1].m_bond_type, BondType::kBond0);
  EXPECT_EQ(Node("gain").m_output_num, 1);
  EXPECT_EQ(Node("gain").m_output_channel, 4);

  Import(kData + "Input offset 4x8x8; Bias x data offset num_axes: 3");
  EXPECT_EQ(Node("x").m_scale.bias_data.size(), 256);
  EXPECT_EQ(Node("offset").m_input_channel, 4);
  EXPECT_EQ(Node("offset").m_input_width, 8);
}

// The limit applies to the joined width, 8192 + 8193 = 16385, since neither bottom passes it
// alone.
TEST_F(ShapesTest, ConcatIsGiantFromTheFirstColumnBeyond16384) {
  Import("Input d 1x1x1x8192; Input e 1x1x1x8193; Concat x d e axis: 3");
  EXPECT_TRUE(Node("x").m_concat.giant);
  EXPECT_EQ(Node("x").m_input_width, 16385);
}

// The limit itself is still allowed: 2 * 8192 = 16384 is not giant. One column more in d gives
// 16386, and the calc type then changes too.
TEST_F(ShapesTest, ConcatIsGiantBeyond16384) {
  for (const int width : {8192, 8193}) {
    Import("Input d 1x1x1x" + std::to_string(width) + "; Concat x d d axis: 3");
    EXPECT_EQ(Node("x").m_concat.giant, width == 8193);
    EXPECT_EQ(Node("x").m_calc_type, width == 8193 ? CalcType::kNone : CalcType::k8Bit);
    EXPECT_EQ(Node("x").m_input_width, 2 * width);
  }
}

}  // namespace
}  // namespace tarlen
