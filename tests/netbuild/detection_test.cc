// The import makes no box nodes from a layer, so these tests build them by hand.

#include <gmock/gmock.h>

#include "netbuild/data_shape.h"
#include "netbuild/folding.h"
#include "netbuild/net_builder.h"
#include "netbuild/status_codes.h"
#include "support/workspace.h"

namespace tarlen {
namespace {

using testing::HasSubstr;

// Inherits from the builder so that tests can reach its lists, flags and AssembleNet. A test adds
// its inputs, then its layers in the order they run, sets the remaining fields, and calls
// AssembleNet last, which fills in the shapes that the checks read. Bottoms are given by name, so
// a layer must use the name of an input or of another layer as its bottom.
class DetectionShapeTest : public testing::Test, protected NetBuilder {
 protected:
  // Stands in for what would otherwise be set before assembly: a box decoder is present and the
  // image is 640 by 480. A test that needs another start changes these members before AssembleNet.
  DetectionShapeTest() {
    m_has_decbbox = true;
    m_image_size_set = true;
    m_image_width = 640;
    m_image_height = 480;
  }

  // The blobs are only counted here, one for each bottom and a single output named after the node.
  // Their shapes stay unset until SetInputNodeShape or AssembleNet.
  OpNode& NewNode(OpType type, const std::string& name, const std::vector<std::string>& bottoms) {
    OpNode& node = CreateNode();
    node.SetOpType(type);
    node.SetName(name);
    node.m_input_names = bottoms;
    node.m_input_blobs.resize(bottoms.size());
    node.m_output_names = {name};
    node.m_output_blobs.resize(1);
    return node;
  }

  // Inputs go into a list of their own and get their shape at once, since the layers take theirs
  // from it. The method returns void because ASSERT_EQ can't be used in a function that returns a
  // value.
  void AddInput(const std::string& name, const Dims& dims) {
    m_input_node_list.push_back(&NewNode(OpType::kPreprocess, name, {}));
    ASSERT_EQ(SetInputNodeShape(dims, *m_input_node_list.back()), kOk);
  }

  // Returns the node itself, so a test can still set what DetectionParams lacks, such as the calc
  // mode, and can read the results after AssembleNet.
  OpNode& Add(OpType type, const std::string& name, const std::vector<std::string>& bottoms,
              const DetectionParams& detection = {}) {
    m_node_list.push_back(&NewNode(type, name, bottoms));
    m_node_list.back()->m_detection = detection;
    return *m_node_list.back();
  }

  Workspace m_workspace;
};

TEST_F(DetectionShapeTest, BoxesFlowFromDecodingToTheHost) {
  // The two inputs must agree on the 301 boxes: 4 deltas for each box here, and a score for each
  // of 3 classes below.
  AddInput("deltas", {1, 1, 4, 301});
  AddInput("scores", {1, 3, 1, 301});
  const OpNode& decode = Add(OpType::kDecBbox, "decode", {"deltas", "scores"},
                             {.class_num = 3, .use_class_id = true, .multi_class_output = true});
  const OpNode& sort =
      Add(OpType::kSort, "sort", {"decode"}, {.multi_class_sorting = true, .top_k = 800});
  const OpNode& nms = Add(OpType::kNMS, "nms", {"sort"}, {.top_k = 500});
  Add(OpType::kProposal, "host", {"nms"});
  // Set by hand, as are the nodes, and before AssembleNet runs.
  m_detection_layer_count = 1;
  ASSERT_EQ(AssembleNet(300), kOk);

  // A box takes 6 rows with use_class_id and 5 without it, as the YOLO test shows. The 3 channels
  // are the classes.
  EXPECT_EQ(decode.m_output_blobs[0].Shape(), (Dims{1, 3, 6, 301}));
  EXPECT_EQ(decode.m_input_height, 6);
  // The sort sees all classes in one row: 3 * 301 = 903 boxes.
  EXPECT_EQ(sort.m_input_blobs[0].Shape(), (Dims{1, 1, 6, 903}));
  EXPECT_EQ(sort.m_output_width, 800);
  // The NMS ends with 300, the number handed to AssembleNet, although its own top_k is 500 and the
  // sort passes on 800.
  EXPECT_EQ(nms.m_output_width, 300);
  EXPECT_EQ(nms.m_detection.result_line_size, 3616);  // 903 * 4, rounded up to 16
  EXPECT_EQ(nms.m_detection.image_width, 640);
}

// A top_k above 0 and below the boxes of the row shortens it to top_k boxes.
TEST_F(DetectionShapeTest, TopKShortensTheRowOfBoxes) {
  AddInput("deltas", {1, 1, 4, 301});
  AddInput("scores", {1, 3, 1, 301});
  Add(OpType::kDecBbox, "decode", {"deltas", "scores"},
      {.class_num = 3, .use_class_id = true, .multi_class_output = true});
  // Pairs of top_k and expected width around the 3 * 301 = 903 boxes. 902 is the largest value
  // that still shortens the row, and 0 sets no limit.
  const std::pair<int32_t, int32_t> cases[] = {
      {0, 903}, {1, 1}, {902, 902}, {903, 903}, {904, 903}};
  // Keeps the nodes for later, since the widths are known only after AssembleNet has run.
  std::vector<const OpNode*> sorts;
  for (const auto& [top_k, width] : cases)
    sorts.push_back(&Add(OpType::kSort, "sort" + std::to_string(top_k), {"decode"},
                         {.multi_class_sorting = true, .top_k = top_k}));
  m_detection_layer_count = 1;
  ASSERT_EQ(AssembleNet(300), kOk);
  for (size_t i = 0; i < sorts.size(); ++i)
    EXPECT_EQ(sorts[i]->m_output_width, cases[i].second) << cases[i].first;
}

TEST_F(DetectionShapeTest, YoloModesRecordTheirOwnChannels) {
  m_image_type = 1;
  // The 25 rows are 5 values of a box and 20 class scores, which fits the class_num of both
  // decoders.
  AddInput("map", {1, 1, 25, 169});
  OpNode& v2 = Add(OpType::kDecBbox, "v2", {"map"}, {.class_num = 20});
  OpNode& v3 = Add(OpType::kDecBbox, "v3", {"map"}, {.class_num = 20});
  // Add takes no calc mode, so it is set on the returned node, and this must come before
  // AssembleNet.
  v2.m_decbbox.calc_mode = DecBboxCalcMode::kYoloV2;
  v3.m_decbbox.calc_mode = DecBboxCalcMode::kYoloV3;
  ASSERT_EQ(AssembleNet(300), kOk);

  // Both modes give 5 rows, but V2 has a single channel and V3 one for each of the 20 classes.
  EXPECT_EQ(v2.m_output_blobs[0].Shape(), (Dims{1, 1, 5, 169}));
  EXPECT_EQ(v3.m_output_blobs[0].Shape(), (Dims{1, 20, 5, 169}));
  // The input fields describe the map as it comes in, so the channel is 1 although the output has
  // 20. The image height is also that of the map, 25, and not the 480 of the fixture.
  EXPECT_EQ(v3.m_input_channel, 1);
  EXPECT_EQ(v3.m_input_height, 25);
  EXPECT_EQ(v3.m_detection.image_height, 25);
}

TEST_F(DetectionShapeTest, RefusesDifferentBoxCounts) {
  AddInput("deltas", {1, 1, 4, 300});
  AddInput("scores", {1, 2, 1, 299});
  Add(OpType::kDecBbox, "decode", {"deltas", "scores"}, {.class_num = 2});
  EXPECT_EQ(AssembleNet(300), Status{0x40034});
  // The message counts bottoms from 0, so blob 1 is the scores, and gives the shape as channels,
  // height and width.
  EXPECT_THAT(m_workspace.Errors(), HasSubstr("[blob 1] score 2 x 1 x 299"));
}

TEST_F(DetectionShapeTest, FeatureMapInputNeedsAnImageSize) {
  // Takes back what the constructor set, so the map is the only source of a size.
  m_image_size_set = false;
  AddInput("map", {1, 1, 4, 300});
  Add(OpType::kDecBbox, "decode", {"map"});
  EXPECT_EQ(AssembleNet(300), kDetectionError);
}

// The second node is merged into the first, which comes second in the call. A setting that one
// side lacks comes from the other: min_width 4 from the first, min_height 8 and the threshold from
// the second. Where both give top_k, 50 remains, which is the first node's value and also the
// smaller. The report flag of the second passes to the first.
TEST(MergeFilterParamTest, CombinesOnlyTheSettingsThatAreGiven) {
  OpNode first;
  OpNode second;
  first.m_detection = {.has_top_k = true, .top_k = 50, .has_min_size = true, .min_width = 4};
  second.m_detection = {.has_top_k = true,
                        .top_k = 100,
                        .has_min_size = true,
                        .min_height = 8,
                        .has_low_score_threshold = true,
                        .low_score_threshold = 100};
  second.m_report_flag = ReportFlag::kToHost;
  MergeFilterParam(second, first, true);

  const DetectionParams& merged = first.m_detection;
  EXPECT_EQ(
      std::tuple(merged.top_k, merged.min_width, merged.min_height, merged.low_score_threshold),
      std::tuple(50, 4, 8, 100));
  EXPECT_TRUE(first.IsReported());
}

}  // namespace
}  // namespace tarlen
