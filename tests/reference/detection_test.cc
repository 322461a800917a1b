// Box decoding, sorting, suppression and filtering, against boxes worked out by hand.
#include <algorithm>
#include <cmath>
#include <utility>

#include "layer_fixture.h"
#include "random_values.h"
#include "reference/boxes.h"
#include "reference/forwards.h"

namespace tarlen {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

TEST(Boxes, CompareWholeUnitsAndCutScores) {
  Workspace workspace;
  double overlap = -1;
  ASSERT_EQ(InterOverUnion(Vector{0, 0, 9, 9}, Vector{0, 0, 9, 9}, overlap), kOk);
  EXPECT_EQ(overlap, 1);
  ASSERT_EQ(InterOverUnion(Vector{0, 0, 9, 9}, Vector{9, 0, 18, 9}, overlap), kOk);
  EXPECT_DOUBLE_EQ(overlap, 10.0 / 190);  // one shared column
  ASSERT_EQ(InterOverUnion(Vector{10.9, 0, 20, 9}, Vector{10.1, 0, 20.5, 9}, overlap), kOk);
  EXPECT_EQ(overlap, 1);
  EXPECT_EQ(WholeUnits(-0.5), 1048575);
  EXPECT_EQ(InterOverUnion(Vector{0, 0, 9}, Vector{0, 0, 9, 9}, overlap), kFailure);

  EXPECT_EQ(QuantizeScore(0.5), 0.5);
  EXPECT_EQ(QuantizeScore(0.999), 0.99609375);
  EXPECT_EQ(QuantizeScore(1.0), 0.99609375);
  EXPECT_EQ(QuantizeScore(0.0002), 0);

  OpNode node("filter", OpType::kFilterBox);
  Vector high{0, 0, 1, 1, 300, 0}, negative{0, 0, 1, 1, -0.5, 0};
  ASSERT_EQ(FilterBox(high, node), kOk);
  ASSERT_EQ(FilterBox(negative, node), kOk);
  EXPECT_EQ(high[kBoxScore], 256);
  EXPECT_EQ(negative[kBoxScore], -1);
  node.m_detection.has_min_size = true;
  node.m_detection.min_width = 3 * 4096;
  ASSERT_EQ(FilterBox(high, node), kOk);
  EXPECT_EQ(high[kBoxScore], -1);  // two pixels wide

  Vector negatives{-3, -2, -1};
  StridedSoftmax(negatives, 3, 0, 1);
  EXPECT_DOUBLE_EQ(negatives[0] + negatives[1] + negatives[2], 1);
}

// A box from column 0 to 9 and row 0 to 4 is ten pixels wide and five high, corners included.
TEST(Boxes, SmallBoxesAreRejectedByTheirInclusiveSize) {
  Workspace workspace;
  const struct {
    double min_width, min_height, score;
  } cases[] = {{10, 5, 0.5}, {10.5, 5, -1}, {10, 5.5, -1}, {0, 0, 0.5}};
  for (const auto& c : cases) {
    Vector box{0, 0, 9, 4, 0.5, 1};
    ASSERT_EQ(FilterSmallBox(box, c.min_width, c.min_height), kOk);
    EXPECT_THAT(box, ElementsAre(0, 0, 9, 4, c.score, 1)) << c.min_width << " x " << c.min_height;
  }

  Vector corners_only{0, 0, 9, 4, 0.5};
  EXPECT_EQ(FilterSmallBox(corners_only, 100, 100), kFailure);
  EXPECT_EQ(corners_only[kBoxScore], 0.5);
  EXPECT_THAT(workspace.Errors(), HasSubstr("box size[5] should not less than 6"));
}

// The largest value, and where it first stands: a later equal value does not replace it.
TEST(Boxes, MaxWithIndexFindsTheFirstLargestValue) {
  const std::tuple<Vector, double, uint32_t> cases[] = {{{1, 3, 3, 2}, 3, 1},
                                                        {{2, 2}, 2, 0},
                                                        {{7}, 7, 0},
                                                        {{-1, -0.5, -0.5, -2}, -0.5, 1},
                                                        {{0, 1, 2}, 2, 2}};
  for (const auto& [values, largest, index] : cases) {
    uint32_t found = 99;
    EXPECT_EQ(MaxWithIndex(values, found), largest);
    EXPECT_EQ(found, index) << testing::PrintToString(values);
  }
}

TEST(Boxes, QuickSortPutsTheLargestKeysFirst) {
  Workspace workspace;
  Vector keys{3, 5, 5, 1};
  ASSERT_EQ(ArrayQuickSort(keys, 0, 3, 1, 0), kOk);
  EXPECT_THAT(keys, ElementsAre(5, 5, 3, 1));

  // Whole records move with their key.
  Vector records = RandomValues(size_t{2} * 500, 4);
  for (size_t r = 0; r < 500; ++r) records[2 * r] = double(r);
  ASSERT_EQ(ArrayQuickSort(records, 0, 499, 2, 1), kOk);
  std::vector<std::pair<double, double>> sorted;
  for (size_t r = 0; r < 500; ++r) sorted.emplace_back(records[2 * r + 1], records[2 * r]);
  EXPECT_TRUE(std::ranges::is_sorted(sorted, std::greater<>(), &std::pair<double, double>::first));
  const Vector original = RandomValues(size_t{2} * 500, 4);
  for (const auto& [key, index] : sorted) EXPECT_EQ(original[2 * size_t(index) + 1], key);

  Vector one{1, 2};
  EXPECT_EQ(ArrayQuickSort(one, 0, 0, 2, 1), kAllocationFailure);
}

struct DecbboxLayer : TestLayer {
  DecbboxLayer(DecBboxCalcMode mode, const Blob& input, Vector data)
      : TestLayer(input, std::move(data)) {
    node.SetOpType(OpType::kDecBbox);
    node.m_decbbox.calc_mode = mode;
    node.m_detection.image_width = 100;
    node.m_detection.image_height = 80;
    node.m_detection.use_class_id = true;
  }
};

TEST(BoxDecoding, FasterRcnnAndSsdMoveAnchorsByTheirDeltas) {
  // Two classes of one box; the deltas of class 1 shift the box right by half its width.
  DecbboxLayer rcnn(DecBboxCalcMode::kRpn, Blob(1, 8, 1, 1), {0, 0, 0, 0, 0.5, 0, 0, 0});
  rcnn.AddInput(Blob(1, 2, 1, 1), {0.25, 0.75});
  rcnn.SetOutput(Blob(1, 2, 6, 1));
  rcnn.node.m_detection.class_num = 2;
  rcnn.node.m_decbbox.anchors_loaded = true;
  rcnn.node.m_decbbox.prior_boxes = {0, 0, 15 * 4096, 15 * 4096};
  EXPECT_THAT(rcnn.Output(DecbboxForward),
              ElementsAre(0, 0, 16, 16, 0.25, 0, 8, 0, 24, 16, 0.75, 1));

  // Two priors and two classes: zero deltas give each prior's own corners, clipped.
  DecbboxLayer ssd(DecBboxCalcMode::kSsd, Blob(1, 4, 1, 2), Vector(8));
  ssd.AddInput(Blob(1, 2, 1, 2), {0.1, 0.2, 0.3, 0.4});
  ssd.SetOutput(Blob(1, 2, 6, 2));
  ssd.node.m_input_width = 2;
  ssd.node.m_detection.class_num = 2;
  ssd.node.m_decbbox = {.calc_mode = DecBboxCalcMode::kSsd,
                        .share_variance = true,
                        .anchors_loaded = true,
                        .prior_boxes = {0, 4096, 8192, 12288, 40960, 0, 409600, 4096},
                        .variance = {409, 409, 819, 819}};
  EXPECT_THAT(ssd.Output(DecbboxForward), ElementsAre(0, 10, 1, 0, 2, 99, 3, 1, 0.1, 0.2, 0, 0,  //
                                                      0, 10, 1, 0, 2, 99, 3, 1, 0.3, 0.4, 1, 1));

  // Variances of each prior's own, four of each and no more: prior 0 moves right by half its
  // width of 2 under 0.5 * 1, prior 1 down by a quarter of its height of 10 under 0.25 * 0.5.
  // One variance fewer is refused.
  ssd.producers[0].m_output_data[0] = {1, 0, 0, 0.5, 0, 0, 0, 0};
  ssd.node.m_decbbox.share_variance = false;
  ssd.node.m_decbbox.prior_boxes = {0, 4096, 8192, 12288, 40960, 0, 81920, 40960};
  ssd.node.m_decbbox.prior_variances = {2048, 4096, 4096, 4096, 4096, 1024, 4096, 4096};
  EXPECT_THAT(ssd.Output(DecbboxForward),
              ElementsAre(1, 10, 1, 1.25, 3, 20, 3, 11.25, 0.1, 0.2, 0, 0,  //
                          1, 10, 1, 1.25, 3, 20, 3, 11.25, 0.3, 0.4, 1, 1));
  ssd.node.m_decbbox.prior_variances.pop_back();
  EXPECT_EQ(ssd.Run(DecbboxForward), Status{0x800CA});
  EXPECT_THAT(ssd.workspace.Errors(), HasSubstr("priors fewer than boxes[2]"));
}

TEST(BoxDecoding, YoloNumbersBoxesByCellOrByAnchor) {
  // A 2 x 1 grid of two anchors, one class, all logits 0: box 1 is anchor 1 of cell 0.
  DecbboxLayer v2(DecBboxCalcMode::kYoloV2, Blob(1, 1, 6, 4), Vector(24));
  v2.SetOutput(Blob(1, 1, 6, 4));
  v2.node.m_detection.class_num = 1;
  v2.node.m_detection.grid_width = 2;
  v2.node.m_detection.grid_height = 1;
  v2.node.m_detection.bboxes_per_grid = 2;
  v2.node.m_decbbox.biases = {4096, 4096, 2 * 4096, 4096};
  const Vector v2_out = v2.Output(DecbboxForward);
  // Cells are half the image wide; anchors one or two cells. Boxes are clipped to the image.
  EXPECT_THAT(Row(v2_out, 0, 4), ElementsAre(0, 0, 50, 25));    // x1
  EXPECT_THAT(Row(v2_out, 2, 4), ElementsAre(50, 75, 99, 99));  // x2
  EXPECT_THAT(Row(v2_out, 3, 4), ElementsAre(79, 79, 79, 79));  // y2
  EXPECT_THAT(Row(v2_out, 4, 4), ElementsAre(0.5, 0.5, 0.5, 0.5));

  // The same grid anchor by anchor: box 1 is anchor 0 of cell 1. Two classes score 0.25 each.
  DecbboxLayer v3(DecBboxCalcMode::kYoloV3, Blob(1, 1, 7, 4), Vector(28));
  v3.SetOutput(Blob(1, 2, 6, 4));
  v3.node.m_detection = v2.node.m_detection;
  v3.node.m_detection.class_num = 2;
  v3.node.m_decbbox.biases = {4096, 4096, 2 * 4096, 4096};
  const Vector v3_out = v3.Output(DecbboxForward);
  EXPECT_DOUBLE_EQ(v3_out[1], 0.75 * 100 - 0.5);  // centre of cell 1, anchor width 1 pixel
  EXPECT_THAT(Row(v3_out, 4, 4), ElementsAre(0.25, 0.25, 0.25, 0.25));
  EXPECT_THAT(Row(v3_out, 11, 4), ElementsAre(1, 1, 1, 1));

  // YOLOv1: box 3 lies in cell 1, whatever the node's grid; its square-root sizes are squared.
  Vector v1_in(size_t{6} * 4);
  v1_in[3] = 0.5;          // t_x of box 3
  v1_in[2 * 4 + 3] = 0.5;  // sqrt of its width
  DecbboxLayer v1(DecBboxCalcMode::kYoloV1, Blob(1, 1, 6, 4), v1_in);
  v1.SetOutput(Blob(1, 1, 6, 4));
  v1.node.m_detection = v2.node.m_detection;
  v1.node.m_output_width = 4;
  const Vector v1_out = v1.Output(DecbboxForward);
  EXPECT_DOUBLE_EQ(v1_out[3], (1.5 / 7) * 100 - 0.25 * 100 * 0.5);
  EXPECT_DOUBLE_EQ(v1_out[4 * 4 + 3], 0.5);  // one class: probability 1 times sigmoid(0)
}

TEST(BoxDecoding, PlainYoloCopiesTheFirstPlaneIntoEveryChannel) {
  // Output planes of 1 x 3: the first three inputs, once for each of two channels. The second
  // picture of the first output blob, and what the outputs held before, are zeros.
  TestLayer layer(Blob(1, 1, 2, 3), {1, 2, 3, 4, 5, 6});
  layer.node.SetOpType(OpType::kDecBbox);
  layer.SetOutputs({Blob(2, 2, 1, 3), Blob(1, 1, 1, 3)});
  layer.node.m_output_data = {OutputArray(20, 9), OutputArray(1, 9)};
  ASSERT_EQ(layer.Run(DecbboxYolo), kOk);
  for (const OutputArray& output : layer.node.m_output_data)
    EXPECT_THAT(output, ElementsAre(1, 2, 3, 1, 2, 3, 0, 0, 0, 0, 0, 0));

  layer.producers[0].m_output_data[0].resize(2);
  EXPECT_EQ(layer.Run(DecbboxYolo), Status{0x80013});
  layer.producers[0].SetOpType(OpType::kMatMul);
  EXPECT_EQ(layer.Run(DecbboxYolo), Status{0x80026});
}

TEST(BoxDecoding, RefusesWhatDoesNotFit) {
  DecbboxLayer layer(DecBboxCalcMode{5}, Blob(1, 1, 6, 4), Vector(24));
  EXPECT_EQ(layer.Run(DecbboxForward), Status{0x800CA});
  EXPECT_THAT(layer.workspace.Errors(), HasSubstr("Not support decbbox mode[5]"));
  layer.node.m_decbbox.calc_mode = DecBboxCalcMode::kYoloV3;
  EXPECT_EQ(layer.Run(DecbboxForward), Status{0x800CA});  // no classes
  layer.node.m_detection = {.class_num = 1, .grid_height = 1, .grid_width = 2};
  layer.node.m_decbbox.biases = {4096, 4096};
  EXPECT_EQ(layer.Run(DecbboxForward), Status{0x800CA});  // four boxes need two anchors
  EXPECT_THAT(layer.workspace.Errors(), HasSubstr("bbox bias size[2] not match needed size[4]"));
  layer.node.m_decbbox.calc_mode = DecBboxCalcMode::kSsd;
  layer.node.m_input_width = 4;
  EXPECT_EQ(layer.Run(DecbboxForward), Status{0x800CA});  // one input
  layer.producers[0].SetOpType(OpType::kMatMul);
  layer.node.m_decbbox.calc_mode = DecBboxCalcMode::kYoloV2;
  EXPECT_EQ(layer.Run(DecbboxForward), Status{0x80026});
}

// Planar blocks of one channel: x1, y1, x2, y2, score, class of each box.
TEST(BoxFilters, PlanarForwardsKeepTheFirstBoxesThatSurvive) {
  const Vector boxes = {0, 0,   30,  0,    // x1
                        0, 0,   0,   0,    // y1
                        9, 9,   39,  9,    // x2
                        9, 9.5, 9,   9,    // y2
                        1, 0.9, 0.5, 0.4,  // scores
                        0, 0,   0,   0};
  for (const int32_t threshold : {179, 191}) {
    TestLayer nms(Blob(1, 1, 6, 4), boxes);
    nms.node.SetOpType(OpType::kNMS);
    nms.node.m_detection.nms_threshold = threshold;
    nms.node.m_detection.top_k = 8;
    nms.node.m_detection.use_class_id = true;
    // The second and fourth boxes are the first as the accelerator sees it.
    EXPECT_THAT(Row(nms.Output(NewNmsForward), 0, 12),
                ElementsAre(0, 30, 0, 0, 0, 0, 0, 0, 9, 39, 0, 0));
    EXPECT_THAT(nms.node.m_detection.valid_box_counts, ElementsAre(2));
    EXPECT_THAT(nms.node.m_detection.result_data,
                ElementsAre(0, 30, 0, 0, 9, 39, 9, 9, 0.99609375, 0.5, 0, 0));
    nms.node.m_detection.top_k = 1;
    nms.Output(NewNmsForward);
    EXPECT_THAT(nms.node.m_detection.valid_box_counts, ElementsAre(1));
  }

  TestLayer filter(Blob(1, 1, 6, 2), {10.2, 0, 0, 0, 10.7, 9, 0, 9, 0.5, 0.1, 0, 0});
  filter.node.SetOpType(OpType::kFilterBox);
  filter.node.m_detection = {.top_k = 8,
                             .has_min_size = true,
                             .min_width = 4096,
                             .min_height = 4096,
                             .has_low_score_threshold = true,
                             .low_score_threshold = 410};
  filter.Output(NewFilterForward);
  // Half a pixel is one whole unit wide; the score 0.1 falls below 410 / 4096.
  EXPECT_THAT(filter.node.m_detection.valid_box_counts, ElementsAre(1));
  filter.node.m_detection.low_score_threshold = 4096;
  EXPECT_EQ(filter.Run(NewFilterForward), kAllocationFailure);
}

TEST(BoxFilters, RecordForwardsFilterSortAndSuppressInPlace) {
  TestLayer layer(Blob(1, 18), {0, 0, 9, 9, 0.5, 1,  //
                                0, 0, 9, 9, 0.9, 2,  //
                                20, 0, 29, 9, -3, 3});
  layer.node.m_detection.nms_threshold = 2048;
  EXPECT_THAT(layer.Output(SortForward),
              ElementsAre(0, 0, 9, 9, 0.9, 2, 0, 0, 9, 9, 0.5, 1, 20, 0, 29, 9, -1, 3));
  layer.producers[0].m_output_data[0] = layer.node.m_output_data[0];
  EXPECT_THAT(layer.Output(NmsForward),
              ElementsAre(0, 0, 9, 9, 0.9, 2, 0, 0, 9, 9, 0, 1, 20, 0, 29, 9, -1, 3));
}

}  // namespace
}  // namespace tarlen
