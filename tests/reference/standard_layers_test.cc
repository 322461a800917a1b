#include <bit>
#include <cstring>
#include <functional>

#include "outside_engine.h"
#include "random_values.h"
#include "reference/forwards.h"

namespace tarlen {
namespace {

struct RandomLayer : TestLayer {
  explicit RandomLayer(const Blob& shape = Blob(2, 6, 9, 11))
      : TestLayer(shape, RandomValues(shape.Count(), 1)) {}
};

struct Geometry {
  int kernel_h, kernel_w, pad_h, pad_w, stride_h, stride_w, dilation_h, dilation_w, group;
};

// Gives the node and the outside layer one kernel, pad and stride.
void SetWindow(const Geometry& g, OpNode& node, OutsideLayer& outside) {
  const auto set = [&](const char* name, int32_t& member, int value) {
    outside.params[name] = member = value;
  };
  set("kernel_h", node.m_kernel_h, g.kernel_h);
  set("kernel_w", node.m_kernel_w, g.kernel_w);
  set("pad_h", node.m_pad_h, g.pad_h);
  set("pad_w", node.m_pad_w, g.pad_w);
  set("stride_h", node.m_stride_h, g.stride_h);
  set("stride_w", node.m_stride_w, g.stride_w);
}

class ConvolutionFamily : public ::testing::TestWithParam<Geometry> {
 protected:
  // The weights have the dimensions rows, columns, kernel_h and kernel_w.
  void Check(ForwardFunction forward, const char* type, int outputs, int group, int rows,
             int columns) {
    const Geometry& g = GetParam();
    const Tensor weights = RandomTensor({rows, columns, g.kernel_h, g.kernel_w}, 2);
    const Tensor bias = RandomTensor({outputs}, 3);
    RandomLayer layer;
    layer.SetWeights(weights.values, bias.values);
    OutsideLayer outside{type, {{"num_output", outputs}}, {weights, bias}};
    OpNode& node = layer.node;
    SetWindow(g, node, outside);
    outside.params["dilation_h"] = node.m_dilation_h = g.dilation_h;
    outside.params["dilation_w"] = node.m_dilation_w = g.dilation_w;
    outside.params["group"] = node.m_group = group;
    ExpectAgreement(layer, forward, outside);
  }
};

TEST_P(ConvolutionFamily, ConvolutionAgreesWithTheOutsideEngine) {
  Check(ConvolutionForward, "Convolution", 12, GetParam().group, 12, 6 / GetParam().group);
}

TEST_P(ConvolutionFamily, DeconvolutionAgreesWithTheOutsideEngine) {
  if (GetParam().dilation_h > 1) return;  // the engine's deconvolution ignores a dilation
  Check(DeconvolutionForward, "Deconvolution", 12, GetParam().group, 6, 12 / GetParam().group);
}

TEST_P(ConvolutionFamily, DepthwiseAgreesWithTheOutsideEngine) {
  Check(DepthwiseConvForward, "Convolution", 6, 6, 6, 1);
}

const Geometry kGeometries[] = {
    {1, 1, 0, 0, 1, 1, 1, 1, 1}, {1, 1, 0, 0, 2, 2, 1, 1, 2},  {3, 3, 1, 1, 1, 1, 1, 1, 1},
    {3, 3, 1, 1, 2, 2, 1, 1, 3}, {1, 7, 0, 3, 1, 1, 1, 1, 1},  {4, 2, 2, 0, 3, 2, 1, 1, 2},
    {3, 5, 2, 1, 1, 1, 3, 2, 1}, {9, 11, 0, 0, 1, 1, 1, 1, 1},
};

INSTANTIATE_TEST_SUITE_P(Geometries, ConvolutionFamily, ::testing::ValuesIn(kGeometries));

// Enough channels in each of two groups for the minimal filtering of tiles. The first pass chooses
// the form, which takes 16 values of the room for each 9 weights of a 3 x 3 window, or 36 for the
// large tiles of an output of at least 49 of them; a 5 x 5 window goes as four 3 x 3 ones over
// four times the channels, and takes its room from what the 3 x 3 windows leave. A layer that
// would take the large tiles takes the small ones where only those fit. The transformed weights
// are held for the second pass or made again, and either way the second pass takes the first
// one's road. Held ones are packed for their products, and give the bits of those made again.
TEST(StandardLayers, TiledConvolutionAgreesWithTheOutsideEngineOnEachPass) {
  struct Window {
    int kernel, pad, channels;  // the channels of each of two groups
    size_t kernels;             // of 3 x 3 that the tiles take for each one of the window
  };
  struct Case {
    Blob input;   // of no channels, which the window gives
    size_t room;  // in kernels of the small tiles' transform, or one value fewer
    bool short_of_one;
    size_t taken;  // of the room, the same
    ptrdiff_t outputs;
  };
  constexpr size_t kSmall = 16, kLarge = 36;
  const Case cases[] = {
      {Blob(2, 0, 9, 11), kSmall, false, kSmall, kSmallTiles.outputs},
      {Blob(2, 0, 9, 11), kSmall, true, 0, 0},
      {Blob(1, 0, 27, 30), kLarge, false, kLarge, kLargeTiles.outputs},
      {Blob(1, 0, 27, 30), kLarge, true, kSmall, kSmallTiles.outputs},
      {Blob(1, 0, 27, 30), kSmall, true, 0, 0},
  };
  for (const auto& [kernel, pad, channels, kernels] : {Window{3, 1, 32, 1}, Window{5, 2, 8, 4}}) {
    const Tensor weights = RandomTensor({12, channels, kernel, kernel}, 2);
    const Tensor bias = RandomTensor({12}, 3);
    const size_t pairs = size_t{12} * channels * kernels;
    const bool stacked = kernel == 5;
    std::vector<std::vector<double>> held_outputs;
    for (const bool hold : {true, false}) {
      size_t case_number = 0;
      for (const auto& [shape, room_kernels, short_of_one, taken_kernels, outputs] : cases) {
        const Blob input(shape.Num(), 2 * channels, shape.Height(), shape.Width());
        const size_t room = pairs * room_kernels - (short_of_one ? 1 : 0);
        const size_t taken = pairs * taken_kernels;
        SCOPED_TRACE(testing::Message()
                     << kernel << " x " << kernel << ", " << input.Count() << " values, room "
                     << room << (hold ? ", held" : ", made again"));
        std::vector<double> values = RandomValues(input.Count(), 1);
        for (double& value : values) value *= 1.000000123456789;  // so that the roads round apart
        TestLayer layer(input, values);
        layer.SetWeights(weights.values, bias.values);
        // The room of the other kind of window is not touched.
        constexpr size_t kOther = 1'000'000;
        layer.context.m_tile_weight_room = stacked ? kOther : room;
        layer.context.m_stacked_tile_room = stacked ? room : kOther;
        layer.context.m_hold_tile_weights = hold;
        OutsideLayer outside{"Convolution", {{"num_output", 12}}, {weights, bias}};
        SetWindow({kernel, kernel, pad, pad, 1, 1, 1, 1, 2}, layer.node, outside);
        outside.params["group"] = layer.node.m_group = 2;
        layer.SetOutput(Blob(input.Num(), 12, input.Height(), input.Width()));
        ASSERT_EQ(layer.Run(ConvolutionForward), kOk);  // the first pass chooses the road
        const std::vector<double> first(layer.node.m_output_data[0].begin(),
                                        layer.node.m_output_data[0].end());
        ASSERT_EQ(layer.context.m_tile_weights.size(), taken ? 1u : 0u);
        if (taken) {
          const ForwardContext::TiledWeights& tiled = layer.context.m_tile_weights.begin()->second;
          EXPECT_EQ(tiled.form.outputs, outputs);
          EXPECT_EQ(tiled.weights.values.size(), hold ? taken : 0);
        }
        EXPECT_EQ(stacked ? layer.context.m_stacked_tile_room : layer.context.m_tile_weight_room,
                  room - taken);
        EXPECT_EQ(stacked ? layer.context.m_tile_weight_room : layer.context.m_stacked_tile_room,
                  kOther);
        ExpectAgreement(layer, ConvolutionForward, outside);
        ASSERT_EQ(layer.Run(ConvolutionForward), kOk);
        EXPECT_THAT(layer.node.m_output_data[0], testing::ElementsAreArray(first));
        if (hold) {
          held_outputs.push_back(first);
        } else {
          EXPECT_EQ(std::memcmp(first.data(), held_outputs[case_number].data(),
                                first.size() * sizeof(double)),
                    0);
        }
        ++case_number;
      }
    }
  }
}

// A calibration of several passes packs the weights of a convolution by the column matrix on its
// first pass and lets the plain ones go; every pass gives the bits of the plain weights: a 1 x 1
// window over bands of 288 columns and a last one of a single column, which its product takes by
// the plain matrix, a 3 x 3 window of stride 2 in two groups, and in two groups that leave the
// last output channel out, past whose weights nothing is packed, and 7 x 3 rows of weights, which
// do not pack and stay plain.
TEST(StandardLayers, PackedWeightsGiveThePlainBitsOnEachPass) {
  struct Case {
    Geometry window;
    Blob input;
    int outputs;
    bool packs;
  };
  const Case cases[] = {
      {{1, 1, 0, 0, 1, 1, 1, 1, 1}, Blob(1, 16, 17, 17), 24, true},
      {{3, 3, 1, 1, 2, 2, 1, 1, 2}, Blob(2, 16, 21, 20), 8, true},
      {{3, 1, 1, 0, 1, 1, 1, 1, 1}, Blob(1, 1, 9, 9), 7, false},
      {{3, 3, 1, 1, 2, 2, 1, 1, 2}, Blob(1, 8, 11, 11), 9, true},
  };
  for (const auto& [g, input, outputs, packs] : cases) {
    SCOPED_TRACE(testing::Message()
                 << g.kernel_h << " x " << g.kernel_w << " over " << input.Count() << " values");
    const Tensor weights =
        RandomTensor({outputs, input.Channels() / g.group, g.kernel_h, g.kernel_w}, 2);
    std::vector<double> values = RandomValues(input.Count(), 1);
    for (double& value : values) value *= 1.000000123456789;  // so that the sums round
    const auto passes = [&](bool pack) {
      TestLayer layer(input, values);
      layer.SetWeights(weights.values, RandomTensor({outputs}, 3).values);
      OutsideLayer outside{"Convolution", {{"num_output", outputs}}, {}};
      SetWindow(g, layer.node, outside);
      layer.node.m_group = g.group;
      layer.context.m_pack_weights = pack;
      const int height = (input.Height() + 2 * g.pad_h - g.kernel_h) / g.stride_h + 1;
      const int width = (input.Width() + 2 * g.pad_w - g.kernel_w) / g.stride_w + 1;
      layer.SetOutput(Blob(input.Num(), outputs, height, width));
      std::vector<std::vector<uint64_t>> bits;
      for (int pass = 0; pass < 2; ++pass) {
        bits.emplace_back();
        for (const double value : layer.Output(ConvolutionForward))
          bits.back().push_back(std::bit_cast<uint64_t>(value));
      }
      EXPECT_EQ(layer.node.m_weight_data.empty(), pack && packs);
      return bits;
    };
    const auto plain = passes(false);
    EXPECT_EQ(passes(true), plain);
    EXPECT_EQ(plain[1], plain[0]);
  }
}

// A convolution whose weights are missing is refused on every road: by the small or the large
// tiles, held or made again, by stacked tiles, and by the column matrix with packed weights or
// plain ones.
TEST(StandardLayers, ConvolutionWithoutWeightsIsRefusedOnEveryRoad) {
  struct Case {
    int kernel, channels;
    Blob input;  // of no channels, which the case gives
    bool hold, pack;
  };
  const Case cases[] = {
      {3, 32, Blob(1, 0, 9, 11), true, false}, {3, 32, Blob(1, 0, 27, 30), false, false},
      {5, 8, Blob(1, 0, 9, 11), true, false},  {1, 8, Blob(1, 0, 9, 11), false, true},
      {1, 8, Blob(1, 0, 9, 11), false, false},
  };
  for (const auto& [kernel, channels, shape, hold, pack] : cases) {
    SCOPED_TRACE(testing::Message() << kernel << " x " << kernel << (hold ? ", held" : "")
                                    << (pack ? ", packed" : ""));
    const Blob input(shape.Num(), channels, shape.Height(), shape.Width());
    TestLayer layer(input, RandomValues(input.Count(), 1));
    layer.SetWeights(RandomTensor({8, channels, kernel, kernel}, 2).values);
    OutsideLayer outside{"Convolution", {{"num_output", 8}}, {}};
    const int pad = kernel / 2;
    SetWindow({kernel, kernel, pad, pad, 1, 1, 1, 1, 1}, layer.node, outside);
    layer.SetOutput(Blob(input.Num(), 8, input.Height(), input.Width()));
    layer.context.m_tile_weight_room = layer.context.m_stacked_tile_room = 1'000'000;
    layer.context.m_hold_tile_weights = hold;
    layer.context.m_pack_weights = pack;
    layer.node.m_weight_data.clear();
    EXPECT_EQ(layer.Run(ConvolutionForward), Status{0x8F001});
  }
}

// The 3 x 3 windows take the room in their order, the small tiles where the large ones no longer
// fit, and other windows and layers none of it.
TEST(StandardLayers, ThreeByThreeWindowsTakeTheRoomInTheirOrder) {
  const auto convolution = [](OpType type, int channels, int size, int kernel) {
    OpNode node("conv", type);
    node.m_input_channel = channels;
    node.m_input_height = node.m_input_width = size;
    node.m_kernel_h = node.m_kernel_w = kernel;
    node.m_pad_h = node.m_pad_w = kernel / 2;
    node.m_group = 2;
    node.m_weight_count = 12 * channels / 2 * kernel * kernel;
    return node;
  };
  OpNode large = convolution(OpType::kConvolution, 64, 28, 3);  // 49 large tiles
  OpNode five = convolution(OpType::kConvolution, 8, 28, 5);    // stacked tiles that would fit
  OpNode few = convolution(OpType::kConvolution, 16, 28, 3);    // too few channels for tiles
  OpNode depthwise = convolution(OpType::kDepthwiseConv, 64, 28, 3);
  OpNode small = convolution(OpType::kConvolution, 64, 12, 3);  // 36 small tiles
  const std::vector<OpNode*> nodes = {&large, &five, &few, &depthwise, &small};
  constexpr size_t kSmall = size_t{12} * 32 * 16, kLarge = size_t{12} * 32 * 36;
  const struct {
    size_t room, taken;
  } cases[] = {
      {kLarge + kSmall, kLarge + kSmall},
      {kLarge + kSmall - 1, kLarge},
      {kLarge - 1, 2 * kSmall},
      {kSmall, kSmall},
      {kSmall - 1, 0},
  };
  for (const auto& [room, taken] : cases)
    EXPECT_EQ(ThreeByThreeTileRoom(nodes, room), taken) << "room " << room;
}

// The 3 x 3 layers keep three quarters of a double for each weight of the network, 5 x 5 ones
// among them; the stacked layers take what they leave, and an eighth of a double a weight more.
TEST(StandardLayers, StackedWindowsTakeWhatTheThreeByThreeLeaveAndAnEighthMore) {
  const auto convolution = [](int channels, int kernel) {
    OpNode node("conv", OpType::kConvolution);
    node.m_input_channel = channels;
    node.m_input_height = node.m_input_width = 28;  // 49 large tiles
    node.m_kernel_h = node.m_kernel_w = kernel;
    node.m_pad_h = node.m_pad_w = kernel / 2;
    node.m_group = 2;
    node.m_weight_count = 12 * channels / 2 * kernel * kernel;
    return node;
  };
  OpNode three = convolution(64, 3);  // 6144 values by the small tiles, 13824 by the large
  OpNode five = convolution(8, 5);    // 1200 weights
  OpNode product("product", OpType::kInnerProduct);
  const std::vector<OpNode*> nodes = {&three, &five, &product};
  const struct {
    int32_t product_weights;
    size_t room, stacked;
  } cases[] = {
      {13776, 13824, 2304},  // 18432 weights: the large tiles take all of the room
      {13775, 13821, 9980},  // 18431: the small ones, 7677 left; 2303 more
      {3536, 6144, 1024},    // 8192: the small tiles take all of it
      {3535, 6141, 7164},    // 8191: no tiles; 1023 more
  };
  for (const auto& [product_weights, room, stacked] : cases) {
    product.m_weight_count = product_weights;
    const TileRooms rooms = TileRoomsOf(nodes);
    EXPECT_EQ(rooms.three_by_three, room) << product_weights;
    EXPECT_EQ(rooms.stacked, stacked) << product_weights;
  }
}

TEST(StandardLayers, AgreeWithTheOutsideEngine) {
  const Tensor weights = RandomTensor({5, 6 * 9 * 11}, 2), bias = RandomTensor({1, 5}, 3);
  const Tensor a = RandomTensor({6}, 4), b = RandomTensor({6}, 5), plane = RandomTensor({9, 11}, 6);
  const Tensor variance{{6}, {0.25, 0.5, 1, 2, 3, 0}};
  const auto defaults = [](RandomLayer&) {};
  const struct {
    ForwardFunction forward;
    OutsideLayer outside;
    std::function<void(RandomLayer&)> configure;
  } cases[] = {
      {AbsForward, {"AbsVal"}, defaults},
      {TanhForward, {"TanH"}, defaults},
      {SigmoidForward, {"Sigmoid"}, defaults},
      {BnllForward, {"BNLL"}, defaults},
      {EluForward, {"ELU"}, defaults},
      {ReluForward,
       {"ReLU", {{"negative_slope", 0.1}}},
       [](auto& l) { l.node.m_relu.negative_slope = 0.1; }},
      {PreluForward, {"PReLU", {}, {a}}, [&](auto& l) { l.node.m_relu.prelu_slopes = a.values; }},
      {ExpForward, {"Exp", {{"shift", 0.5}}}, [](auto& l) { l.node.m_exp.shift = 0.5; }},
      {ExpForward,
       {"Exp", {{"base", 3.0}, {"scale", -2.0}, {"shift", 0.5}}},
       [](auto& l) {
         l.node.m_exp = {3, -2, 0.5};
       }},
      {PowerForward,
       {"Power", {{"power", 1.5}, {"scale", -2.0}, {"shift", 3.0}}},
       [](auto& l) {
         l.node.m_power = {1.5, -2, 3};
       }},
      {SoftmaxForward, {"Softmax"}, defaults},
      {SoftmaxForward, {"Softmax", {{"axis", 2}}}, [](auto& l) { l.node.m_softmax.axis = 2; }},
      {SoftmaxForward, {"Softmax", {{"axis", 3}}}, [](auto& l) { l.node.m_softmax.axis = -1; }},
      {LrnForward, {"LRN", {{"alpha", 1.0}}}, defaults},
      {LrnForward,
       {"LRN", {{"local_size", 7}, {"alpha", 0.5}, {"beta", 0.6}, {"bias", 2.0}}},
       [](auto& l) {
         l.node.m_lrn = {7, 0.5, 0.6, 2};
       }},
      {InnerProductForward,
       {"InnerProduct", {{"num_output", 5}}, {weights, bias}},
       [&](auto& l) { l.SetWeights(weights.values, bias.values); }},
      {BatchNormForward,
       {"BatchNorm", {{"eps", 0.01}}, {a, variance}},
       [&](auto& l) {
         l.node.m_bn = {0.01, a.values, variance.values};
       }},
      {ScaleForward,
       {"Scale", {{"bias_term", 1}}, {a, b}},
       [&](auto& l) { l.node.m_scale = {1, 1, true, a.values, b.values, Blob(a.shape)}; }},
      {ScaleForward,
       {"Scale", {{"axis", 2}}, {plane}},
       [&](auto& l) { l.node.m_scale = {2, -1, false, plane.values, {}, Blob(plane.shape)}; }},
      {BiasForward,
       {"Scale", {{"bias_term", 1}}, {b}},
       [&](auto& l) {
         l.node.m_scale.bias_data = b.values;
         l.node.m_bias.blob = Blob(b.shape);
       }},
  };
  for (const auto& [forward, outside, configure] : cases) {
    RandomLayer layer;
    configure(layer);
    ExpectAgreement(layer, forward, outside);
  }
}

TEST(StandardLayers, MergedActivationsAgreeWithTheOutsideEngine) {
  const Tensor slopes = RandomTensor({6}, 2);
  const std::pair<ActivationType, OutsideLayer> cases[] = {
      {ActivationType::kReLU, {"ReLU", {{"negative_slope", 0.25}}}},
      {ActivationType::kPReLU, {"PReLU", {}, {slopes}}},
      {ActivationType::kAbs, {"AbsVal"}},
      {ActivationType::kSigmoid, {"Sigmoid"}},
      {ActivationType::kTanH, {"TanH"}},
  };
  for (const auto& [activation, outside] : cases) {
    RandomLayer layer;
    layer.node.m_af_type = activation;
    layer.node.m_relu = {.negative_slope = 0.25, .prelu_slopes = slopes.values};
    ExpectAgreement(layer, PowerForward, outside);  // the default Power is the identity
  }
}

}  // namespace
}  // namespace tarlen

namespace tarlen {
namespace {

class Pooling : public ::testing::TestWithParam<Geometry> {
 protected:
  void Check(ForwardFunction forward, const char* pool) {
    RandomLayer layer;
    OutsideLayer outside{"Pooling", {{"pool", pool}}};
    SetWindow(GetParam(), layer.node, outside);
    ExpectAgreement(layer, forward, outside);
  }
};

TEST_P(Pooling, MaxAgreesWithTheOutsideEngine) { Check(MaxPoolingForward, "MAX"); }

TEST_P(Pooling, AverageAgreesWithTheOutsideEngine) { Check(AveragePoolingForward, "AVE"); }

// Kernel, pad and stride. Under ceil rounding the last window of most of these hangs over the map
// or its pad.
const Geometry kWindows[] = {
    {2, 2, 0, 0, 2, 2}, {3, 3, 0, 0, 2, 2}, {3, 3, 1, 1, 2, 2},  {3, 3, 1, 1, 1, 1},
    {3, 2, 1, 0, 3, 2}, {5, 4, 2, 1, 3, 3}, {9, 11, 0, 0, 1, 1},
};

INSTANTIATE_TEST_SUITE_P(Windows, Pooling, ::testing::ValuesIn(kWindows));

TEST(StandardLayers, SeveralInputsOrOutputsAgreeWithTheOutsideEngine) {
  const Blob fewer_channels(2, 3, 9, 11), shorter(2, 6, 4, 11);
  const struct {
    ForwardFunction forward;
    OutsideLayer outside;
    Blob second;  // of the second input; none when empty
    std::function<void(RandomLayer&)> configure;
  } cases[] = {
      {EltwiseForward, {"Eltwise", {{"operation", "sum"}}}, Blob(2, 6, 9, 11), [](auto&) {}},
      {EltwiseForward,
       {"Eltwise", {{"operation", "sum"}, {"coeff", std::vector<double>{0.5, -2}}}},
       Blob(2, 6, 9, 11),
       [](auto& l) {
         l.node.m_eltwise.coeffs = {0.5, -2};
       }},
      {EltwiseForward,
       {"Eltwise", {{"operation", "prod"}}},
       Blob(2, 6, 9, 11),
       [](auto& l) { l.node.m_eltwise.operation = EltwiseOperation::kProd; }},
      {EltwiseForward,
       {"Eltwise", {{"operation", "max"}}},
       Blob(2, 6, 9, 11),
       [](auto& l) { l.node.m_eltwise.operation = EltwiseOperation::kMax; }},
      {ConcatForward, {"Concat", {{"axis", 1}}}, fewer_channels, [](auto&) {}},
      {ConcatForward,
       {"Concat", {{"axis", 2}}},
       shorter,
       [](auto& l) { l.node.m_concat.axis_index = 2; }},
      {SliceForward,
       {"Slice", {{"axis", 1}, {"slice_point", std::vector<int>{2, 5}}}},
       {},
       [](auto& l) {
         l.node.m_slice.points = {2, 5};
       }},
      {SliceForward,
       {"Slice", {{"axis", -1}, {"slice_point", std::vector<int>{4}}}},
       {},
       [](auto& l) { l.node.m_slice.axis = -1; }},
      {FlattenForward, {"Flatten", {{"axis", 1}}}, {}, [](auto&) {}},
      {PermuteForward,
       {"Permute", {{"order", std::vector<int>{0, 2, 3, 1}}}},
       {},
       [](auto& l) {
         l.node.m_permute.order = {0, 2, 3, 1};
       }},
      {PermuteForward,
       {"Permute", {{"order", std::vector<int>{0, 3, 1, 2}}}},
       {},
       [](auto& l) {
         l.node.m_permute.order = {0, 3, 1, 2};
       }},
  };
  for (const auto& [forward, outside, second, configure] : cases) {
    RandomLayer layer;
    if (second.HasShape()) layer.AddInput(second, RandomValues(second.Count(), 7));
    configure(layer);
    ExpectAgreement(layer, forward, outside);
  }
}

TEST(StandardLayers, NormalisationsAgreeWithTheOutsideEngine) {
  const Tensor scales = RandomTensor({6}, 2), one = RandomTensor({1}, 3);
  const struct {
    ForwardFunction forward;
    OutsideLayer outside;
    std::function<void(RandomLayer&)> configure;
  } cases[] = {
      {NormalizeForward,
       {"Normalize", {{"across_spatial", 1}, {"channel_shared", 1}}, {one}},
       [&](auto& l) { l.node.m_norm.scale = one.values; }},
      {NormalizeForward,
       {"Normalize", {{"across_spatial", 0}, {"channel_shared", 0}}, {scales}},
       [&](auto& l) {
         l.node.m_norm = {false, false, 1.0, scales.values};
       }},
      // The engine adds eps to the variance, not to the deviation: only a small one agrees.
      {MvnForward, {"MVN", {{"eps", 1e-9}}}, [](auto& l) { l.node.m_mvn.eps = 1e-9; }},
      {MvnForward,
       {"MVN", {{"eps", 1e-9}, {"across_channels", 1}}},
       [](auto& l) {
         l.node.m_mvn = {true, true, 1e-9};
       }},
      {MvnForward,
       {"MVN", {{"normalize_variance", 0}}},
       [](auto& l) { l.node.m_mvn.normalize_variance = false; }},
  };
  for (const auto& [forward, outside, configure] : cases) {
    RandomLayer layer;
    configure(layer);
    ExpectAgreement(layer, forward, outside);
  }
}

}  // namespace
}  // namespace tarlen
