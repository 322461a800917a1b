// Box decoding: the raw outputs of a detection network become boxes in pixels of the input image,
// with a score per box and class. The output holds one planar block per class (one in all for
// YOLOv2): planes x1, y1, x2, y2, score and, with class ids, the class, each of W boxes.
#include <algorithm>
#include <cmath>

#include "global/log.h"
#include "reference/boxes.h"
#include "reference/forward_steps.h"
#include "reference/forwards.h"

namespace tarlen {
namespace {

constexpr size_t kYoloPlanes = 5;  // t_x, t_y, t_w, t_h and objectness, before the classes

// The YOLOv1 grid: 7 x 7 cells of two boxes, whatever the node says.
constexpr int32_t kYoloV1Grid = 7;
constexpr int32_t kYoloV1BoxesPerCell = 2;

// Anchors, variances and biases are stored as integers in units of 1 / kFixedOne. The divisor is a
// double, so the fraction is kept.
double Fixed(int32_t value) { return value / double{kFixedOne}; }

// The planar record blocks of the output.
class BoxPlanes {
 public:
  // A block has five planes, for four corners and the score, and a sixth when class ids are
  // wanted.
  BoxPlanes(const OpNode& node, Values output, size_t boxes)
      : m_output(output),
        m_boxes(boxes),
        m_fields(kBoxScore + 1 + node.m_detection.use_class_id),
        m_class_id(node.m_detection.use_class_id) {}

  // Write checks no bounds, so each decoder calls this first with the number of blocks it will
  // write. Twenty classes of 100 boxes with class ids need 20 * 6 * 100 = 12000 values.
  Status Fits(size_t blocks) const {
    if (blocks * m_fields * m_boxes <= m_output.size()) return kOk;
    return LOG_FAILURE(kDetectionError, "decoded boxes[%zu] exceed the output[%zu]\n",
                       blocks * m_boxes, m_output.size());
  }

  void Write(size_t block, size_t box, const double (&corners)[4], double score,
             size_t class_index) {
    // The values of one box lie a whole plane apart. With 10 boxes and six planes, the score of
    // box 3 in block 1 is at 1 * 60 + 3 + 4 * 10 = 103, and its class at 113.
    const Values fields = Row(m_output, block, m_fields * m_boxes).subspan(box);
    for (size_t f = 0; f < 4; ++f) fields[f * m_boxes] = corners[f];
    fields[kBoxScore * m_boxes] = score;
    if (m_class_id) fields[kBoxClass * m_boxes] = double(class_index);
  }

 private:
  Values m_output;
  size_t m_boxes;
  size_t m_fields;
  bool m_class_id;
};

struct Image {
  double width, height;

  explicit Image(const DetectionParams& params)
      : width(double(uint32_t(params.image_width))),
        height(double(uint32_t(params.image_height))) {}

  // Changes the corners in place. A failure ends the whole decoding, as the callers pass it on.
  Status Clip(double (&corners)[4]) const { return ClipBox(corners, width, height); }
};

// The product of dimensions 1 to 3, each 1 where missing.
int64_t PlaneBlockCount(const Blob& blob) {
  // Dimension 0 is left out, so 1 x 80 x 6 x 100 gives 48000. Widening the first factor makes the
  // whole product 64 bits wide.
  return int64_t{blob.Dim(1)} * blob.Dim(2) * blob.Dim(3);
}

// Must come before a decoder divides by the class number or sizes an array with it.
Status CheckClasses(const OpNode& node) {
  if (node.m_detection.class_num >= 1) return kOk;
  return LOG_FAILURE(kDetectionError, "Layer[%s] class number[%d] should be positive\n",
                     node.GetName().c_str(), node.m_detection.class_num);
}

Status DecbboxFasterRcnn(OpNode& node) {
  if (node.m_input_blobs.size() != 2) {
    return LOG_FAILURE(kDetectionError, "Layer[%s] input shape size[%d] should be 2\n",
                       node.GetName().c_str(), int(node.m_input_blobs.size()));
  }
  RETURN_IF_FAILED(AllocateOutput(node, node.m_output_blobs[0].Count()));
  std::vector<Edge> edges;
  RETURN_IF_FAILED(InputEdges(node, edges));
  // The two inputs may come in either order. There are four deltas to each score, so the larger
  // blob is taken for the deltas.
  const bool first_is_deltas = edges[0].blob->Count() >= edges[1].blob->Count();
  const Edge& deltas = edges[first_is_deltas ? 0 : 1];
  const Edge& scores = edges[first_is_deltas ? 1 : 0];
  if (deltas.blob->Count() / 4 != scores.blob->Count()) {
    return LOG_FAILURE(kDetectionError, "bbox score size[%d] not match delta size[%d]/4\n",
                       scores.blob->Count(), deltas.blob->Count());
  }
  const DecBboxParams& params = node.m_decbbox;
  // Without anchors the layer succeeds, with its output allocated but no box written.
  if (!params.anchors_loaded) return kOk;
  RETURN_IF_FAILED(CheckClasses(node));

  const size_t classes = node.m_detection.class_num;
  // The scores cover every class: 6300 scores of 21 classes are 300 boxes.
  const size_t boxes = uint32_t(scores.blob->Count()) / classes;
  RETURN_IF_FAILED(RequireValues(deltas.data, int64_t(4 * classes * boxes)));
  RETURN_IF_FAILED(RequireValues(scores.data, int64_t(classes * boxes)));
  if (params.prior_boxes.size() < 4 * boxes) {
    return LOG_FAILURE(kDetectionError, "Layer[%s] anchors[%zu] fewer than boxes[%zu]\n",
                       node.GetName().c_str(), params.prior_boxes.size() / 4, boxes);
  }
  BoxPlanes planes(node, node.m_output_data[0], boxes);
  RETURN_IF_FAILED(planes.Fits(classes));
  const Image image(node.m_detection);
  for (size_t k = 0; k < classes; ++k) {
    // Each class has deltas of its own, in four planes of `boxes` values: x, y, width and height.
    const ConstValues delta = Row(deltas.data, k, 4 * boxes);
    for (size_t i = 0; i < boxes; ++i) {
      const double ax1 = Fixed(params.prior_boxes[4 * i]),
                   ay1 = Fixed(params.prior_boxes[4 * i + 1]);
      // Anchor corners are inclusive pixels, hence the + 1: from 0 to 15 is a width of 16 with its
      // centre at 8. A delta of 0.25 moves the centre by 0.25 * 16 to 12, and a width delta of 0
      // keeps the half width of 8, so the corners are 4 and 20.
      const double aw = Fixed(params.prior_boxes[4 * i + 2]) - ax1 + 1;
      const double ah = Fixed(params.prior_boxes[4 * i + 3]) - ay1 + 1;
      const double cx = aw * delta[i] + (ax1 + 0.5 * aw);
      const double cy = delta[boxes + i] * ah + (ay1 + 0.5 * ah);
      const double half_w = aw * std::exp(delta[2 * boxes + i]) * 0.5;
      const double half_h = std::exp(delta[3 * boxes + i]) * ah * 0.5;
      double corners[4] = {cx - half_w, cy - half_h, cx + half_w, cy + half_h};
      if (params.clip_bbox) RETURN_IF_FAILED(image.Clip(corners));
      // The score is copied as it came, with no softmax or sigmoid.
      planes.Write(k, i, corners, scores.data[k * boxes + i], k);
    }
  }
  return kOk;
}

// Unlike DecbboxFasterRcnn, this takes its inputs in a fixed order, deltas and then scores, and
// has one set of deltas per box for all classes.
Status DecbboxSsd(OpNode& node) {
  const Blob& output = node.m_output_blobs[0];
  // A blob of fewer than four dimensions has no width to read, and counts as one box.
  const size_t boxes = output.Rank() < 4 ? 1 : output.Dim(3);
  if (size_t(node.m_input_width) != boxes) {
    return LOG_FAILURE(kUnsupportedProducer, "input width or previous layer output width error!\n");
  }
  std::vector<Edge> edges;
  RETURN_IF_FAILED(InputEdges(node, edges));
  if (edges.size() < 2) {
    return LOG_FAILURE(kDetectionError, "Layer[%s] input size[%zu] should be 2\n",
                       node.GetName().c_str(), edges.size());
  }
  RETURN_IF_FAILED(CheckClasses(node));
  const Edge& deltas = edges[0];
  const Edge& scores = edges[1];
  // Both sides are numbers of boxes: 8400 scores of 21 classes and 1600 deltas make 400 each.
  if (scores.blob->Count() / node.m_detection.class_num != deltas.blob->Count() / 4) {
    return LOG_FAILURE(kDetectionError, "ssd scoreSize[%d] not match deltaSize[%d]\n",
                       scores.blob->Count(), deltas.blob->Count());
  }
  RETURN_IF_FAILED(AllocateOutput(node, PlaneBlockCount(output)));
  const DecBboxParams& params = node.m_decbbox;
  if (!params.anchors_loaded) return kOk;

  // Blocks are written for the classes of the output blob, so the sizes below are checked against
  // that number and not against class_num.
  const size_t classes = output.Dim(1);
  RETURN_IF_FAILED(RequireValues(deltas.data, int64_t(4 * boxes)));
  RETURN_IF_FAILED(RequireValues(scores.data, int64_t(classes * boxes)));
  // Shared variances are one group of four for all boxes; otherwise each box has its own four in
  // prior_variances.
  const size_t variances = params.share_variance ? 4 : 4 * boxes;
  if (params.prior_boxes.size() < 4 * boxes ||
      (params.share_variance ? params.variance : params.prior_variances).size() < variances) {
    return LOG_FAILURE(kDetectionError, "Layer[%s] priors fewer than boxes[%zu]\n",
                       node.GetName().c_str(), boxes);
  }
  BoxPlanes planes(node, node.m_output_data[0], boxes);
  RETURN_IF_FAILED(planes.Fits(classes));
  const Image image(node.m_detection);
  for (size_t i = 0; i < boxes; ++i) {
    const int32_t* prior = &params.prior_boxes[4 * i];
    const int32_t* var =
        params.share_variance ? params.variance.data() : &params.prior_variances[4 * i];
    const double x1 = Fixed(prior[0]), y1 = Fixed(prior[1]), x2 = Fixed(prior[2]),
                 y2 = Fixed(prior[3]);
    // There is no + 1 here, unlike for the Faster R-CNN anchors: a prior from 100 to 200 is 100
    // wide.
    const double pw = x2 - x1, ph = y2 - y1;
    const double pcx = (x1 + x2) * 0.5, pcy = (y1 + y2) * 0.5;
    // The variance scales the delta before the prior's size does. With that prior, variance 0.1
    // and delta 0.5, the centre moves from 150 to 0.1 * 0.5 * 100 + 150 = 155. A width delta of 0
    // leaves the width at 100, so the corners are 105 and 205.
    const double cx = Fixed(var[0]) * deltas.data[i] * pw + pcx;
    const double cy = Fixed(var[1]) * deltas.data[boxes + i] * ph + pcy;
    const double width = pw * std::exp(Fixed(var[2]) * deltas.data[2 * boxes + i]);
    const double height = std::exp(Fixed(var[3]) * deltas.data[3 * boxes + i]) * ph;
    double corners[4] = {cx - width * 0.5, cy - height * 0.5, cx + width * 0.5, cy + height * 0.5};
    if (params.clip_bbox) RETURN_IF_FAILED(image.Clip(corners));
    // The classes of a box share its corners and differ only in score and class id.
    for (size_t c = 0; c < classes; ++c) planes.Write(c, i, corners, scores.data[c * boxes + i], c);
  }
  return kOk;
}

// The input of a YOLO decoder: one plane per predicted quantity, one column per box.
Status OpenYolo(OpNode& node, ConstValues& input) {
  RETURN_IF_FAILED(CheckFirstProducer(node, kDefaultGuard));
  RETURN_IF_FAILED(AllocateOutput(node, PlaneBlockCount(node.m_output_blobs[0])));
  RETURN_IF_FAILED(CheckClasses(node));
  // The caller must still check the input's length, which depends on its own layout.
  return FirstInput(node, input);
}

// A width and a height for each anchor; YOLOv2 wants exactly those.
Status CheckBiases(const OpNode& node, size_t anchors, bool exact) {
  const size_t held = node.m_decbbox.biases.size();
  // Five anchors need 10 values.
  if (exact ? held == 2 * anchors : held >= 2 * anchors) return kOk;
  return LOG_FAILURE(kDetectionError, "bbox bias size[%d] not match needed size[%d]\n", int(held),
                     int(2 * anchors));
}

Status DecbboxYoloV2(OpNode& node) {
  ConstValues input;
  RETURN_IF_FAILED(OpenYolo(node, input));
  const DetectionParams& params = node.m_detection;
  const size_t anchors = uint32_t(params.bboxes_per_grid);
  RETURN_IF_FAILED(CheckBiases(node, anchors, true));
  const size_t classes = params.class_num;
  // The rows of the input are its planes: 20 classes need a height of 25.
  if (size_t(node.m_input_height) != classes + kYoloPlanes) {
    return LOG_FAILURE(kDetectionError, "bbox InputHeight[%d] not match (4+1+class_num)[%d]\n",
                       node.m_input_height, int(classes + kYoloPlanes));
  }
  const size_t gw = uint32_t(params.grid_width), gh = uint32_t(params.grid_height);
  const size_t stride = node.m_input_width;
  const size_t boxes = gw * gh * anchors;
  // The grid may be smaller than a plane; the columns past its last box are then not written.
  RETURN_IF_FAILED(CheckLayer(node, boxes <= stride, kDetectionError, "grid exceeds the input"));
  RETURN_IF_FAILED(RequireValues(input, int64_t((classes + kYoloPlanes) * stride)));
  BoxPlanes planes(node, node.m_output_data[0], stride);
  RETURN_IF_FAILED(planes.Fits(1));

  const Image image(params);
  std::vector<double> logits(classes);
  for (size_t cell = 0; cell < gw * gh; ++cell) {
    // Cells run row by row: in a 13 x 13 grid, cell 14 is row 1, column 1.
    const auto column = double(cell % gw), row = double(cell / gw % gh);
    for (size_t b = 0; b < anchors; ++b) {
      // The anchors of a cell lie side by side here, whereas the YOLOv3 decoder expects all cells
      // of an anchor together.
      const size_t i = cell * anchors + b;
      const auto t = [&](size_t plane) { return input[plane * stride + i]; };
      // Position and size come out as fractions of the image. In column 6 of 13, t(0) = 0 gives (6
      // + 0.5) / 13 = 0.5, which is pixel 208 of 416. The biases are in grid cells, so they are
      // divided by the grid size too.
      const double x = (column + Sigmoid(t(0))) / gw;
      const double y = (row + Sigmoid(t(1))) / gh;
      const double w = std::exp(t(2)) * Fixed(node.m_decbbox.biases[2 * b]) / gw;
      const double h = std::exp(t(3)) * Fixed(node.m_decbbox.biases[2 * b + 1]) / gh;
      for (size_t c = 0; c < classes; ++c) logits[c] = t(kYoloPlanes + c);
      // The softmax runs in place over the classes of one box. Only the most probable class is
      // kept, so a single block holds all boxes.
      StridedSoftmax(logits, classes, 0, 1);
      uint32_t best = 0;
      const double probability = MaxWithIndex(logits, best);
      double corners[4] = {(x - 0.5 * w) * image.width, (y - 0.5 * h) * image.height,
                           (0.5 * w + x) * image.width, (0.5 * h + y) * image.height};
      // Clips whatever clip_bbox says, unlike the other decoders that call Clip.
      RETURN_IF_FAILED(image.Clip(corners));
      // The score is the class probability times the objectness: 0.8 * 0.5 = 0.4.
      planes.Write(0, i, corners, probability * Sigmoid(t(4)), best);
    }
  }
  return kOk;
}

Status DecbboxYoloV3(OpNode& node) {
  ConstValues input;
  RETURN_IF_FAILED(OpenYolo(node, input));
  const DetectionParams& params = node.m_detection;
  const Blob& output = node.m_output_blobs[0];
  const size_t in_stride = node.m_input_blobs[0].Dim(3), out_stride = output.Dim(3);
  const size_t gw = uint32_t(params.grid_width), gh = uint32_t(params.grid_height);
  // The divisions by gw * gh and by gw below rely on this.
  RETURN_IF_FAILED(CheckLayer(node, gw * gh >= 1, kDetectionError, "grid is empty"));
  // Rounds up to whole anchors: 507 boxes on a 13 x 13 grid are (507 - 1) / 169 + 1 = 3 anchors,
  // which need at least 6 biases.
  RETURN_IF_FAILED(CheckBiases(node, (in_stride - 1) / (gw * gh) + 1, false));
  const size_t classes = output.Dim(1);
  RETURN_IF_FAILED(RequireValues(input, int64_t((classes + kYoloPlanes) * in_stride)));
  BoxPlanes planes(node, node.m_output_data[0], out_stride);
  // Input planes are in_stride long and output planes out_stride, so reads and writes step
  // differently. An input with fewer boxes leaves the last output columns unwritten.
  RETURN_IF_FAILED(CheckLayer(node, in_stride <= out_stride, kDetectionError,
                              "input boxes exceed output boxes"));
  RETURN_IF_FAILED(planes.Fits(classes));

  const Image image(params);
  for (size_t i = 0; i < in_stride; ++i) {
    // All cells of anchor 0 come first, then those of anchor 1. On a 13 x 13 grid, i = 350 is
    // anchor 2 and cell 12, so row 0 and column 12.
    const size_t anchor = i / (gw * gh), cell = i % (gw * gh), cell_row = cell / gw;
    const auto row = double(cell_row), column = double(cell % gw);
    const auto t = [&](size_t plane) { return input[plane * in_stride + i]; };
    const double x = (column + Sigmoid(t(0))) / gw;
    const double y = (Sigmoid(t(1)) + row) / gh;
    // The biases are in pixels here, not in grid cells. Dividing and multiplying by the image size
    // cancel out except for rounding, so removing the pair could change the last bits of a result.
    const double width =
        ((Fixed(node.m_decbbox.biases[2 * anchor]) * std::exp(t(2))) / image.width) * image.width;
    const double height =
        ((std::exp(t(3)) * Fixed(node.m_decbbox.biases[2 * anchor + 1])) / image.height) *
        image.height;
    const double cx = x * image.width, cy = y * image.height;
    double corners[4] = {cx - 0.5 * width, cy - 0.5 * height, cx + 0.5 * width, cy + 0.5 * height};
    if (node.m_decbbox.clip_bbox) RETURN_IF_FAILED(image.Clip(corners));
    const double objectness = Sigmoid(t(4));
    // Each class gets a sigmoid of its own instead of a share in a softmax, so one box can score
    // high in several classes.
    for (size_t c = 0; c < classes; ++c)
      planes.Write(c, i, corners, Sigmoid(t(kYoloPlanes + c)) * objectness, c);
  }
  return kOk;
}

Status DecbboxYoloV1(OpNode& node) {
  ConstValues input;
  RETURN_IF_FAILED(OpenYolo(node, input));
  const DetectionParams& params = node.m_detection;
  const size_t in_stride = node.m_input_width, out_stride = node.m_output_width;
  const size_t classes = params.class_num;
  const size_t boxes = size_t(uint32_t(params.bboxes_per_grid)) * uint32_t(params.grid_width) *
                       uint32_t(params.grid_height);
  // A box number indexes both input and output planes, whose lengths may differ, so the boxes must
  // fit in the shorter one.
  RETURN_IF_FAILED(CheckLayer(node, boxes <= std::min(in_stride, out_stride), kDetectionError,
                              "grid exceeds the input or output"));
  RETURN_IF_FAILED(RequireValues(input, int64_t((classes + kYoloPlanes) * in_stride)));
  BoxPlanes planes(node, node.m_output_data[0], out_stride);
  RETURN_IF_FAILED(planes.Fits(classes));

  const Image image(params);
  std::vector<double> probabilities(classes * in_stride);
  for (size_t c = 0; c < classes; ++c) {
    for (size_t j = 0; j < boxes; ++j) {
      const auto t = [&](size_t plane) { return input[plane * in_stride + j]; };
      probabilities[c * in_stride + j] = t(kYoloPlanes + c);
      // Two neighbouring boxes share a cell: box 31 is in cell 15, which is row 2, column 1.
      const size_t cell = j / kYoloV1BoxesPerCell, cell_row = cell / kYoloV1Grid;
      const auto row = double(cell_row), column = double(cell % kYoloV1Grid);
      // The offsets within the cell are added as they are, with no sigmoid.
      const double cx = ((column + t(0)) / kYoloV1Grid) * image.width;
      const double cy = ((t(1) + row) / kYoloV1Grid) * image.height;
      // The input holds the square root of the size: 0.5 means a quarter of the image, which is a
      // half width of 56 pixels for an image of 448.
      const double half_w = t(2) * t(2) * image.width * 0.5;
      const double half_h = t(3) * t(3) * image.height * 0.5;
      // Left and top are held at 0, right and bottom at the image size, without a call to Clip.
      const double corners[4] = {std::max(0.0, cx - half_w), std::max(0.0, cy - half_h),
                                 std::min(image.width, cx + half_w),
                                 std::min(image.height, cy + half_h)};
      // The score is written as 0 for now. It needs the softmax over all classes, whose values
      // this loop is still gathering.
      planes.Write(c, j, corners, 0, c);
    }
  }
  // One softmax per box, over class values that lie in_stride apart.
  for (size_t j = 0; j < boxes; ++j) StridedSoftmax(probabilities, classes, j, in_stride);
  // Repeats the plane count of BoxPlanes and must change along with it.
  const size_t fields = kBoxScore + 1 + params.use_class_id;
  for (size_t c = 0; c < classes; ++c) {
    for (size_t j = 0; j < boxes; ++j) {
      // Replaces the zeros of the first pass. With six fields, the score plane of class 2 is plane
      // 2 * 6 + 4 = 16.
      node.m_output_data[0][(c * fields + kBoxScore) * out_stride + j] =
          probabilities[c * in_stride + j] * Sigmoid(input[4 * in_stride + j]);
    }
  }
  return kOk;
}

}  // namespace

// Computes no boxes: it repeats the first plane of its input over the channels of every output.
Status DecbboxYolo(ForwardContext& /*context*/, OpNode& node) {
  RETURN_IF_FAILED(CheckFirstProducer(node, kDefaultGuard));
  std::vector<Edge> edges;
  RETURN_IF_FAILED(InputEdges(node, edges));
  const Blob& output = node.m_output_blobs[0];
  const size_t plane = size_t(output.Dim(2)) * output.Dim(3);
  for (size_t index = 0; index < node.m_output_data.size(); ++index) {
    RETURN_IF_FAILED(AllocateOutput(node, output.Count(), index));
    RETURN_IF_FAILED(RequireValues(edges.empty() ? ConstValues() : edges[0].data, plane));
    for (int32_t channel = 0; channel < output.Dim(1); ++channel) {
      // The source starts at the same place each time: with 3 channels of 4 x 5, input values 0 to
      // 19 appear three times.
      std::copy_n(edges[0].data.begin(), plane,
                  Row(node.m_output_data[index], channel, plane).begin());
    }
  }
  return kOk;
}

Status DecbboxForward(ForwardContext& /*context*/, OpNode& node) {
  using enum DecBboxCalcMode;
  switch (node.m_decbbox.calc_mode) {
    case kRpn:
      return DecbboxFasterRcnn(node);
    case kSsd:
      return DecbboxSsd(node);
    case kYoloV1:
      return DecbboxYoloV1(node);
    case kYoloV2:
      return DecbboxYoloV2(node);
    case kYoloV3:
      return DecbboxYoloV3(node);
  }
  // Reached only by a mode outside the enumerators above.
  return LOG_FAILURE(kDetectionError, "Not support decbbox mode[%d]\n",
                     static_cast<int32_t>(node.m_decbbox.calc_mode));
}

}  // namespace tarlen
