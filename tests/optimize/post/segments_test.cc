/*
 * Checks how the post-optimiser cuts a small network into segments and what it records for each
 * one: data nodes, report nodes, preprocessing, batch mode and box stage flags. Simple tests
 * describe a network as text and use Run. Tests that need settings the text lacks call Import,
 * change the nodes of m_net or m_inputs, and only then call Optimize, since the results are read
 * after that call. In the expected order strings a bar separates two segments.
 */
#include "post_fixture.h"

namespace tarlen {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;

// Layer b runs on the host, so it appears in no segment. Both c and e read it, and as they land in
// different segments each segment gets its own data node, data_b_0 and data_b_1.
TEST_F(PostOptimizeTest, CutsAtALayerOfTheHostCpu) {
  Run("Input d 1x4x8x8; Exp a; Log b_cpu; Convolution c num_output: 2 kernel_size: 1; Exp e b");
  EXPECT_EQ(Order(), "d a a_report_0_0 | data_b_0 c c_report_1_0 | data_b_1 e e_report_2_0");
  EXPECT_THAT(BrokenLinks(), IsEmpty());
  // 4 channels of 8 rows, where a row of 8 values takes 16 bytes: 512 bytes.
  EXPECT_EQ(Node("data_b_0").m_aligned_output_data_size, 4u * 8 * 16);
  // Net ids count segments from 0 and skip b, whereas in RUNTIME.txt b takes Order 1 and the
  // segment after it is called Vop2.
  EXPECT_EQ(Node("e").m_net_id, 2);
  EXPECT_THAT(
      ReadFile("RUNTIME.txt"),
      HasSubstr("Output: a.a [bond_1][4][8][8] \nReport_flag: -1 \nOrder: 0\nLayer_cnt: 3\n\n"
                "Name: b\nClassify: COP\nSub_net_type: NULL\n"
                "Input: a.a [bond_1][4][8][8] \nOutput: b.b [bond_1][4][8][8] \n"
                "Report_flag: NULL\nOrder: 1\nLayer_cnt: 1\n\n"
                "Name: Vop2\nClassify: VOP\nSub_net_type: 0\n"
                "Input: b.b [Add] [bond_1][4][8][8] \n"));
}

// The data nodes are numbered by first use, not by the Slice's tops: c reads y first, so y becomes
// data_s_0 and x data_s_1. The second read of y reuses data_s_0, which is why c has three
// predecessors but the segment only two data nodes.
TEST_F(PostOptimizeTest, EachTopFromOutsideGetsOneDataNode) {
  Run("Input d 1x4x2x2; Exp a; Slice s_cpu -> x y slice_point: 1; Concat c y x y; Exp e");
  EXPECT_EQ(Order(), "d a a_report_0_0 | data_s_0 data_s_1 c e e_report_1_0");
  EXPECT_THAT(GraphViolations(Segments()[1].nodes), IsEmpty());
  EXPECT_EQ(Names(Node("c").m_prev_nodes), "data_s_0 data_s_1 data_s_0");
  EXPECT_THAT(Node("data_s_0").m_input_names, ElementsAre("y"));
  // The cut at 1 leaves y with 3 of the 4 channels. Each has 2 rows of 2 values padded to 16
  // bytes, 96 in total.
  EXPECT_EQ(Node("data_s_0").m_aligned_output_data_size, 3u * 2 * 16);
}

TEST_F(PostOptimizeTest, RoiLayersBehindAProposalFormAnRoiSegment) {
  Run("Input d 1x4x8x8; Exp a; Proposal boxes; ROIPooling r a boxes pooled_h: 2 pooled_w: 2;"
      "InnerProduct f num_output: 2",
      300);
  // r reads both a and boxes, but only a gets a data node; the Proposal's result does not show up
  // in the segment.
  EXPECT_EQ(Order(), "d a a_report_0_0 | data_a_0 r f f_report_1_0");
  EXPECT_EQ(Segments()[0].net_type, QarnNetType::kPlain);
  EXPECT_EQ(Segments()[1].net_type, QarnNetType::kRoi);
  EXPECT_EQ(Names(Segments()[1].roi_nodes), "r");
  EXPECT_EQ(Node("a_report_0_0").m_report_flag, ReportFlag::kToSegment);
  EXPECT_THAT(ReadFile("RUNTIME.txt"), HasSubstr("Name: Vop2\nClassify: VOP\nSub_net_type: 1\n"));
}

// The data node of a custom layer is named data_c, without the number that a host CPU layer's data
// nodes carry.
TEST_F(PostOptimizeTest, ResultOfACustomLayerIsAnInput) {
  Run("Input d 1x4x8x8; Exp a; Custom c 1x2x4x4; Log b");
  EXPECT_EQ(Order(), "d a a_report_0_0 | data_c b b_report_1_0");
  EXPECT_THAT(ReadFile("RUNTIME.txt"), HasSubstr("Name: c\nClassify: COP\n"));
}

// q is the second input of the network but is read only in the second segment, next to data_b_0.
// Its settings must follow it there, not stay tied to a position in the first segment.
TEST_F(PostOptimizeTest, EachInputKeepsItsOwnPreprocessing) {
  Import("Input p 1x3x2x2; Input q 1x3x2x2; Exp a p; Log b_cpu; Exp c; Eltwise e c q");
  m_inputs = {.norm_types = {2, 5}, .image_types = {1, 6}, .mean_values = {{}, {104, -0.5}}};
  for (OpNode* input : m_net->Inputs()) {
    input->m_preprocess.data_scale = 0.00390625;
    input->m_preprocess.rgb_order = RgbOrder::kBgr;
  }
  ASSERT_EQ(Optimize(), kOk);
  // Collected by name because norm_types runs parallel to input_nodes within each segment. The
  // data node, for which the caller gave no setting, must show 0.
  std::map<std::string, uint32_t> norm_types;
  for (const Segment& segment : Segments())
    for (size_t i = 0; i < segment.input_nodes.size(); ++i)
      norm_types[segment.input_nodes[i]->GetName()] = segment.norm_types[i];
  EXPECT_EQ(norm_types, (decltype(norm_types){{"p", 2}, {"q", 5}, {"data_b_0", 0}}));

  const PreprocessParams &p = Node("p").m_preprocess, &q = Node("q").m_preprocess;
  EXPECT_TRUE(p.no_mean && !p.has_mean && q.has_mean && !q.no_mean);
  // The fixed scale counts 1.0 as 4096. Norm type 2 leaves the data scale of 1/256 unused, so p
  // gets 4096, while norm type 5 applies it and q gets 4096 / 256 = 16.
  EXPECT_EQ(p.fixed_data_scale, 4096);
  EXPECT_EQ(q.fixed_data_scale, 16);
  // Means are stored multiplied by the fixed scale: 104 * 16 = 1664 and -0.5 * 16 = -8.
  EXPECT_THAT(q.mean_values, ElementsAre(104 * 16, -8));
  EXPECT_EQ(p.rgb_order, RgbOrder::kBgr);
  EXPECT_EQ(q.rgb_order, RgbOrder::kNotConfigured);
  EXPECT_EQ(Node("p").m_aligned_input_data_size, 3u * 2 * 16);
}

// Norm types from 3 on scale the data; image types 0 and above 5 have no channel order. A picture
// comes in bytes and a feature map in 32-bit words, whatever width the quantiser chose.
TEST_F(PostOptimizeTest, NormAndImageTypesChooseThePreprocessing) {
  const struct {
    uint32_t norm_type, image_type;
    int32_t fixed_scale;
    bool keeps_order;
  } cases[] = {
      {2, 1, 4096, true}, {3, 1, 16, true},  {5, 1, 16, true},
      {3, 5, 16, true},   {3, 6, 16, false}, {3, 0, 16, false},
  };
  for (const auto& [norm_type, image_type, fixed_scale, keeps_order] : cases) {
    Import("Input p 1x3x2x2; Exp a");
    OpNode& input = m_net->Node("p");
    input.m_preprocess.data_scale = 0.00390625;
    input.m_preprocess.rgb_order = RgbOrder::kBgr;
    // Neither expected width is 16 bits, so a value left untouched fails the check below.
    input.m_data_bit_mode = DataBitMode::k16Bit;
    m_inputs = {.norm_types = {norm_type}, .image_types = {image_type}, .mean_values = {{-0.5}}};
    ASSERT_EQ(Optimize(), kOk);
    const PreprocessParams& preprocess = Node("p").m_preprocess;
    const std::string row = std::to_string(norm_type) + " " + std::to_string(image_type);
    EXPECT_EQ(preprocess.fixed_data_scale, fixed_scale) << row;
    // The mean of -0.5 times the fixed scale: -2048 for 4096 and -8 for 16.
    EXPECT_THAT(preprocess.mean_values, ElementsAre(-fixed_scale / 2)) << row;
    EXPECT_EQ(preprocess.rgb_order, keeps_order ? RgbOrder::kBgr : RgbOrder::kNotConfigured) << row;
    // A feature map is reported with norm type 0, although the norm type 3 given for it still
    // determined its fixed scale of 16.
    EXPECT_EQ(Segments()[0].norm_types[0], image_type == 0 ? 0 : norm_type) << row;
    EXPECT_EQ(Node("p").m_data_bit_mode, image_type == 0 ? DataBitMode::k32Bit : DataBitMode::k8Bit)
        << row;
  }
}

// What an input tells a box stage that reads it: 1 box deltas, 2 scores, 3 a YOLO map and 4 boxes.
TEST_F(PostOptimizeTest, AnInputTellsTheBoxStageWhatItHolds) {
  // In the RPN and SSD rows a pair is accepted when one input has height 4, the deltas, and the
  // other height 1, the scores. With {1, 4} the first input therefore holds scores, kind 2. A
  // height of 2, a third input or a missing one is refused, while the YOLO rows take one to three
  // inputs of various heights.
  const struct {
    OpType type;
    DecBboxCalcMode mode;
    std::vector<int32_t> heights;  // of the inputs that the stage reads
    Status status;
    int32_t kind;  // of the first input
  } cases[] = {
      {OpType::kDecBbox, DecBboxCalcMode::kRpn, {4, 1}, kOk, 1},
      {OpType::kDecBbox, DecBboxCalcMode::kSsd, {1, 4}, kOk, 2},
      {OpType::kDecBbox, DecBboxCalcMode::kSsd, {2, 4}, Status{0x9001D}, 0},
      {OpType::kDecBbox, DecBboxCalcMode::kSsd, {4, 4, 1}, Status{0x9001D}, 0},
      {OpType::kDecBbox, DecBboxCalcMode::kRpn, {4}, Status{0x9001D}, 0},
      {OpType::kDecBbox, DecBboxCalcMode::kYoloV1, {4}, kOk, 3},
      {OpType::kDecBbox, DecBboxCalcMode::kYoloV2, {2, 3, 5}, kOk, 3},
      {OpType::kDecBbox, DecBboxCalcMode::kYoloV3, {4, 1}, kOk, 3},
      {OpType::kSort, DecBboxCalcMode::kRpn, {6}, kOk, 4},
      {OpType::kNMS, DecBboxCalcMode::kRpn, {6}, kOk, 4},
      {OpType::kFilterBox, DecBboxCalcMode::kRpn, {6}, kOk, 4},
      {OpType::kConcat, DecBboxCalcMode::kRpn, {4, 1}, kOk, 0},
  };
  for (const auto& [type, mode, heights, status, kind] : cases) {
    std::string text, bottoms;
    for (size_t i = 0; i < heights.size(); ++i) {
      const std::string name = "i" + std::to_string(i);
      text += "Input " + name + " 1x1x" + std::to_string(heights[i]) + "x100;";
      bottoms += " " + name;
    }
    // A Concat of one input leaves the graph.
    const std::string layer = heights.size() == 1 ? "Exp stage" : "Concat stage";
    // Joining along axis 2 lets the heights differ, as the inputs agree in every other dimension.
    Import(text + layer + bottoms + (heights.size() == 1 ? "" : " axis: 2") + "; Exp e");
    OpNode& stage = m_net->Node("stage");
    // The type changes only after the import, so the shapes remain those of the Concat or Exp and
    // the text needs no box parameters.
    stage.SetOpType(type);
    stage.m_decbbox.calc_mode = mode;
    m_inputs = {std::vector<uint32_t>(heights.size()), std::vector<uint32_t>(heights.size()),
                std::vector<std::vector<double>>(heights.size())};
    ASSERT_EQ(Optimize(), status) << text;
    if (status != kOk) continue;
    EXPECT_EQ(static_cast<int32_t>(Node("i0").m_preprocess.input_data_kind), kind) << text;
  }
}

// Branches with and without batch layers that join again keep a segment of two or more items
// from running them as a batch.
TEST_F(PostOptimizeTest, MixedBranchesTakeOneItemAtATime) {
  const std::string text =
      "Input d 1x2x4x4; Slice s -> x y; InnerProduct f x num_output: 2;"
      "InnerProduct g num_output: 4; Flatten h y; Concat j g h";
  for (const uint32_t batch_count : {1u, 2u, 256u}) {
    Run(text, batch_count, {.batch_value = static_cast<int32_t>(batch_count)});
    EXPECT_EQ(Segments()[0].single_batch, batch_count >= 2) << batch_count;
  }
}

TEST_F(PostOptimizeTest, RefusesInputSettingsThatDoNotFit) {
  Import("Input d 1x8; Exp a");
  m_inputs.image_types = {1};
  EXPECT_EQ(Optimize(), Status{0x9000B});
  // The image type refused above is still set, so the new status shows that the empty norm type
  // list is reported first.
  m_inputs.norm_types.clear();
  EXPECT_EQ(Optimize(), Status{0x90004});
}

// A sort over several classes gets a filter put in front of it. The filter then is the first box
// stage, so first_detection_param moves to it from the sort, and d now feeds the filter.
TEST_F(PostOptimizeTest, SortOverAllClassesGetsAFilter) {
  Import("Input d 1x3x6x100; Exp sort");
  OpNode& sort = m_net->Node("sort");
  sort.SetOpType(OpType::kSort);
  sort.m_detection = {.first_detection_param = true, .multi_class_sorting = true};
  ASSERT_EQ(Optimize(), kOk);
  EXPECT_EQ(Order(), "d sort_filter_0_1 sort sort_report_0_0");
  EXPECT_EQ(Node("d").m_preprocess.input_data_kind, InputDataKind::kBoxes);
  EXPECT_EQ(Node("sort_filter_0_1").m_detection.result_line_size, 1200);
  // The filter keeps every box: no score below 0 and 0x80000 of them.
  const DetectionParams& filter = Node("sort_filter_0_1").m_detection;
  EXPECT_TRUE(filter.has_low_score_threshold && filter.filter_node);
  EXPECT_EQ(filter.low_score_threshold, 0);
  EXPECT_EQ(filter.top_k, 0x80000);
  // Matches the 3 channels of d.
  EXPECT_EQ(filter.class_num, 3);
  EXPECT_TRUE(filter.from_detection_output && filter.first_detection_param);
  EXPECT_FALSE(Node("sort").m_detection.first_detection_param);
  EXPECT_EQ(Node("sort_report_0_0").m_format, ReportFormat::kBoxes);
  EXPECT_EQ(Segments()[0].detection.flags, 4u | 8u);
}

// The words that tell the runtime which box stages a segment holds, bit by bit: 1 a decoding, 2
// an NMS, 4 a filter and 8 a sort, 16 when the last decoding is for RPN or SSD and 32 when that
// decoding keeps a variance for every box.
TEST_F(PostOptimizeTest, SummaryFlagsEachBoxStage) {
  struct Stage {
    OpType type;
    DecBboxParams decode = {};
  };
  const DecBboxParams rpn = {.calc_mode = DecBboxCalcMode::kRpn};
  const DecBboxParams ssd_shared = {.calc_mode = DecBboxCalcMode::kSsd, .share_variance = true};
  const DecBboxParams yolo = {.calc_mode = DecBboxCalcMode::kYoloV2};
  // Every stage gets an anchor_num of 5, but only RPN and SSD decodings pass it on as box_num. An
  // RPN followed by an SSD with shared variance loses bit 32, yet variance_box_num keeps the 5 of
  // the RPN.
  const struct {
    std::vector<Stage> stages;
    uint32_t flags, box_num, variance_box_num;
  } cases[] = {
      {{}, 0, 0, 0},
      {{{OpType::kNMS}}, 2, 0, 0},
      {{{OpType::kFilterBox}}, 4, 0, 0},
      {{{OpType::kSort}}, 8, 0, 0},
      {{{OpType::kSort}, {OpType::kNMS}}, 10, 0, 0},
      {{{OpType::kDecBbox, rpn}}, 1 | 16 | 32, 5, 5},
      {{{OpType::kDecBbox, {.calc_mode = DecBboxCalcMode::kSsd, .non_ssd = true}}}, 1 | 16, 5, 0},
      {{{OpType::kDecBbox, ssd_shared}}, 1 | 16, 5, 0},
      {{{OpType::kDecBbox, yolo}}, 1, 0, 0},
      // The last decoding decides the bit of the prior boxes, but leaves the variance bit set.
      {{{OpType::kDecBbox, rpn}, {OpType::kDecBbox, yolo}}, 1 | 32, 5, 5},
      {{{OpType::kDecBbox, rpn}, {OpType::kDecBbox, ssd_shared}}, 1 | 16, 5, 5},
  };
  for (const auto& [stages, flags, box_num, variance_box_num] : cases) {
    // x stands between d and the first stage. Were an RPN or SSD decoding to read d directly, the
    // rules for input heights would apply to it, and a single input is refused there.
    std::string text = "Input d 1x1x6x100; Exp x;";
    for (size_t i = 0; i < stages.size(); ++i) text += "Exp s" + std::to_string(i) + ";";
    Import(text + "Log end");
    for (size_t i = 0; i < stages.size(); ++i) {
      OpNode& stage = m_net->Node("s" + std::to_string(i));
      stage.SetOpType(stages[i].type);
      stage.m_decbbox = stages[i].decode;
      stage.m_detection.anchor_num = 5;
    }
    ASSERT_EQ(Optimize(), kOk) << text;
    const DetectionSettings& summary = Segments()[0].detection;
    EXPECT_EQ(summary.flags, flags) << text;
    EXPECT_EQ(summary.box_num, box_num) << text;
    EXPECT_EQ(summary.variance_box_num, variance_box_num) << text;
  }
}

}  // namespace
}  // namespace tarlen
