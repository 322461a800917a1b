#include <gmock/gmock.h>

#include <deque>

#include "instblocknode/detection/decode_bbox_block_node.h"
#include "support/vector_layer_walk.h"
#include "support/workspace.h"

namespace tarlen {
namespace {

TEST(DecodeBboxPlan, CutsBoxesIntoSlicesOfAtMost8192) {
  const struct {
    uint32_t boxes, count, last_len;
  } rows[] = {{16, 1, 16}, {8192, 1, 8192}, {8193, 2, 1}, {16384, 2, 8192}};
  for (const auto& row : rows) {
    const auto plan = DecodeBboxBlockNode::PlanSlices(row.boxes);
    EXPECT_EQ(plan.count, row.count) << row.boxes;
    EXPECT_EQ(plan.last_len, row.last_len) << row.boxes;
  }
}

TEST(DecodeBboxPlan, OutputLengthIsOneRowOrAGroupOfPlanes) {
  // 10 boxes of 4 bytes: planes of 48 bytes, six of them with class ids.
  EXPECT_EQ(DecodeBboxBlockNode::OutputBytes(10, 16, false, 1), 288u);
  EXPECT_EQ(DecodeBboxBlockNode::OutputBytes(10, 16, false, 0), 240u);
  EXPECT_EQ(DecodeBboxBlockNode::OutputBytes(10, 16, true, 1), 48u);
  EXPECT_EQ(DecodeBboxBlockNode::OutputBytes(10, 32, true, 1), 64u);
}

TEST(DecodeBboxPlan, YoloTablesNumberBoxesByCellOrByAnchor) {
  // A grid of 2 x 1 cells of two anchors. YOLOv2 counts the anchors within a cell, YOLOv3 the
  // cells within an anchor; YOLOv1 has no anchor sizes.
  const std::vector<int32_t> biases = {10, 11, 20, 21};
  using enum DecBboxCalcMode;
  const struct {
    DecBboxCalcMode mode;
    std::vector<uint32_t> words;
  } rows[] = {
      {kYoloV1, {0, 0, 4096, 4096, 0, 0, 0, 0}},
      {kYoloV2, {0, 0, 4096, 4096, 0, 0, 0, 0, 10, 20, 10, 20, 11, 21, 11, 21}},
      {kYoloV3, {0, 4096, 0, 4096, 0, 0, 0, 0, 10, 10, 20, 20, 11, 11, 21, 21}},
  };
  for (const auto& row : rows) {
    const auto tables = DecodeBboxBlockNode::PlanYoloTables(row.mode, 2, 1, 2, biases, 16);
    EXPECT_EQ(tables.words, row.words) << static_cast<int>(row.mode);
    EXPECT_EQ(tables.index_bytes, 16u);
  }

  // 13 x 13 cells of five anchors: 845 boxes, padded to 848 words of 32-byte rows.
  const std::vector<int32_t> five(10, 1);
  const auto tables = DecodeBboxBlockNode::PlanYoloTables(kYoloV2, 13, 13, 5, five, 32);
  EXPECT_EQ(tables.index_bytes, 3392u);
  EXPECT_EQ(tables.anchor_bytes, 3392u);
  ASSERT_EQ(tables.words.size(), 4 * 848u);
  EXPECT_EQ(tables.words[844], 12u * 4096);  // the last column
  EXPECT_EQ(tables.words[845], 0u);
  EXPECT_EQ(tables.words[848 + 844], 12u * 4096);  // the last row
  EXPECT_EQ(tables.words[3 * 848 - 1], 0u);
}

TEST(DecodeBboxPlan, YoloV3FitsTheNetworkInputIntoTheImage) {
  using Extent = DecodeBboxBlockNode::Extent;
  // An input of the image's own size: the factors truncate 1 / 13 and 1 / 416.
  auto same = DecodeBboxBlockNode::PlanYoloV3Axis(0, 13, Extent{416, 416}, Extent{416, 416});
  EXPECT_EQ(same.cell, 315);
  EXPECT_EQ(same.size, 9);
  EXPECT_EQ(same.shift, 0);
  EXPECT_EQ(same.centre_scale, 416 * 4096);
  EXPECT_EQ(same.half_scale, 416 * 2048);

  // An image twice as wide: the input's rows fill half its height, a quarter from the top.
  const Extent net{416, 416}, wide{832, 416};
  const auto x = DecodeBboxBlockNode::PlanYoloV3Axis(0, 13, net, wide);
  EXPECT_EQ(x.shift, 0);
  EXPECT_EQ(x.centre_scale, 832 * 4096);
  const auto y = DecodeBboxBlockNode::PlanYoloV3Axis(1, 13, net, wide);
  EXPECT_EQ(y.shift, -1024);
  EXPECT_EQ(y.centre_scale, 2 * 416 * 4096);
  EXPECT_EQ(y.half_scale, 416 * 4096);
}

// What no imported network brings: a grid of no cells, and a softmax whose planes would come
// back from the output in another format than they went.
TEST(DecodeBboxNode, RefusesYoloHeadsThatItCannotDecode) {
  const struct {
    const char* message;
    uint32_t grid_width;
    DataBitMode consumer;
  } rows[] = {
      {"ERROR:yolo grid size 0x2 is zero", 0, DataBitMode::k32Bit},
      {"ERROR:yolo v2 classes need 32-bit data, not 4 and 2 bytes", 4, DataBitMode::k16Bit},
  };
  for (const auto& row : rows) {
    const Workspace workspace;
    GPRManager gprs;
    std::deque<OpNode> nodes;
    MakeLayerChain(nodes, 3, OpType::kDecBbox, 1, 7, 16);
    OpNode& node = nodes[1];
    node.m_decbbox = {.calc_mode = DecBboxCalcMode::kYoloV2, .biases = {4096, 4096, 4096, 4096}};
    node.m_detection = {.class_num = 2,
                        .grid_height = 2,
                        .grid_width = static_cast<int32_t>(row.grid_width),
                        .bboxes_per_grid = 2};
    nodes[2].m_data_bit_mode = row.consumer;
    DecodeBboxBlockNode block(node, gprs);
    EXPECT_EQ(block.Generate(), kFailure) << row.message;
    EXPECT_THAT(workspace.Errors(), testing::HasSubstr(row.message));
  }
}

}  // namespace
}  // namespace tarlen
