/*
 * Imports one small network for each table row and compares the outcome with what the row states.
 * Accepted rows give the type, first output shape and further properties of the node named x, and
 * are run for each combination of weight form and source. Refused rows give the status code and
 * message with which the import must fail. The remaining tests look closely at single networks:
 * the two ways to declare an input, the markers in layer names, and the chain of nodes made from a
 * wide Eltwise.
 */
#include <gmock/gmock.h>

#include "support/graph_invariants.h"
#include "support/network.h"
#include "support/workspace.h"

namespace tarlen {
namespace {

using enum OpType;
using testing::ElementsAre;
using testing::IsEmpty;

// Puts a convolution with output 1x4x8x8 before the layer under test. A layer that names no bottom
// reads the output of the layer before it, so the rows can be as short as "Softmax x".
const std::string kStem = "Input data 1x3x8x8; Convolution conv num_output: 4 kernel_size: 1;";

// One import that must succeed, with the facts to check on the resulting node.
struct Accepted {
  // Where the interesting layer leaves no single node to look at, such as CReLU or Custom, it gets
  // another name and a Softmax named x behind it shows the shape it passed on. CReLU doubles the 4
  // channels, so that x sees 8.
  std::string layers;  // the one under test is named x
  // The type the node ends up with, which need not match the layer's name: RReLU becomes kReLUAF
  // and DetectionOutput becomes kProposal.
  OpType type;
  // Shape of the first output blob. Kernel 3 with dilation 2 spans 5 columns, so width 8 shrinks
  // to 4. Pooling with kernel 3 and stride 2 rounds 5 / 2 up to 3 steps and gives size 4, or with
  // FLOOR down to 2 steps and size 3. SPP of height 2 has 1 + 4 cells for each of 4 channels, so
  // 20. In the Reshape row 0 copies the leading 1, 4294967298 is 2^32 + 2 and counts as 2, and -1
  // takes the remaining 256 / 4 = 64.
  std::vector<int32_t> shape;
  // Accepts any node unless the row brings its own check. The integer slopes checked there are the
  // slope times 4096, cut toward zero: -0.1 gives -409.6 and so -409, and 0.25 gives 1024.
  // BatchNorm multiplies by the single-precision reciprocal of its third blob, hence the expected
  // 3.0 * (1.0F / 3.0F), which is not exactly 1. A third blob of 0 turns the values into 0 and not
  // into a division by zero.
  bool (*holds)(const OpNode&) = [](const OpNode&) { return true; };
};

// Wraps an expression about the node x in a lambda without captures, as only such a lambda
// converts to the plain function pointer in Accepted. The variable argument list keeps an
// expression with commas in one piece.
#define HOLDS(...) [](const OpNode& x) -> bool { return __VA_ARGS__; }

// Gives the region layers their second bottom. Its 300 regions become the first dimension of their
// output, while the channels of ROIPooling come from conv: 300x4x2x3.
const std::string kRois = "Proposal rois; ";
// The output shape of conv in kStem, expected from layers that change values but not dimensions.
// It has to follow any change to kStem.
const std::vector<int32_t> kSame = {1, 4, 8, 8};

// clang-format off
const Accepted kAccepted[] = {
  {"Convolution x num_output: 2 kernel_size: [3, 5] pad: [1, 2] pad_w: 7 stride_h: 2",
   kConvolution, {1, 2, 4, 8}, HOLDS(x.m_weight_count == 72 && x.m_bias_count == 2)},
  {"Convolution x num_output: 2 kernel_h: 1 kernel_w: 3 dilation: [1, 2] bias_term: false",
   kConvolution, {1, 2, 8, 4}, HOLDS(!x.m_has_bias)},
  {"Convolution x num_output: 2 kernel_size: 3 dilation: [2, 2, 2]", kConvolution, {1, 2, 6, 6}},
  {"Deconvolution x num_output: 2 kernel_size: 2 stride: 2", kDeconvolution, {1, 2, 16, 16}},
  {"DepthwiseConv x num_output: 4 kernel_size: 3", kDepthwiseConv, {1, 4, 6, 6}},
  {"InnerProduct x num_output: 5 transpose: true", kInnerProduct, {1, 5}, HOLDS(x.m_fc.transpose)},
  {"Normalize x channel_shared: false sqrt_a: 2", kNormalize, kSame,
   HOLDS(x.m_norm.scale.size() == 4 && x.m_norm.sqrt_a == 2 && x.m_norm.across_spatial)},
  {"Parameter x 1x2 = [3, 4]", kParameter, {1, 2}, HOLDS(x.m_parameter.values[1] == 4)},
  {"Pooling x pool: MAX kernel_size: 3 stride: 2", kPoolingMax, {1, 4, 4, 4}},
  {"Pooling x pool: AVE kernel_size: 3 stride: 2 round_mode: FLOOR", kPoolingAve, {1, 4, 3, 3}},
  {"Pooling x pool: AVE global_pooling: true", kPoolingAve, {1, 4, 1, 1}},
  {"Pooling p -> p_mask p pool: MAX kernel_size: 2 stride: 2; Upsample x p p_mask", kUpsample, kSame},
  {"SPP x pyramid_height: 2 pool: AVE", kSPPPooling, {1, 20}, HOLDS(x.m_spp.pool_type == kPoolingAve)},
  {kRois + "ROIPooling x conv rois pooled_h: 2 pooled_w: 3", kROIPooling, {300, 4, 2, 3},
   HOLDS(x.m_roi.spatial_scale == 1 && x.m_roi.coordinate_file == "rois0.txt")},
  {kRois + "PSROIPooling x conv rois spatial_scale: 0.5 output_dim: 1 group_size: 2", kPSROI,
   {300, 1, 2, 2}, HOLDS(x.m_roi.spatial_scale == 0.5 && x.m_roi.max_roi_frame_cnt == 300)},
  {"LRN x local_size: 7 k: 2", kLRN, kSame, HOLDS(x.m_lrn.local_size == 7 && x.m_lrn.k == 2)},
  {"MVN x across_channels: true", kMVN, kSame, HOLDS(x.m_mvn.eps == 1.0 / 4096)},
  {"Softmax x", kSoftmax, kSame},
  {"Exp x base: 1 shift: 3", kExp, kSame, HOLDS(x.m_exp.base == 1 && x.m_exp.shift == 3)},
  {"Log x scale: 2", kLog, kSame, HOLDS(x.m_log.base == -1 && x.m_log.scale == 2)},
  {"Power x power: 2 shift: 3", kPower, kSame, HOLDS(x.m_power.power == 2 && x.m_power.shift == 3)},
  {"Threshold x threshold: 2", kThreshold, kSame, HOLDS(x.m_threshold.threshold == 2)},
  {"Reduction x operation: MEAN axis: 2", kReduction, {1, 4},
   HOLDS(x.m_reduction.operation == ReductionOperation::kMean)},
  {"Eltwise x conv conv operation: MAX", kEltwise, kSame,
   HOLDS(x.m_eltwise.operation == EltwiseOperation::kMax)},
  {"Eltwise x conv conv -> x unread", kEltwise, kSame, HOLDS(x.m_output_blobs.size() == 1)},
  {"ReLU x negative_slope: -0.1", kReLUAF, kSame, HOLDS(x.m_relu.prelu_c == -409)},
  {"RReLU x", kReLUAF, kSame},
  {"PReLU x = [0.25, 0.5, 1, 2]", kPReLUAF, kSame,
   HOLDS(x.m_relu.prelu_c == 1024 && x.m_relu.prelu_c_values[3] == 8192)},
  {"Sigmoid x", kSigmoidAF, kSame},
  {"TanH x", kTanHAF, kSame},
  {"AbsVal x", kAbsAF, kSame},
  {"ELU x alpha: 2", kELU, kSame, HOLDS(x.m_elu.alpha == 2)},
  {"BNLL x", kBNLL, kSame},
  {"BatchNorm x = [3, 0, 0, 0] [6, 6, 6, 6] [3]", kBN, kSame,
   HOLDS(x.m_bn.mean_data[0] == 3.0 * (1.0F / 3.0F) && x.m_bn.eps == 1e-05)},
  {"BatchNorm x = [3, 0, 0, 0] [6, 6, 6, 6] [0]", kBN, kSame, HOLDS(x.m_bn.var_data[0] == 0)},
  {"Scale x bias_term: true", kScale, kSame, HOLDS(x.m_scale.bias_data.size() == 4)},
  {"Bias x", kBias, kSame, HOLDS(x.m_scale.bias_data.size() == 4 && x.m_bias.blob->Count() == 4)},
  {"CReLU c bias_term: true; Softmax x", kSoftmax, {1, 8, 8, 8}},
  {"Concat x conv conv concat_dim: 2", kConcat, {1, 4, 16, 8}},
  {"Reshape x 0x-1x4294967298x2", kReshape, {1, 64, 2, 2}},
  {"Flatten x", kFlatten, {1, 256}},
  {"Split x -> a b", kSplit, kSame},
  {"Slice x -> a b slice_point: 1", kSlice, {1, 1, 8, 8}},
  {"Extract e slice_point_begin: 1 slice_point_end: 3; Softmax x", kSoftmax, {1, 2, 8, 8}},
  {"Permute x", kPermute, {1, 8, 8, 4}},
  {"PassThrough x num_output: 16 block_height: 2 block_width: 2", kPassthrough, {1, 16, 4, 4}},
  {"Dropout d inplace; DecBBox b; Softmax x conv", kSoftmax, kSame},
  {"DetectionOutput x conv", kProposal, kSame, HOLDS(x.m_cpu_flag && x.m_split_flag)},
  {"Custom c 8x2x3x3; Softmax x", kSoftmax, {1, 2, 3, 3}},
  {"Input s z -> s unused 1x2; Softmax x", kSoftmax, {1, 2}},
  {"Input s 3x1x5; LSTM x num_output: 6", kLSTM, {3, 1, 6},
   HOLDS(x.m_recurrent.blob_data.size() == 3 && x.m_recurrent.blob_data[0].size() == 120)},
  {"Input s 3x1x5; Input fixed 1x1x5; RNN x s fixed num_output: 6", kRNN, {3, 1, 6},
   HOLDS(x.m_recurrent.static_input && x.m_recurrent.blob_data.size() == 6)},
  {"Input a 1x1x2x3; Input b 1x1x4x3; MatMul x a b dim_1: 2 dim_2: 3 dim_3: 4", kMatMul, {1, 1, 2, 4}},
};
// clang-format on

TEST(LayerWalk, ImportsEveryLayerTypeFromBothFormsOfWeightsAndFromFiles) {
  // The expected node is the same in all four passes, so neither the form of the weights nor
  // reading them from files may influence the result.
  for (const auto& [old_form, from_files] :
       {std::pair{false, false}, {true, false}, {false, true}, {true, true}}) {
    for (const Accepted& row : kAccepted) {
      SCOPED_TRACE(row.layers + (old_form ? ", old form" : "") +
                   (from_files ? ", from files" : ""));
      // Created anew for each row and pass, so that nothing written by one import is left for the
      // next.
      const Workspace workspace;
      // These rows declare inputs of their own and would clash with the meaning of kStem, for
      // example by leaving its convolution as an extra reader. "InnerProduct" does not start with
      // "Input" and so still gets the stem.
      const bool has_inputs = row.layers.starts_with("Input");
      const ImportedNetwork net(
          (has_inputs ? "" : kStem) + row.layers,
          {.image_count = 3, .old_form_weights = old_form, .from_files = from_files});
      EXPECT_EQ(net.status, kOk);
      // Carries on with the next row, because a failed import has no node x to look at.
      if (net.status != kOk) continue;
      const OpNode& node = net.Node("x");
      EXPECT_EQ(node.GetOpType(), row.type);
      EXPECT_EQ(node.m_output_blobs[0].Shape(), row.shape);
      EXPECT_TRUE(row.holds(node));
      EXPECT_THAT(GraphViolations(net.Nodes(), net.Inputs()), IsEmpty());
    }
  }
}

// One import that must fail. Most rows break a single rule, so that the message can only come from
// the check they are meant for.
struct Refused {
  std::string layers;
  // The code names the kind of layer or step that refused, so it is shared by many rows; the
  // message tells the checks apart.
  int32_t code;
  // A piece of the reported text, kept character for character. Some rows sit right at a limit:
  // 1x65536x65536 has 2^32 elements, more than INT_MAX, a pad of 3 is already too large for kernel
  // 3, and three PReLU slopes do not fit 4 channels.
  std::string message;
};

// Shared by the rows for layers that may have one output only. The Eltwise row needs its "Softmax
// s b": an output that nobody reads is dropped, as the accepted row "-> x unread" shows, and only
// a second output in use is an error.
const std::string kOneTop = "[x]. error: current layer bottom or top name is more than 1!";

// clang-format off
const Refused kRefused[] = {
  {"Relu x", 0x4001E, "Not support layer[x] type[Relu]"},
  {"layer { type: 'ReLU' }", 0x40021, "no layer name"},
  {"layer { name: 'x' type: 'ReLU' top: 'x' }", 0x40022, "[x]. error: no bottom"},
  {"layer { name: 'x' type: 'ReLU' bottom: 'conv' }", 0x40023, "[x]. error: no top"},
  {"Softmax x_cpu; Softmax x -> y", 0x4001E, "already exist with name x!"},
  {"Softmax data -> y", 0x4001E, "already exist with name data!"},
  {"Softmax x_report -> y", 0x40004, "'_report' in layer name"},
  {"Softmax x -> y_high", 0x40004, "'_high/_hp/_cpu' in top name"},
  {"Eltwise x_hp conv conv", 0x40028, "COMPILE_MODE"},

  {"input: 'old' input_dim: [1, 3, 8, 8]", 0x40004, "shape size[0] is not equal to input name size[1]"},
  {"input: 'old' input_shape {}", 0x40004, "dim size of input shape is 0"},
  {"Input x", 0x40004, "has no input param"},
  {"Input x 1x2 1x2", 0x40004, "shape size of input layer is not 1"},
  {"Input x 1x-3x8x8", 0x40031, "shape val is LT 0"},
  {"Input x 1x65536x65536", 0x40031, "GT INT_MAX"},

  {"Convolution x", 0x40005, "no convolution param"},
  {"Convolution x kernel_size: 1", 0x40005, "num output of convolution"},
  {"Convolution x num_output: 2 kernel_h: 1", 0x40005, "kernel size of convolution"},
  {"Convolution x num_output: 2 kernel_size: 0", 0x40005, "kernel size of convolution"},
  {"Convolution x num_output: 2 kernel_size: 1 dilation: [1, 0]", 0x40005, "dilation is 0"},
  {"Convolution x num_output: 2 kernel_size: 1 axis: 2", 0x40005, "axis is not 1"},
  {"Convolution x num_output: 3 kernel_size: 1 group: 2", 0x40005, "multiples of group"},
  {"Convolution x num_output: 2 kernel_size: 1 group: 0", 0x40005, "multiples of group"},
  {"Convolution x num_output: 2 kernel_size: 1 group: 4294967295", 0x40005, "multiples of group"},
  {"DepthwiseConv x num_output: 4 kernel_size: 1 dilation: 2", 0x40005, "dilation is not supported"},
  {"DepthwiseConv x num_output: 4 kernel_size: 1 group: 1", 0x40005, "group is not supported"},
  {"InnerProduct x", 0x40008, "parameter of inner product"},
  {"InnerProduct x axis: 1", 0x40008, "no num output"},
  {"Pooling x -> a b c", 0x4001E, "num of pooling layer bottom or top"},
  {"Pooling x kernel_size: 2", 0x40006, "pool type of pooling layer"},
  {"Pooling x pool: STOCHASTIC", 0x40006, "unknown pooling type"},
  {"Pooling x pool: MAX kernel_h: 2", 0x40006, "kernel size of pooling"},
  {"Pooling x pool: MAX kernel_h: 0 kernel_w: 3", 0x40006, "cannot be zero"},
  {"Pooling x pool: MAX kernel_size: 3 pad_w: 3", 0x40006, "pad is GE kernel size"},
  {"Pooling x pool: MAX global_pooling: true stride: 2", 0x40006, "only pad = 0 and stride = 1"},
  {"ROIPooling x pooled_h: 2", 0x4000D, "has not pooled_h or pooled_w"},
  {"SPP x pyramid_height: 7 pool: MAX", 0x4002B, "GE 7"},
  {"SPP x pyramid_height: 2 pool: STOCHASTIC", 0x4002B, "unknown spp pooling type"},
  {"Upsample x conv conv", 0x4001E, "bottom[0][conv] should be different"},

  {"Log x base: 1", 0x40012, "base must not equal to 1"},
  {"LRN x local_size: 4", 0x4000A, "local size"},
  {"LRN x norm_region: WITHIN_CHANNEL", 0x4000A, "WITHIN_CHANNEL"},
  {"MVN x", 0x4002C, "MVN layer is not config"},
  {"MatMul x", 0x4001E, "num of MatMul layer"},
  {"MatMul x conv conv dim_1: 1 dim_3: 1", 0x40027, "greater than 0"},
  {"LSTM x expose_hidden: true", 0x40024, "has no num_output"},
  {"Parameter x", 0x4002D, "not config in parameter layer"},
  {"Reduction x", 0x4001D, "no reduction parameter"},
  {"Eltwise x", 0x4000B, "bottomor"},
  {"Eltwise x conv conv operation: PROD coeff: [1, 1]", 0x4000B, "only takes coefficients"},
  {"Eltwise x conv conv coeff: 1", 0x4000B, "coeff's num"},
  {"ReLU x none", 0x4001E, "[x]. error:active bottom is not find"},
  {"PReLU x none", 0x4001E, "[x] error:prelu bottom is not find"},
  {"Scale x conv none", 0x4001E, "scale bottom is not find"},
  {"Bias x conv conv conv", 0x4001E, "bias bottom size error"},
  {"BatchNorm x use_global_stats: false", 0x4001B, "should use global stats"},

  {"Concat x axis: 1 concat_dim: 1", 0x40009, "not both"},
  {"Slice x axis: 1 slice_dim: 1", 0x4001A, "not both"},
  {"Extract x slice_point_begin: 0 slice_point_end: 0", 0x4001A, "must be > 0"},
  {"Extract x slice_point_begin: 2 slice_point_end: 2", 0x4001A, "must be smaller"},
  {"Extract x -> a b slice_point_begin: 0 slice_point_end: 2", 0x4001A, "only support 1 top"},
  {"Dropout x", 0x4001E, "Dropout layer bottom or top"},
  {"Permute x order: [0, 2, 1]", 0x40029, "(0,2,3,1) order!"},
  {"Permute x order: [0, 1, 2, 3]", 0x40029, "(0,3,1,2) order!"},
  {"Custom x 1x2 1x2", 0x4002F, "shape num must equal"},

  {"Scale x -> a b", 0x4001E, kOneTop},
  {"Bias x -> a b", 0x4001E, kOneTop},
  {"Normalize x -> a b", 0x4001E, kOneTop},
  {"Permute x -> a b", 0x4001E, kOneTop},
  {"ROIPooling x -> a b", 0x4001E, kOneTop},
  {"Concat x conv conv -> a b", 0x4001E, kOneTop},
  {"Eltwise x conv conv -> a b; Softmax s b", 0x4001E, kOneTop},

  {"InnerProduct x num_output: 1 = []", 2, "_size <= 0"},
  {"BatchNorm x = [1] [1]", 0x40020, "mean or variance or scale factor not exist"},
  {"BatchNorm x = [1] [1] []", 0x40020, "blob is empty in batch norm"},
  {"BatchNorm x = [1] [1, 1] [1]", 0x4001B, "layer(x) blob data size error"},
  {"Scale x bias_term: true = [1, 1, 1, 1]", 0x40020, "no scale bias params"},
  {"Scale x bias_term: true = [1, 1, 1, 1] [1]", 0x40020, "size is not same"},
  {"Scale x | blobs { shape { dim: 4 } data: 1 }", 0x40020, "size[4] not match param size[1]"},
  {"Bias x | blobs { shape {} data: [1, 2, 3] }", 0x40020, "size[1] not match param size[3]"},
  {"Bias x = [1] [1]", 0x40020, "blob size is more than 1"},
  {"PReLU x = [1] [1]", 0x40020, "prelu blob size(2)"},
  {"PReLU x = []", 2, "_size <= 0"},
  {"PReLU x inplace = [1, 1, 1]", 0x40020, "[x]. error: param size error"},
  {"Normalize x = []", 0x40020, "blob is empty error"},
  {"LSTM x num_output: 1 = [1] [1]", 0x40020, "recurrent layer blob size"},
  {"Parameter x 1x1 = [1] [1]", 0x40020, "Parameter layer blob size"},
};
// clang-format on

TEST(LayerWalk, RefusesFaultyLayers) {
  // Every row starts from a new Workspace, so a message left by an earlier row cannot satisfy a
  // later one.
  for (const Refused& row : kRefused) {
    SCOPED_TRACE(row.layers);
    const Workspace workspace;
    // The stem comes first even for the rows about inputs, so the faulty part is met in a network
    // that is otherwise valid.
    ExpectRefused(workspace, Status{row.code}, row.message,
                  [&] { return ImportedNetwork(kStem + row.layers).status; });
  }
}

// An Input layer and the older input fields at the top of the description must lead to equal
// nodes, so both texts go through the same checks.
TEST(LayerWalk, BothFormsOfInputGiveTheSameNode) {
  const Workspace workspace;
  for (const std::string input :
       {"Input data 1x3x8x6", "input: 'data' input_shape { dim: [1, 3, 8, 6] }"}) {
    // The two Softmax layers give each input a reader. The three settings differ from one another,
    // so a value that lands in the wrong field is noticed.
    const ImportedNetwork net(
        input + "; Input flat 1x3; Softmax a data; Softmax b flat",
        {.internal_stride = 32, .batch_value = 256, .rgb_order = RgbOrder::kBgr});
    ASSERT_EQ(net.status, kOk);
    const OpNode& data = net.Node("data");
    EXPECT_TRUE(data.IsOneOf(kPreprocess) && data.m_input_op);
    EXPECT_THAT(data.m_output_blobs[0].Shape(), ElementsAre(1, 3, 8, 6));
    EXPECT_EQ(data.m_bond_type, BondType::kBond1);
    EXPECT_EQ(data.m_align_bytes, 32);
    EXPECT_EQ(data.m_batch_mode, 256);
    EXPECT_EQ(data.m_preprocess.rgb_order, RgbOrder::kBgr);

    const OpNode& flat = net.Node("flat");
    // Inputs are counted from 0 in the order of the description, so the second one has 1.
    EXPECT_EQ(flat.m_input_order, 1);
    EXPECT_EQ(flat.m_bond_type, BondType::kBond0);
    // The colour order asked for applies to the 1x3x8x6 input but not to this one of shape 1x3,
    // which also gets another bond type.
    EXPECT_EQ(flat.m_preprocess.rgb_order, RgbOrder::kNotConfigured);
  }
}

// The endings _hp, _cpu and _report steer the import of a layer and are then cut off, so nodes and
// outputs are found under the short names. That is why the Eltwise can refer to host_cpu as host.
TEST(LayerWalk, MarkersAreAppliedAndRemoved) {
  const Workspace workspace;
  // The mixed mode is needed for _hp; the refused row "Eltwise x_hp conv conv" shows the error
  // without it.
  const ImportedNetwork net(kStem + R"(
      Convolution fine_hp -> fine_report num_output: 2 kernel_size: 1
      Convolution host_cpu num_output: 2 kernel_size: 1
      Eltwise sum_hp host host
      DetectionOutput boxes)",
                            {.compile_mode = kCompileModeMixed});
  ASSERT_EQ(net.status, kOk);
  // Has no marker and so keeps 8 bits, while the two _hp layers around the CPU layer get 16.
  EXPECT_EQ(net.Node("conv").m_calc_type, CalcType::k8Bit);
  EXPECT_EQ(net.Node("fine").m_calc_type, CalcType::k16Bit);
  EXPECT_EQ(net.Node("sum").m_calc_type, CalcType::k16Bit);
  EXPECT_THAT(net.Node("fine").m_output_names, ElementsAre("fine"));
  EXPECT_EQ(net.Node("fine").m_report_flag, ReportFlag::kToHost);
  // The weights must still reach the node although its name was shortened.
  EXPECT_EQ(net.Node("fine").m_weight_data[0], net.network.blobs.at("fine")[0][0]);
  EXPECT_FALSE(net.Node("fine").m_cpu_flag);
  // Both nodes calculate in 16 bits, but the CPU layer between them must keep them from sharing
  // one net.
  EXPECT_NE(net.Node("sum").m_net_id, net.Node("fine").m_net_id);
}

// Four inputs do not fit one node, so the Eltwise becomes three nodes with two inputs each, and
// the last keeps the name e and the output out. The test evaluates the chain by hand and does not
// depend on how the inputs are paired.
TEST(LayerWalk, EltwiseChainGivesTheWeightedSum) {
  const Workspace workspace;
  const ImportedNetwork net(kStem +
                            "Split s -> a b c d; Eltwise e a b c d -> out coeff: [2, 3, 4, 5]");
  ASSERT_EQ(net.NodeNames(), "conv s e_0 e_1 e");
  // Powers of ten give each coefficient a digit of its own: 2 * 1 + 3 * 10 + 4 * 100 + 5 * 1000 =
  // 5432. A swapped or lost coefficient shows up as a wrong digit.
  std::map<std::string, double> values = {{"a", 1}, {"b", 10}, {"c", 100}, {"d", 1000}};
  // Skips conv and s, whose outputs are preset above. A new output starts at 0 and collects both
  // products, and at() throws if a node reads a name that has no value yet, so the nodes must be
  // in order.
  for (const OpNode* node : std::span(net.Nodes()).subspan(2))
    for (const int i : {0, 1})
      values[node->m_output_names[0]] +=
          node->m_eltwise.coeffs[i] * values.at(node->m_input_names[i]);
  EXPECT_EQ(values["out"], 5432);
}

}  // namespace
}  // namespace tarlen
