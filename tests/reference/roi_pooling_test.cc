// ROI and position-sensitive ROI pooling, with the ROIs of each picture from a coordinate file.
#include <numeric>

#include "layer_fixture.h"
#include "reference/forwards.h"
#include "reference/roi_rows.h"
#include "support/decimal_comma.h"

namespace tarlen {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A map whose value rises along every row and column, so that a bin's maximum is its last cell.
struct RoiLayer : TestLayer {
  explicit RoiLayer(const char* rois, OpType type = OpType::kROIPooling,
                    const Blob& map = Blob(1, 1, 4, 5))
      : TestLayer(map, Rising(map.Count())) {
    WriteFile("rois.txt", rois);
    node.SetOpType(type);
    node.m_roi = {.pooled_h = 2,
                  .pooled_w = 2,
                  .spatial_scale = 1,
                  .psroi_spatial_scale = 1,
                  .max_roi_frame_cnt = 2,
                  .coordinate_file = "rois.txt"};
    context.m_picture_count = 2;
    next.m_input_blobs = {Blob(1, 1, 2, 2)};
    next.m_output_blobs = {Blob(1, 3)};
    node.m_next_nodes = {&next};
  }

  static Vector Rising(size_t count) {
    Vector values(count);
    std::iota(values.begin(), values.end(), 0);
    return values;
  }

  OpNode next{"next", OpType::kInnerProduct};
};

TEST(RoiPooling, PoolsTheRoisOfOnePictureAfterAnother) {
  // Picture 0: a 3 x 3 ROI, whose bins overlap by a row and a column, and a ROI right of the map.
  RoiLayer layer("1 4 3 4 3\n0 1 0 3 2\n0 10 0 12 1\n");
  EXPECT_THAT(layer.Output(RoiPoolingForward), ElementsAre(7, 8, 12, 13, 0, 0, 0, 0));
  EXPECT_EQ(layer.node.m_output_blobs[0].Num(), 2);
  EXPECT_EQ(layer.next.m_input_blobs[0].Num(), 2);
  EXPECT_EQ(layer.next.m_output_num, 2);

  EXPECT_THAT(layer.Output(RoiPoolingForward), ElementsAre(19, 19, 19, 19));
  EXPECT_EQ(layer.next.m_output_blobs[0].Shape(), (std::vector<int32_t>{1, 3}));
  EXPECT_EQ(layer.node.m_roi.forward_count, 2);
}

// The corners are rounded to whole cells, whatever locale the host has set: these are those of the
// first ROI above.
TEST(RoiPooling, ReadsAPointInAnyLocale) {
  const DecimalCommaLocale locale;
  SKIP_WITHOUT_DECIMAL_COMMA(locale);
  RoiLayer layer("0 0.6 0.4 2.5 1.6\n1 0 0 1 1\n");
  EXPECT_THAT(layer.Output(RoiPoolingForward), ElementsAre(7, 8, 12, 13));
}

// The corners fit in 32 bits, the width does not. The left bins end half a column past the
// middle, so they hold the first column of the map, and the right bins all of it.
TEST(RoiPooling, SidesBeyond32BitsStillPool) {
  RoiLayer layer("0 -2000000000 0 2000000000 1\n1 0 0 1 1\n");
  EXPECT_THAT(layer.Output(RoiPoolingForward), ElementsAre(0, 4, 5, 9));
}

TEST(RoiPooling, PositionSensitiveBinsAverageTheirOwnChannel) {
  RoiLayer layer("0 0 0 1 1\n1 0 0 0 0\n", OpType::kPSROI, Blob(1, 4, 2, 2));
  layer.node.m_roi.group_size = 2;
  layer.node.m_roi.output_dim = 1;
  layer.context.m_file_dump_switch = true;
  // Bin (ph, pw) is cell (ph, pw) of channel 2 ph + pw, which holds 4 (2 ph + pw) + 2 ph + pw.
  EXPECT_THAT(layer.Output(PsRoiPoolingForward), ElementsAre(0, 5, 10, 15));
  EXPECT_EQ(ReadFile("layer.box"), "0 0 1 1\n1 0 2 1\n0 1 1 2\n1 1 2 2\n");
  // The second picture's ROI of one cell: each bin is half a cell, and floor and ceil widen it.
  EXPECT_THAT(layer.Output(PsRoiPoolingForward), ElementsAre(0, 4, 8, 12));
}

TEST(RoiPooling, RefusesFilesAndGeometriesThatDoNotFit) {
  const struct {
    const char* rois;
    uint32_t pictures;
    int32_t failing_forward;  // 0 for the first picture
    int32_t code;
    const char* message;
  } cases[] = {
      {"0 1 1 2 2\n\n1 1 1 2 2\n", 2, 0, 0x80018,
       "roi coordinate data should be seperated by space!"},
      {"0 1 1 2 2\n 1 1 1 2 2\n", 2, 0, 0x80018, "rois data size is not equal to 5."},
      {"0  1 1 2 2 \n1 1 1 2\n", 2, 0, 0x80018, "rois data size is not equal to 5."},
      {"0 1 1 2 2\n2 1 1 2 2\n", 3, 1, 0x80018, "rois count is 0."},
      {"0 1 1 2 2\n2 1 1 2 2\n1 1 1 2 2\n", 2, 0, 0x80018,
       "[image_list] number[2] is not equal to the image index[3] in [roi_coordinate_file]."},
      {"0 1 1 2 2\n0 1 1 2 2\n0 1 1 2 2\n1 1 1 2 2", 2, 0, 0x80018,
       "rois num for one pic is greater than [max_roi_frame_cnt] 2."},
      // Corners beyond 32 bits, in the rows of the picture, are refused before any pooling.
      {"0 1e39 1 2 2\n1 1 1 2 2\n", 2, 0, 0x80018, "rois coordinate[inf] with spatial scale[1"},
      {"0 1 nan 2 2\n1 1 1 2 2\n", 2, 0, 0x80018, "rois coordinate[nan] with spatial scale[1"},
      {"0 1 1 2 2\n1 1 1 -3e9 2\n", 2, 1, 0x80018, "rois coordinate[-3000000000.0"},
  };
  for (const auto& [rois, pictures, failing_forward, code, message] : cases) {
    RoiLayer layer(rois);
    layer.context.m_picture_count = pictures;
    for (int32_t forward = 0; forward < failing_forward; ++forward)
      ASSERT_EQ(layer.Run(RoiPoolingForward), kOk) << rois;
    EXPECT_EQ(layer.Run(RoiPoolingForward), Status{code}) << rois;
    EXPECT_THAT(layer.workspace.Errors(), HasSubstr(message)) << rois;
    EXPECT_EQ(layer.node.m_roi.forward_count, failing_forward);
  }

  RoiLayer missing("0 1 1 2 2\n");
  missing.node.m_roi.coordinate_file = "other.txt";
  EXPECT_EQ(missing.Run(RoiPoolingForward), Status{0x80018});
  EXPECT_THAT(missing.workspace.Errors(), HasSubstr("File[other.txt] get real path failed"));

  RoiLayer groups("0 1 1 2 2\n1 1 1 2 2\n", OpType::kPSROI, Blob(1, 17, 2, 2));
  groups.node.m_roi.group_size = 3;
  groups.node.m_roi.output_dim = 2;
  EXPECT_EQ(groups.Run(PsRoiPoolingForward), Status{0x80019});
  EXPECT_THAT(groups.workspace.Errors(), HasSubstr("(output_dim * groups * groups)."));
  groups.producers[0].SetOpType(OpType::kROIPooling);
  EXPECT_EQ(groups.Run(PsRoiPoolingForward), Status{0x80026});

  RoiLayer scaled("0 1 1 2 2\n1 1 1 2 2\n", OpType::kPSROI, Blob(1, 4, 2, 2));
  scaled.node.m_roi.group_size = 2;
  scaled.node.m_roi.output_dim = 1;
  scaled.node.m_roi.psroi_spatial_scale = 1e30F;
  EXPECT_EQ(scaled.Run(PsRoiPoolingForward), Status{0x80018});
  EXPECT_THAT(scaled.workspace.Errors(), HasSubstr("is out of range."));
}

}  // namespace
}  // namespace tarlen

namespace tarlen {
namespace {

TEST(RoiPooling, ListsAreOrderedByPictureAndCounted) {
  PlainContext context;
  context.m_picture_count = 3;
  std::vector<RoiRow> rows{{2, 1, 1, 1, 1}, {0, 2, 2, 2, 2}, {2, 3, 3, 3, 3}, {0, 4, 4, 4, 4}};
  std::vector<uint32_t> counts;
  ASSERT_EQ(SetRoisInfo(context, rows, counts), kOk);
  EXPECT_THAT(counts, ::testing::ElementsAre(2, 0, 2));
  std::vector<float> order;
  order.reserve(rows.size());
  for (const RoiRow& row : rows) order.push_back(row[1]);
  EXPECT_THAT(order, ::testing::ElementsAre(2, 4, 1, 3));

  Workspace workspace;
  context.m_picture_count = 2;
  EXPECT_EQ(SetRoisInfo(context, rows, counts), Status{0x80018});
  rows.clear();
  EXPECT_EQ(SetRoisInfo(context, rows, counts), Status{0x80018});
  EXPECT_THAT(workspace.Errors(), ::testing::HasSubstr("rois count is 0."));
}

}  // namespace
}  // namespace tarlen
