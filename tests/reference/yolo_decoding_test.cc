// The YOLO box decoders against their formulas written out here, and against OpenCV's region
// layer where it decodes the same way. Every logit of the inputs differs from every other, so that
// a plane read in place of another shows.
#include <algorithm>
#include <cmath>

#include "layer_fixture.h"
#include "outside_engine.h"
#include "random_values.h"
#include "reference/forwards.h"

namespace tarlen {
namespace {

constexpr double kImageWidth = 100, kImageHeight = 80;
constexpr size_t kFields = 6;  // x1, y1, x2, y2, score and class of a record

double Logistic(double x) { return 1 / (1 + std::exp(-x)); }

std::vector<double> Softmax(std::vector<double> x) {
  const double top = *std::ranges::max_element(x);
  double sum = 0;
  for (double& v : x) sum += v = std::exp(v - top);
  for (double& v : x) v /= sum;
  return x;
}

double Clamp(double v, double top) { return std::max(0.0, std::min(top, v)); }

struct Grid {
  size_t width, height, anchors, classes;
};

// Anchor widths and heights in units of 1/4096, different for every anchor.
std::vector<int32_t> AnchorCodes(size_t anchors) {
  std::vector<int32_t> codes;
  for (size_t a = 0; a < anchors; ++a)
    codes.insert(codes.end(), {int32_t(6000 + 2500 * a), int32_t(9000 + 1700 * a)});
  return codes;
}

double Anchor(const std::vector<int32_t>& codes, size_t a, size_t side) {
  return codes[2 * a + side] / 4096.0;
}

// The logits of one box, plane by plane: t_x, t_y, t_w, t_h, objectness, then the classes.
struct Logits {
  const Vector& in;
  size_t stride, box;
  double operator[](size_t plane) const { return in[plane * stride + box]; }
};

struct Decoded {
  Vector records;  // blocks of kFields planes of `stride` boxes
  size_t stride;
  void Write(size_t block, size_t box, const double (&corners)[4], double score, double id) {
    double* at = &records[block * kFields * stride + box];
    for (size_t f = 0; f < 4; ++f) at[f * stride] = corners[f];
    at[4 * stride] = score;
    at[5 * stride] = id;
  }
};

// YOLOv2 numbers its boxes cell by cell; the best of the softmaxed classes scores the box, whose
// corners are clipped to the image.
Vector YoloV2(const Grid& g, const Vector& in, const std::vector<int32_t>& anchors) {
  const size_t boxes = g.width * g.height * g.anchors;
  Decoded out{Vector(kFields * boxes), boxes};
  for (size_t cell = 0; cell < g.width * g.height; ++cell) {
    for (size_t b = 0; b < g.anchors; ++b) {
      const size_t i = cell * g.anchors + b;
      const Logits t{in, boxes, i};
      const double x = (double(cell % g.width) + Logistic(t[0])) / g.width;
      const double y = (double(cell / g.width) + Logistic(t[1])) / g.height;
      const double w = std::exp(t[2]) * Anchor(anchors, b, 0) / g.width;
      const double h = std::exp(t[3]) * Anchor(anchors, b, 1) / g.height;
      std::vector<double> classes(g.classes);
      for (size_t c = 0; c < g.classes; ++c) classes[c] = t[5 + c];
      classes = Softmax(classes);
      const auto best = std::ranges::max_element(classes);
      const double corners[4] = {Clamp((x - w / 2) * kImageWidth, kImageWidth - 1),
                                 Clamp((y - h / 2) * kImageHeight, kImageHeight - 1),
                                 Clamp((x + w / 2) * kImageWidth, kImageWidth - 1),
                                 Clamp((y + h / 2) * kImageHeight, kImageHeight - 1)};
      out.Write(0, i, corners, *best * Logistic(t[4]), double(best - classes.begin()));
    }
  }
  return out.records;
}

// YOLOv3 numbers its boxes anchor by anchor, takes its anchors in pixels and scores every class
// on its own.
Vector YoloV3(const Grid& g, const Vector& in, const std::vector<int32_t>& anchors, bool clip) {
  const size_t cells = g.width * g.height, boxes = cells * g.anchors;
  Decoded out{Vector(g.classes * kFields * boxes), boxes};
  for (size_t i = 0; i < boxes; ++i) {
    const size_t a = i / cells, cell = i % cells;
    const Logits t{in, boxes, i};
    const double cx = (double(cell % g.width) + Logistic(t[0])) / g.width * kImageWidth;
    const double cy = (double(cell / g.width) + Logistic(t[1])) / g.height * kImageHeight;
    const double w = Anchor(anchors, a, 0) * std::exp(t[2]);
    const double h = Anchor(anchors, a, 1) * std::exp(t[3]);
    double corners[4] = {cx - w / 2, cy - h / 2, cx + w / 2, cy + h / 2};
    if (clip) {
      for (size_t k = 0; k < 4; ++k)
        corners[k] = Clamp(corners[k], (k % 2 ? kImageHeight : kImageWidth) - 1);
    }
    for (size_t c = 0; c < g.classes; ++c)
      out.Write(c, i, corners, Logistic(t[5 + c]) * Logistic(t[4]), double(c));
  }
  return out.records;
}

// YOLOv1 lays its boxes on 7 x 7 cells of two, predicts the square roots of the sizes and softmaxes
// the class planes of each box.
Vector YoloV1(const Grid& g, const Vector& in) {
  const size_t boxes = g.width * g.height * g.anchors;
  Decoded out{Vector(g.classes * kFields * boxes), boxes};
  for (size_t j = 0; j < boxes; ++j) {
    const Logits t{in, boxes, j};
    const size_t cell = j / 2;
    const double cx = (double(cell % 7) + t[0]) / 7 * kImageWidth;
    const double cy = (t[1] + double(cell / 7)) / 7 * kImageHeight;
    const double half_w = t[2] * t[2] * kImageWidth / 2, half_h = t[3] * t[3] * kImageHeight / 2;
    const double corners[4] = {std::max(0.0, cx - half_w), std::max(0.0, cy - half_h),
                               std::min(kImageWidth, cx + half_w),
                               std::min(kImageHeight, cy + half_h)};
    std::vector<double> classes(g.classes);
    for (size_t c = 0; c < g.classes; ++c) classes[c] = t[5 + c];
    classes = Softmax(classes);
    for (size_t c = 0; c < g.classes; ++c)
      out.Write(c, j, corners, classes[c] * Logistic(t[4]), double(c));
  }
  return out.records;
}

struct YoloLayer : TestLayer {
  YoloLayer(DecBboxCalcMode mode, const Grid& g, const Vector& in)
      : TestLayer(Blob(1, 1, int32_t(5 + g.classes), int32_t(g.width * g.height * g.anchors)), in) {
    node.SetOpType(OpType::kDecBbox);
    node.m_decbbox.calc_mode = mode;
    node.m_decbbox.biases = AnchorCodes(g.anchors);
    node.m_detection = {.class_num = int32_t(g.classes),
                        .grid_height = int32_t(g.height),
                        .grid_width = int32_t(g.width),
                        .bboxes_per_grid = int32_t(g.anchors),
                        .image_width = int32_t(kImageWidth),
                        .image_height = int32_t(kImageHeight),
                        .use_class_id = true};
    const size_t boxes = g.width * g.height * g.anchors;
    node.m_output_width = boxes;
    SetOutput(Blob(1, mode == DecBboxCalcMode::kYoloV2 ? 1 : int32_t(g.classes), kFields,
                   int32_t(boxes)));
  }
};

// Logits in [-2, 2), all of them different.
Vector DistinctLogits(const Grid& g, unsigned seed) {
  Vector in = RandomValues((5 + g.classes) * g.width * g.height * g.anchors, seed);
  for (double& v : in) v *= 2;
  return in;
}

TEST(YoloDecoding, DecodersFollowTheirFormulas) {
  struct Case {
    DecBboxCalcMode mode;
    Grid grid;
    bool clip = false;
  };
  // Grids of 16 boxes, so that YOLOv1's boxes 14 and 15 lie in the second row of its cells.
  const Case cases[] = {
      {DecBboxCalcMode::kYoloV2, {4, 2, 2, 3}}, {DecBboxCalcMode::kYoloV2, {2, 3, 3, 1}},
      {DecBboxCalcMode::kYoloV3, {4, 2, 2, 3}}, {DecBboxCalcMode::kYoloV3, {3, 2, 3, 2}, true},
      {DecBboxCalcMode::kYoloV1, {4, 2, 2, 3}},
  };
  unsigned seed = 1;
  for (const auto& [mode, grid, clip] : cases) {
    SCOPED_TRACE(testing::Message() << "mode " << int(mode) << ", " << grid.width << " x "
                                    << grid.height << " cells of " << grid.anchors);
    const Vector in = DistinctLogits(grid, seed++);
    YoloLayer layer(mode, grid, in);
    layer.node.m_decbbox.clip_bbox = clip;
    const std::vector<int32_t> anchors = AnchorCodes(grid.anchors);
    const Vector expected = mode == DecBboxCalcMode::kYoloV2   ? YoloV2(grid, in, anchors)
                            : mode == DecBboxCalcMode::kYoloV3 ? YoloV3(grid, in, anchors, clip)
                                                               : YoloV1(grid, in);
    EXPECT_THAT(layer.Output(DecbboxForward), IsNear(expected, 1e-9));
  }
}

// Without class ids a record has five planes, and each block holds the first five of the records
// that carry them.
TEST(YoloDecoding, RecordsWithoutClassIdsHaveFivePlanes) {
  const Grid grid{4, 2, 2, 3};
  const size_t boxes = grid.width * grid.height * grid.anchors;
  for (const DecBboxCalcMode mode :
       {DecBboxCalcMode::kYoloV1, DecBboxCalcMode::kYoloV2, DecBboxCalcMode::kYoloV3}) {
    SCOPED_TRACE(testing::Message() << "mode " << int(mode));
    const Vector in = DistinctLogits(grid, 21);
    YoloLayer with_ids(mode, grid, in);
    const Vector six = with_ids.Output(DecbboxForward);

    YoloLayer without_ids(mode, grid, in);
    without_ids.node.m_detection.use_class_id = false;
    const size_t blocks = mode == DecBboxCalcMode::kYoloV2 ? 1 : grid.classes;
    without_ids.SetOutput(Blob(1, int32_t(blocks), kFields - 1, int32_t(boxes)));
    Vector expected;
    for (size_t block = 0; block < blocks; ++block) {
      const auto first = six.begin() + block * kFields * boxes;
      expected.insert(expected.end(), first, first + (kFields - 1) * boxes);
    }
    EXPECT_THAT(without_ids.Output(DecbboxForward), IsNear(expected));
  }
}

// OpenCV's region layer takes the logits of a cell's anchors side by side, and gives each box its
// centre and size relative to the image and a score for each class.
struct RegionBox {
  double x, y, w, h;
  std::vector<double> scores;
};

std::vector<RegionBox> RunRegion(const Grid& g, const Vector& in, bool softmax,
                                 size_t (*box_of)(const Grid&, size_t cell, size_t anchor)) {
  const size_t boxes = g.width * g.height * g.anchors, fields = 5 + g.classes;
  Tensor cells{{1, int32_t(g.height), int32_t(g.width), int32_t(g.anchors * fields)}, {}};
  for (size_t cell = 0; cell < g.width * g.height; ++cell)
    for (size_t a = 0; a < g.anchors; ++a)
      for (size_t f = 0; f < fields; ++f)
        cells.values.push_back(in[f * boxes + box_of(g, cell, a)]);
  Tensor biases{{1, int32_t(2 * g.anchors)}, {}};
  for (const int32_t code : AnchorCodes(g.anchors)) biases.values.push_back(code / 4096.0);
  // With no threshold and no suppression every score stays.
  OutsideLayer region{"Region",
                      {{"classes", int(g.classes)},
                       {"anchors", int(g.anchors)},
                       {"coords", 4},
                       {softmax ? "softmax" : "logistic", 1},
                       {"thresh", 0.0},
                       {"nms_threshold", 0.0}},
                      {biases}};
  std::vector<Tensor> inputs = {cells};
  // A second input gives the sizes that the anchors are relative to: YOLOv3's are in pixels.
  if (!softmax) {
    const int32_t height = int32_t(kImageHeight), width = int32_t(kImageWidth);
    inputs.push_back({{1, 1, height, width}, Vector(size_t(height) * width)});
  }
  const Tensor out = RunOutside(region, inputs).at(0);

  std::vector<RegionBox> decoded(boxes);
  for (size_t cell = 0; cell < g.width * g.height; ++cell) {
    for (size_t a = 0; a < g.anchors; ++a) {
      const double* row = &out.values[(cell * g.anchors + a) * fields];
      RegionBox& box = decoded[box_of(g, cell, a)];
      box = {row[0], row[1], row[2], row[3], {row + 5, row + fields}};
    }
  }
  return decoded;
}

size_t CellByCell(const Grid& g, size_t cell, size_t anchor) { return cell * g.anchors + anchor; }
size_t AnchorByAnchor(const Grid& g, size_t cell, size_t anchor) {
  return anchor * g.width * g.height + cell;
}

TEST(YoloDecoding, AgreesWithTheRegionLayerOfOpenCv) {
  const Grid grid{4, 3, 2, 3};
  const size_t boxes = grid.width * grid.height * grid.anchors;
  const Workspace workspace;
  for (const DecBboxCalcMode mode : {DecBboxCalcMode::kYoloV2, DecBboxCalcMode::kYoloV3}) {
    const bool v2 = mode == DecBboxCalcMode::kYoloV2;
    SCOPED_TRACE(v2 ? "YOLOv2" : "YOLOv3");
    const Vector in = DistinctLogits(grid, v2 ? 11 : 12);
    YoloLayer layer(mode, grid, in);
    layer.node.m_decbbox.clip_bbox = true;  // as YOLOv2 always does
    const Vector out = layer.Output(DecbboxForward);
    const std::vector<RegionBox> region = RunRegion(grid, in, v2, v2 ? CellByCell : AnchorByAnchor);
    for (size_t i = 0; i < boxes; ++i) {
      SCOPED_TRACE(testing::Message() << "box " << i);
      const RegionBox& box = region[i];
      const double top[4] = {kImageWidth - 1, kImageHeight - 1, kImageWidth - 1, kImageHeight - 1};
      double corners[4] = {(box.x - box.w / 2) * kImageWidth, (box.y - box.h / 2) * kImageHeight,
                           (box.x + box.w / 2) * kImageWidth, (box.y + box.h / 2) * kImageHeight};
      for (size_t k = 0; k < 4; ++k) corners[k] = Clamp(corners[k], top[k]);
      for (size_t c = 0; c < (v2 ? 1 : grid.classes); ++c) {
        const double* record = &out[c * kFields * boxes + i];
        for (size_t k = 0; k < 4; ++k) EXPECT_NEAR(record[k * boxes], corners[k], 1e-3);
        const double score = v2 ? *std::ranges::max_element(box.scores) : box.scores[c];
        EXPECT_NEAR(record[4 * boxes], score, 1e-6);
        if (v2) {
          EXPECT_EQ(record[5 * boxes],
                    double(std::ranges::max_element(box.scores) - box.scores.begin()));
        }
      }
    }
  }
}

}  // namespace
}  // namespace tarlen
