#include <time.h>

#include <algorithm>
#include <limits>

#include "pre_fixture.h"

namespace tarlen {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;

struct RewriteCase {
  std::string text;
  std::string order;  // after the passes before quantisation
};

// Each network sets off one rewrite. The names come from the layer that was rewritten.
const RewriteCase kRewrites[] = {
    // 3 x 3 on 1137 channels needs 72 lines of 16 weights for each of 9 taps, more than 639.
    {"Input d 1x1137x4x4; Convolution c num_output: 2 kernel_size: 3; ReLU r inplace",
     "c_newslice_0 c_slice_0 c_slice_1 c_add_0"},
    // Rows of 1024 under a kernel of 3 leave room for 160 channels.
    {"Input d 1x161x3x1024; Convolution c num_output: 2 kernel_size: 3",
     "c_newslice_0 c_slice_0 c_slice_1 c_add_0"},
    {"Input d 1x129x1x2048; Deconvolution c num_output: 1 kernel_size: 4 stride: 2",
     "c_newslice_0 c_slice_0 c_slice_1 c_add_0"},
    // A kernel of 2 at stride 2 reaches two rows, which leave room for 256 channels of 1024.
    {"Input d 1x257x2x1024; Deconvolution c num_output: 4 kernel_size: 2 stride: 2",
     "c_newslice_0 c_slice_0 c_slice_1 c_add_0"},
    {"Input d 1x161x3x1024; Pooling p pool: MAX kernel_size: 3 stride: 1; Exp e",
     "p_newslice_0 p_slice_0 p_slice_1 p_slice_2 p_concat e"},
    {"Input d 1x2x13x13; SPP s pyramid_height: 3 pool: MAX; Exp e",
     "pooling_s0 reshape_s0 pooling_s1 reshape_s1 pooling_s2 reshape_s2 concat_s0 e"},
    {"Input d 1x2x13x13; SPP s pyramid_height: 1 pool: AVE; Exp e", "pooling_s0 reshape_s0 e"},
    // A pyramid reads up to 255 columns.
    {"Input d 1x2x13x255; SPP s pyramid_height: 1 pool: AVE; Exp e", "pooling_s0 reshape_s0 e"},
    {"Input d 1x16385x1x1; Permute p order: 0 order: 2 order: 3 order: 1; Exp a; Log b p",
     "slice_pre_0 permute_pre_slice_pre_0_0 permute_pre_slice_pre_0_1 concat_pre_0 a b"},
    {"Input d 1x4x2x20000; Permute p order: 0 order: 2 order: 3 order: 1",
     "slice_pre_0 permute_pre_slice_pre_0_0 permute_pre_slice_pre_0_1 concat_pre_0"},
    // Up to 16384 a side stays whole, and it is cut into pieces of 16384.
    {"Input d 1x16384x1x1; Permute p order: 0 order: 2 order: 3 order: 1; Exp a; Log b p", "p a b"},
    {"Input d 1x4x2x16384; Permute p order: 0 order: 2 order: 3 order: 1", "p"},
    {"Input d 1x4x2x32768; Permute p order: 0 order: 2 order: 3 order: 1",
     "slice_pre_0 permute_pre_slice_pre_0_0 permute_pre_slice_pre_0_1 concat_pre_0"},
    {"Input d 1x4x8x8; Exp q; Exp a; Concat c q a", "q a c_bridge_0 c"},
    {"Input d 1x4x8x8; Exp q; Log b q; Exp e d; Concat c q e", "q b e c_bridge_next_0 c"},
    {"Input d 1x16x4x4; Softmax s; Exp e", "s s_permute_0 e"},
    {"Input d 1x2x4x4; Softmax s; Exp e", "s e"},
    {"Input d 1x4x4x4; Softmax s | softmax_param { axis: 2 }; Exp e", "s_permute_0 s e"},
    // What runs on the host is left as it is.
    {"Input d 1x161x3x1024; Exp e; Convolution c_cpu num_output: 2 kernel_size: 3", "e c"},
    {"Input d 1x2x13x13; Exp a; SPP s_cpu pyramid_height: 2 pool: MAX; Exp e", "a s e"},
    {"Input d 1x16385x1x1; Exp a; Permute p_cpu order: 0 order: 2 order: 3 order: 1; Exp e",
     "a p e"},
};

TEST_F(PreOptimizeTest, EveryRewriteKeepsTheGraphWhole) {
  for (const auto& [text, order] : kRewrites) {
    for (const int32_t batch : {1, 256}) {
      SCOPED_TRACE(text + ", batch " + std::to_string(batch));
      ASSERT_EQ(Import(text, {.batch_value = batch}), kOk) << m_workspace.Errors();
      ASSERT_EQ(RunNodeOptimize(), kOk) << m_workspace.Errors();
      EXPECT_THAT(BrokenLinks(m_net->Nodes()), IsEmpty());
      ASSERT_EQ(RunPreOptimize(), kOk) << m_workspace.Errors();
      EXPECT_EQ(Order(), order);
      EXPECT_THAT(BrokenLinks(Result()), IsEmpty());

      ASSERT_EQ(RunPostOptimize(batch), kOk) << m_workspace.Errors();
      for (const Segment& segment : m_post_optimize->GetSegments())
        EXPECT_THAT(BrokenLinks(segment.nodes, false), IsEmpty());
    }
  }
}

// A Softmax over 2 to 15 channels of a map runs lane by lane; any other Softmax over the channels
// of a map reads it channel-last, through a Permute behind it, and one over the height through a
// Permute before it.
TEST_F(PreOptimizeTest, SoftmaxReadsItsAxisInTheWayItsSizeAllows) {
  const struct {
    std::string shape;
    int axis;
    bool small_channel;
    std::string order;
  } cases[] = {
      {"1x10x7x7", 1, true, "s e"},
      {"1x15x7x7", 1, true, "s e"},
      {"1x16x7x7", 1, false, "s s_permute_0 e"},
      {"1x2x7x7", 1, true, "s e"},
      {"1x1x7x7", 1, false, "s s_permute_0 e"},
      {"1x10x1x1", 1, false, "s e"},
      {"1x10x1x7", 1, true, "s e"},
      {"1x10x7x1", 1, true, "s e"},
      {"1x10x7x7", 2, false, "s_permute_0 s e"},
  };
  for (const auto& [shape, axis, small_channel, order] : cases) {
    const std::string text = "Input d " + shape +
                             "; Softmax s | softmax_param { axis: " + std::to_string(axis) +
                             " }; Exp e";
    ASSERT_EQ(Run(text), kOk) << m_workspace.Errors();
    EXPECT_EQ(Order(), order) << text;
    EXPECT_EQ(Node("s").m_softmax.dim_trans, small_channel) << text;
    if (order.find("s_permute_0") == std::string::npos) continue;
    EXPECT_THAT(Node("s_permute_0").m_permute.order, ElementsAre(0, 3, 1, 2)) << text;
  }
}

TEST_F(PreOptimizeTest, SlicesCarryTheirShareOfTheConvolution) {
  ASSERT_EQ(Run("Input d 1x1137x4x4; Convolution c num_output: 2 kernel_size: 3; "
                "BatchNorm n inplace | batch_norm_param { eps: 0.5 }; ReLU r inplace"),
            kOk)
      << m_workspace.Errors();
  const OpNode& first = Node("c_slice_0");
  const OpNode& second = Node("c_slice_1");
  EXPECT_EQ(first.m_input_channel, 1);
  EXPECT_EQ(second.m_input_channel, 1136);
  EXPECT_EQ(first.m_weight_count, 2 * 9 * 1);
  EXPECT_EQ(second.m_weight_count, 2 * 9 * 1136);
  EXPECT_THAT(first.m_bn.eps, 0.5);
  EXPECT_THAT(second.m_bn.eps, 0.5);
  EXPECT_THAT(second.m_bias_data, ElementsAre(0.0, 0.0));
  EXPECT_THAT(second.m_bn.mean_data, ElementsAre(0.0, 0.0));
  EXPECT_EQ(first.m_af_type, ActivationType::kNone);

  const OpNode& sum = Node("c_add_0");
  EXPECT_EQ(sum.m_af_type, ActivationType::kReLU);
  EXPECT_EQ(sum.m_report_flag, ReportFlag::kToHost);
  EXPECT_EQ(sum.m_output_blobs[0].m_report_flag, ReportFlag::kToHost);
  EXPECT_THAT(sum.m_output_names, ElementsAre("c"));
  EXPECT_THAT(Node("c_newslice_0").m_slice.points, ElementsAre(1));
}

// The Slice stands where the layer stood: behind a layer of the host, in the layer's segment, and
// on the top that the layer read.
TEST_F(PreOptimizeTest, SliceReadsTheTopOfTheSlicedLayerInItsSegment) {
  ASSERT_EQ(Import("Input d 1x322x3x1024; Exp e; Slice s_cpu -> x y slice_point: 161;"
                   "Convolution c y num_output: 2 kernel_size: 3; Exp k x"),
            kOk)
      << m_workspace.Errors();
  const int32_t segment = m_net->Node("c").m_net_id;
  ASSERT_NE(segment, m_net->Node("s").m_net_id);
  ASSERT_EQ(RunNodeOptimize(), kOk) << m_workspace.Errors();
  ASSERT_EQ(RunPreOptimize(), kOk) << m_workspace.Errors();

  const OpNode& slice = Node("c_newslice_0");
  EXPECT_EQ(slice.m_net_id, segment);
  EXPECT_THAT(slice.m_input_names, ElementsAre("y"));
  EXPECT_EQ(slice.m_input_blobs[0].m_output_index, 1u);
  EXPECT_EQ(slice.m_input_channel, 161);
  EXPECT_EQ(Names(Node("s").m_output_blobs[1].m_consumer_nodes), "c_newslice_0");
}

// A pooling takes only a shared slope from the import, so the slopes per channel are set here.
TEST_F(PreOptimizeTest, PoolingSlicesKeepTheirChannelsActivation) {
  ASSERT_EQ(Import("Input d 1x161x3x1024; Pooling p pool: MAX kernel_size: 3 stride: 1"), kOk)
      << m_workspace.Errors();
  OpNode& pooling = m_net->Node("p");
  pooling.m_af_type = ActivationType::kPReLU;
  std::vector<double> slopes;
  slopes.reserve(161);
  for (int channel = 0; channel < 161; ++channel) slopes.push_back(channel / 256.0);
  pooling.m_relu.prelu_slopes = slopes;
  pooling.m_relu.prelu_c_values.assign(slopes.size(), 0);
  ASSERT_EQ(RunNodeOptimize(), kOk) << m_workspace.Errors();
  ASSERT_EQ(RunPreOptimize(), kOk) << m_workspace.Errors();

  const std::pair<const char*, size_t> parts[] = {
      {"p_slice_0", 0}, {"p_slice_1", 1}, {"p_slice_2", 81}};
  for (const auto& [name, first] : parts) {
    const OpNode& part = Node(name);
    EXPECT_EQ(part.m_af_type, ActivationType::kPReLU) << name;
    const size_t channels = part.m_input_channel;
    EXPECT_THAT(
        part.m_relu.prelu_slopes,
        testing::ElementsAreArray(slopes.begin() + first, slopes.begin() + first + channels))
        << name;
  }
  const OpNode& concat = Node("p_concat");
  EXPECT_EQ(concat.m_af_type, ActivationType::kNone);
  EXPECT_EQ(concat.m_report_flag, ReportFlag::kToHost);
  EXPECT_EQ(concat.m_output_blobs[0].m_report_flag, ReportFlag::kToHost);
  EXPECT_EQ(concat.m_data_bit_mode, DataBitMode::k32Bit);
  EXPECT_EQ(concat.m_output_channel, 161);
}

// With the trace on, the split of a pooling is traced as its channels, those of each slice and
// those of the first slice, which takes the remainder.
TEST_F(PreOptimizeTest, PoolingSplitIsTraced) {
  g_trace_flag = true;
  ASSERT_EQ(Run("Input d 1x161x3x1024; Pooling p pool: MAX kernel_size: 3 stride: 1"), kOk)
      << m_workspace.Errors();
  EXPECT_EQ(Node("p_slice_0").m_input_channel, 1);
  EXPECT_EQ(Node("p_slice_1").m_input_channel, 80);
  const std::string log = m_workspace.DebugLog();
  for (const char* line :
       {"] split number: 3\n", "] total channel\tchannel\tremainder\n", "] 161\t80\t1\n"})
    EXPECT_THAT(log, testing::HasSubstr(line));
}

// A decoding whose boxes do not fill its alignment unit, read by a concat of boxes, is widened to
// fill it, and the concat reads the wider input: its width becomes the sum of its inputs'.
TEST_F(PreOptimizeTest, ConcatOfBoxesReadsTheWidenedDecoding) {
  ImportSettings settings{.expand_detection = true};
  settings.detection.image_type = 0;
  settings.detection.image_size_set = true;
  settings.detection.image_width = 64;
  settings.detection.image_height = 32;
  ASSERT_EQ(Run("Input a 1x4x1x13; DecBBox d a | num_anchors: 1 decbbox_param { bias: 1 };"
                "Input b 1x4x1x16; DecBBox e b | num_anchors: 1 decbbox_param { bias: 1 };"
                "Concat c d e axis: 3",
                settings),
            kOk)
      << m_workspace.Errors();
  const OpNode& concat = Node("c");
  // Four-byte boxes in units of 16 bytes: 13 boxes become 16.
  EXPECT_EQ(Node("d").m_output_width, 16);
  EXPECT_EQ(concat.m_input_blobs[0].Width(), 16);
  EXPECT_EQ(concat.m_input_width, 32);
  EXPECT_EQ(concat.m_output_width, 32);
}

// Levels of 1, 2 and 4 bins on 13 rows: windows of 13, 7 and 4, the larger pad first.
TEST_F(PreOptimizeTest, SppLevelsCutThePaddedInputIntoBins) {
  ASSERT_EQ(Run("Input d 1x2x13x13; SPP s pyramid_height: 3 pool: MAX; ReLU r inplace"), kOk)
      << m_workspace.Errors();
  struct Level {
    const char* name;
    int32_t kernel, pad_before, pad_after;
  };
  for (const auto& [name, kernel, before, after] :
       {Level{"pooling_s0", 13, 0, 0}, Level{"pooling_s1", 7, 1, 0},
        Level{"pooling_s2", 4, 2, 1}}) {
    const OpNode& pool = Node(name);
    EXPECT_EQ(pool.GetOpType(), OpType::kPoolingMax);
    EXPECT_EQ(pool.m_kernel_h, kernel) << name;
    EXPECT_EQ(pool.m_stride_w, kernel) << name;
    EXPECT_EQ(pool.m_pad_left, before) << name;
    EXPECT_EQ(pool.m_pad_right, after) << name;
    EXPECT_EQ(pool.m_pad_w, before) << name;
    EXPECT_EQ(pool.m_pad_h, before) << name;
    EXPECT_EQ(pool.m_af_type, ActivationType::kReLU) << name;
  }
  const OpNode& concat = Node("concat_s0");
  EXPECT_EQ(concat.m_output_channel, 21 * 2);
  EXPECT_EQ(concat.m_bond_type, BondType::kBond0);
  EXPECT_EQ(concat.m_report_flag, ReportFlag::kToHost);
}

TEST_F(PreOptimizeTest, LargePermuteHandsAllItsReadersToTheConcat) {
  ASSERT_EQ(Import("Input d 1x16385x1x1; Permute p order: 0 order: 2 order: 3 order: 1; Exp a;"
                   "Log b p"),
            kOk)
      << m_workspace.Errors();
  const std::string readers = Names(m_net->Node("p").m_next_nodes);
  ASSERT_EQ(RunNodeOptimize(), kOk) << m_workspace.Errors();
  ASSERT_EQ(RunPreOptimize(), kOk) << m_workspace.Errors();
  EXPECT_THAT(Node("slice_pre_0").m_slice.points, ElementsAre(16384));
  EXPECT_THAT(Node("slice_pre_0").m_output_names, ElementsAre("slice_pre_00", "slice_pre_01"));
  const OpNode& concat = Node("concat_pre_0");
  EXPECT_EQ(concat.m_concat.axis_index, 3);
  EXPECT_TRUE(concat.m_concat.giant);
  EXPECT_EQ(concat.m_calc_type, CalcType::kNone);
  EXPECT_EQ(OutputExtent(concat), (Extent{1, 1, 16385}));
  EXPECT_EQ(Names(concat.m_next_nodes), readers);
  EXPECT_EQ(Names(concat.m_output_blobs[0].m_consumer_nodes), readers);
}

TEST_F(PreOptimizeTest, BridgesComputeInTheCompileModesPrecision) {
  for (const auto& [mode, bits] : {std::pair{kCompileMode8Bit, DataBitMode::k8Bit},
                                   std::pair{kCompileMode16Bit, DataBitMode::k16Bit}}) {
    ASSERT_EQ(Run("Input d 1x4x8x8; Exp q; Exp a; Concat c q a", {.compile_mode = mode}), kOk)
        << m_workspace.Errors();
    EXPECT_EQ(Node("c_bridge_0").m_data_bit_mode, bits);
    EXPECT_EQ(Names(Node("c").m_prev_nodes), "c_bridge_0 a");
  }
}

struct Refusal {
  std::string text;
  Status status;
  std::string message;
};

TEST_F(PreOptimizeTest, RefusesLayersTheBuffersCannotHold) {
  const Refusal refusals[] = {
      {"Input d 1x1x30x30; Convolution c num_output: 1 kernel_h: 25 kernel_w: 26", Status{0x61001},
       "Layer[c] weight para size is too large.\nKernelWidth = 26, KernelHeight = 25.\n"
       "KernelWidth * KernelHeight = 650 should less then 640.\n"},
      {"Input d 1x1x30x30; Exp a; Convolution c_cpu num_output: 1 kernel_h: 25 kernel_w: 26",
       Status{0x61001}, "KernelWidth * KernelHeight = 650 should less then 640.\n"},
      {"Input d 1x1x3x16384; Convolution c num_output: 1 kernel_size: 3", Status{0x61002},
       "Layer[c] data size is too large.\nInputWidth = 16384, StrideHeight = 1, KernelHeight = 3, "
       "DilationHeight = 1.\nKernelExtentHeight = DilationHeight * (KernelHeight - 1) + 1 = 3.\n"
       "floor(2048/KernelExtentHeight) = 682 should be greater than "
       "ceil(InputWidth/(16*StrideHeight)) * StrideHeight = 1024 "},
      // A deconvolution reads its rows at a stride of 1, and its figures add up with its own.
      {"Input d 1x1x8x11008; Deconvolution c num_output: 1 kernel_size: 4 stride_h: 2",
       Status{0x61002},
       "Layer[c] data size is too large.\nInputWidth = 11008, StrideHeight = 2, KernelHeight = 4, "
       "DilationHeight = 1.\nKernelExtentHeight = ceil((DilationHeight * (KernelHeight-1) + "
       "StrideHeight) / StrideHeight) = 3.\nfloor(2048/KernelExtentHeight) = 682 should be greater "
       "than ceil(InputWidth/16) = 688 "},
      {"Input d 1x1x3x11008; Deconvolution c num_output: 1 kernel_h: 10 kernel_w: 1 stride_h: 4",
       Status{0x61002},
       "Layer[c] data size is too large.\nInputWidth = 11008, StrideHeight = 4, KernelHeight = 10, "
       "DilationHeight = 1.\nKernelExtentHeight = ceil((DilationHeight * (KernelHeight-1) + 1) / "
       "StrideHeight) = 3.\nfloor(2048/KernelExtentHeight) = 682 should be greater than "
       "ceil(InputWidth/16) = 688 "},
      {"Input d 1x161x3x1024; Pooling p pool: MAX kernel_size: 3 stride: 1; Exp a; Log b p",
       Status{0x61001}, "Output of Concat layer[p] should be 1\n"},
      // Slices of the data would leave the reader of the mask without a producer.
      {"Input d 1x161x4x4096; Pooling g pool: AVE kernel_size: 2 stride: 2;"
       "Pooling p d -> v p_mask pool: MAX kernel_size: 2 stride: 2; Upsample u g p_mask",
       Status{0x61001},
       "layer name: [p]. error:a max pooling with a mask cannot be cut into channel groups, and "
       "its 161 channels of width 4096 do not fit the input buffer under its kernel\n"},
      {"Input d 1x1x13x13; SPP s pyramid_height: 4 pool: MAX", Status{0x60005},
       "pad is bigger than kernel size, padh_t = 2, padh_b = 1, padw_l = 2, padw_r = 1, "
       "kernel_h = 2, kernel_w = 2\n"},
  };
  for (const auto& [text, status, message] : refusals) {
    SCOPED_TRACE(text);
    Workspace workspace;
    ExpectRefused(workspace, status, message, [&] { return Run(text); });
  }
}

// The processor time of this thread alone: a loaded machine that takes the processor away from
// the test does not count against the passes.
double ThreadSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + 1e-9 * static_cast<double>(now.tv_nsec);
}

// The optimisers' time on long networks, each the best of three runs, so that a busy machine does
// not decide.
class PassTime : public PreOptimizeTest {
 protected:
  double BestOfThreeRuns(const std::string& text) {
    double best = std::numeric_limits<double>::infinity();
    for (int run = 0; run < 3; ++run) {
      EXPECT_EQ(Import(text), kOk) << m_workspace.Errors();
      const double start = ThreadSeconds();
      EXPECT_EQ(RunNodeOptimize(), kOk);
      EXPECT_EQ(RunPreOptimize(), kOk);
      EXPECT_EQ(RunPostOptimize(1), kOk) << m_workspace.Errors();
      best = std::min(best, ThreadSeconds() - start);
    }
    return best;
  }
};

// A walk that recursed along the chain, or searched it again from every node, would show here: four
// times the layers would take sixteen times as long.
TEST_F(PassTime, IsLinearOnADeepChain) {
  std::vector<double> seconds;
  for (const int layers : {1000, 4000}) {
    std::string text = "Input d 1x4x4x4; Exp e0";
    for (int i = 1; i < layers; ++i) text += "; Exp e" + std::to_string(i);
    text += "; Concat c e0 e" + std::to_string(layers - 1);
    seconds.push_back(BestOfThreeRuns(text));
    EXPECT_EQ(Names(Node("c").m_prev_nodes), "c_bridge_0 e" + std::to_string(layers - 1));
    RecordProperty("seconds_" + std::to_string(layers), std::to_string(seconds.back()));
    std::printf("%d layers: %.3f s\n", layers, seconds.back());
  }
  EXPECT_LT(seconds[1], 8 * seconds[0] + 0.05);
}

// One map read by every layer, and one Concat that joins them all: a pass that looks at each input
// of the Concat again for each of its inputs would show here.
TEST_F(PassTime, IsLinearOnAWideJoin) {
  std::vector<double> seconds;
  for (const int layers : {250, 1000}) {
    std::string text = "Input d 1x4x4x4";
    std::string join = "; Concat c";
    for (int i = 0; i < layers; ++i) {
      text += "; Exp e" + std::to_string(i) + " d";
      join += " e" + std::to_string(i);
    }
    seconds.push_back(BestOfThreeRuns(text + join));
    std::printf("%d layers: %.3f s\n", layers, seconds.back());
  }
  EXPECT_LT(seconds[1], 8 * seconds[0] + 0.05);
}

}  // namespace
}  // namespace tarlen
