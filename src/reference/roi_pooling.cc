// ROI pooling (the maximum of each bin) and position-sensitive ROI pooling (the mean of each bin,
// from a channel that depends on the bin). During calibration the ROIs come from a text file, one
// per line: picture, x1, y1, x2, y2, separated by spaces. The n-th forward of a node pools picture
// n - 1, and the number of its ROIs becomes the batch of everything downstream.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <limits>
#include <set>
#include <span>
#include <utility>

#include "global/log.h"
#include "global/public_functions/path.h"
#include "global/public_functions/text.h"
#include "opgraph/separators.h"
#include "reference/activation.h"
#include "reference/forward_steps.h"
#include "reference/forwards.h"
#include "reference/roi_rows.h"

namespace tarlen {
namespace {

constexpr Status kRoiFileError{0x80018};
constexpr Status kPsRoiGeometryError{0x80019};

struct RoiBox {
  double x1, y1, x2, y2;
};

// The smallest side of a position-sensitive ROI.
constexpr double kMinPsRoiSide = 0.1;

constexpr ProducerGuard kRoiGuard{
    Needs::kFeatureMap,
    "innerproduct, spp, roipooling, psroipooling or matmul layer is before roi or psroi pooling "
    "layer error!\n"};

bool Provides(const OpNode& producer) {
  return !producer.IsOneOf(OpType::kInnerProduct, OpType::kSPPPooling, OpType::kPSROI,
                           OpType::kROIPooling, OpType::kMatMul);
}

// The first field is what comes before the first space; a run of spaces separates the others.
Status ParseRoiLine(const std::string& line, RoiRow& row) {
  const size_t first_space = line.find(' ');
  if (first_space == std::string::npos)
    return LOG_FAILURE(kRoiFileError, "roi coordinate data should be seperated by space!\n");
  std::vector<std::string> fields{line.substr(0, first_space)};
  for (size_t start = line.find_first_not_of(' ', first_space); start != std::string::npos;) {
    const size_t end = line.find(' ', start);
    fields.push_back(line.substr(start, end - start));
    start = end == std::string::npos ? end : line.find_first_not_of(' ', end);
  }
  if (fields.size() != row.size())
    return LOG_FAILURE(kRoiFileError, "rois data size is not equal to 5.\n");
  for (size_t k = 0; k < row.size(); ++k) row[k] = static_cast<float>(LeadingNumber(fields[k]));
  return kOk;
}

Status ParseRoiFile(const std::string& path, std::vector<RoiRow>& rows) {
  std::ifstream file(path);
  if (!file) return LOG_FAILURE(kRoiFileError, "read file %s failure!\n", path.c_str());
  for (std::string line; std::getline(file, line);) {
    RETURN_IF_FAILED(ParseRoiLine(line, rows.emplace_back()));
  }
  return kOk;
}

// A picture index as an unsigned number: a negative one counts as very large.
uint32_t PictureOfRow(float index) {
  // NOLINTNEXTLINE(readability-simplify-boolean-expr): written so that a NaN counts as large too
  if (!(index > -0x1p63F && index < 0x1p63F)) return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(static_cast<int64_t>(index));
}

uint32_t LargestPicture(std::span<const RoiRow> rows) {
  uint32_t largest = 0;
  for (const RoiRow& row : rows) largest = std::max(largest, PictureOfRow(row[0]));
  return largest;
}

// The rows kept are not none, and the file covers as many pictures as calibration runs.
Status CheckRoisAndIdx(const ForwardContext& context, std::span<const RoiRow> kept,
                       uint32_t largest) {
  if (kept.empty()) return LOG_FAILURE(kRoiFileError, "rois count is 0.\n");
  if (context.m_picture_count == largest + 1) return kOk;
  return LOG_FAILURE(
      kRoiFileError,
      "[image_list] number[%d] is not equal to the image index[%d] in [roi_coordinate_file].\n",
      int(context.m_picture_count), int(largest + 1));
}

// The rows of one picture. The file is read once per compilation and checked whole at every read.
Status ReadRoisInfo(ForwardContext& context, const std::string& path, uint32_t picture,
                    std::vector<RoiRow>& rois) {
  std::string resolved;
  if (SafeRealPath(path, resolved) != kOk)
    return LOG_FAILURE(kRoiFileError, "File[%s] get real path failed\n", path.c_str());
  auto cached = context.m_roi_files.find(resolved);
  if (cached == context.m_roi_files.end()) {
    std::vector<RoiRow> rows;
    RETURN_IF_FAILED(ParseRoiFile(resolved, rows));
    cached = context.m_roi_files.emplace(resolved, std::move(rows)).first;
  }
  for (const RoiRow& row : cached->second) {
    if (row[0] == static_cast<float>(picture)) rois.push_back(row);
  }
  return CheckRoisAndIdx(context, rois, LargestPicture(cached->second));
}

Status CheckRoiPrevLayer(const OpNode& node) {
  RETURN_IF_FAILED(BlobsCheck(node, 1, 1, 1, 1));
  if (Provides(*node.m_prev_nodes.front())) return kOk;
  return LOG_FAILURE(kRoiGuard.status, "%s", kRoiGuard.message);
}

Status PsRoiCheckGroup(int32_t group_size, int32_t output_dim, int32_t channels) {
  if (output_dim < 1 || group_size < 1)
    return LOG_FAILURE(kPsRoiGeometryError, "output_dim and groups must be > 0.\n");
  if (int64_t{group_size} * output_dim * group_size == channels) return kOk;
  return LOG_FAILURE(
      kPsRoiGeometryError,
      "Input channel count does not match layer parameters (output_dim * groups * groups).\n");
}

Status CheckRoiNum(const OpNode& node, size_t count) {
  if (std::cmp_less_equal(count, node.m_roi.max_roi_frame_cnt)) return kOk;
  return LOG_FAILURE(kRoiFileError,
                     "rois num for one pic is greater than [max_roi_frame_cnt] %d.\n",
                     node.m_roi.max_roi_frame_cnt);
}

// Warns of a ROI that ends outside the feature map. Pooling clamps it and goes on.
void CheckRoiEnd(const ForwardContext& context, size_t index, int32_t height, int32_t width,
                 int32_t end_w, int32_t end_h) {
  if (!context.m_dump_enabled || (end_h <= height && end_w <= width)) return;
  LOG_WARNING(
      "Index[%d] roi_end_height[%d] > feature_height[%d] or roi_end_width[%d] > "
      "feature_width[%d], please check [roi_coordinate_file]\n",
      int(index), end_h, height, end_w, width);
}

// Gives every blob of the list the batch `count`.
Status SetBatch(std::vector<Blob>& blobs, int32_t count) {
  for (Blob& blob : blobs) {
    std::vector<int32_t> shape = blob.Shape();
    if (shape.empty()) continue;
    shape[0] = count;
    RETURN_IF_FAILED(blob.Reshape(shape));
  }
  return kOk;
}

// Every node downstream, each once, takes the ROI count as its batch.
Status PassRoiNum(OpNode& roi_node, int32_t count) {
  std::deque<OpNode*> queue{&roi_node};
  std::set<OpNode*> visited{&roi_node};
  while (!queue.empty()) {
    OpNode& node = *queue.front();
    queue.pop_front();
    if (&node != &roi_node) {
      node.m_input_num = count;
      RETURN_IF_FAILED(SetBatch(node.m_input_blobs, count));
      node.m_output_num = count;
      RETURN_IF_FAILED(SetBatch(node.m_output_blobs, count));
    }
    for (OpNode* next : node.m_next_nodes) {
      if (visited.insert(next).second) queue.push_back(next);
    }
  }
  return kOk;
}

// The feature map of one picture.
struct FeatureMap {
  ConstValues values;
  int32_t channels, height, width;

  ConstValues Plane(size_t channel) const { return Row(values, channel, size_t(height) * width); }
};

Status OpenFeatureMap(const OpNode& node, FeatureMap& map) {
  const Blob& shape = node.m_input_blobs[0];
  map.channels = shape.Dim(1);
  map.height = shape.Dim(2);
  map.width = shape.Dim(3);
  RETURN_IF_FAILED(FirstInput(node, map.values));
  return RequireValues(map.values, int64_t{map.channels} * map.height * map.width);
}

// The pooling works on the scaled corners, and on a corner one past them, as 32-bit integers.
Status CheckRoiCorners(const OpNode& node, std::span<const RoiRow> rois) {
  const double scale =
      node.IsOneOf(OpType::kPSROI) ? node.m_roi.psroi_spatial_scale : node.m_roi.spatial_scale;
  for (const RoiRow& row : rois) {
    for (size_t k = 1; k < row.size(); ++k) {
      const double corner = (std::abs(std::round(row[k])) + 1) * std::abs(scale);
      if (!(corner <= std::numeric_limits<int32_t>::max())) {
        return LOG_FAILURE(kRoiFileError,
                           "rois coordinate[%f] with spatial scale[%f] is out of range.\n", row[k],
                           scale);
      }
    }
  }
  return kOk;
}

Status ReadNodeRois(ForwardContext& context, const OpNode& node, std::vector<RoiRow>& rois) {
  if (node.m_roi.coordinate_file.empty()) {
    return LOG_FAILURE(kNullObject, "layer name: [%s]. error: rois file name null point error!\n",
                       node.GetName().c_str());
  }
  RETURN_IF_FAILED(
      ReadRoisInfo(context, node.m_roi.coordinate_file, node.m_roi.forward_count, rois));
  return CheckRoiCorners(node, rois);
}

// The ROI count becomes the batch of the outputs and of everything downstream.
Status CloseRoiForward(OpNode& node, int32_t count) {
  ++node.m_roi.forward_count;
  node.m_output_num = count;
  RETURN_IF_FAILED(SetBatch(node.m_output_blobs, count));
  RETURN_IF_FAILED(PassRoiNum(node, count));
  return SingleInstActivate(node);
}

// Truncates a bin border and keeps it on the map.
int32_t Clamp(double value, int32_t limit) {
  return static_cast<int32_t>(std::clamp(std::trunc(value), 0.0, double(limit)));
}

// The cells of one bin on a plane: rows [hstart, hend) and columns [wstart, wend).
struct BinCells {
  int32_t hstart, wstart, hend, wend;

  bool Empty() const { return hend <= hstart || wend <= wstart; }
};

// The largest of `start` and the bin's values; an empty bin is 0.
double RoiBinMax(ConstValues plane, int32_t width, const BinCells& cells, double start) {
  if (cells.Empty()) return 0;
  double largest = start;
  for (int32_t h = cells.hstart; h < cells.hend; ++h) {
    for (int32_t w = cells.wstart; w < cells.wend; ++w)
      largest = std::max(largest, plane[size_t(h) * width + w]);
  }
  return largest;
}

// The mean of the bin's values; an empty bin is 0.
double RoiBinAverage(ConstValues plane, int32_t width, const BinCells& cells) {
  if (cells.Empty()) return 0;
  double sum = 0;
  for (int32_t h = cells.hstart; h < cells.hend; ++h) {
    for (int32_t w = cells.wstart; w < cells.wend; ++w) sum += plane[size_t(h) * width + w];
  }
  return sum / ((cells.wend - cells.wstart) * (cells.hend - cells.hstart));
}

void RoiPooling(const ForwardContext& context, const OpNode& node, std::span<const RoiRow> rois,
                const FeatureMap& map, Values output) {
  const auto [pooled_h, pooled_w] = std::pair(node.m_roi.pooled_h, node.m_roi.pooled_w);
  const double scale = node.m_roi.spatial_scale;
  size_t bin = 0;
  for (size_t n = 0; n < rois.size(); ++n) {
    const RoiRow& row = rois[n];
    const auto corner = [&](size_t k) { return static_cast<int32_t>(std::round(row[k] * scale)); };
    const int32_t x1 = corner(1), y1 = corner(2), x2 = corner(3), y2 = corner(4);
    // A side may not fit in 32 bits when the corners do.
    const double bin_h = double(std::max(int64_t{y2} - y1 + 1, int64_t{1})) / pooled_h;
    const double bin_w = double(std::max(int64_t{x2} - x1 + 1, int64_t{1})) / pooled_w;
    CheckRoiEnd(context, n, map.height, map.width, x2, y2);
    for (int32_t c = 0; c < map.channels; ++c) {
      const ConstValues plane = map.Plane(c);
      for (int32_t ph = 0; ph < pooled_h; ++ph) {
        const int32_t hstart = Clamp(std::floor(ph * bin_h) + y1, map.height);
        const int32_t hend = Clamp(std::ceil((ph + 1) * bin_h) + y1, map.height);
        for (int32_t pw = 0; pw < pooled_w; ++pw, ++bin) {
          const int32_t wstart = Clamp(std::floor(pw * bin_w) + x1, map.width);
          const int32_t wend = Clamp(std::ceil((pw + 1) * bin_w) + x1, map.width);
          output[bin] = RoiBinMax(plane, map.width, {hstart, wstart, hend, wend}, output[bin]);
        }
      }
    }
  }
}

// With the file dump on, the bins of the last picture go to "<layer>.box", one per line.
void PsRoiPooling(const ForwardContext& context, const OpNode& node, std::span<const RoiRow> rois,
                  const FeatureMap& map, Values output) {
  std::ofstream boxes;
  if (context.m_file_dump_switch) boxes.open(ReplaceSeparators(node.GetName()) + ".box");
  const int32_t group = node.m_roi.group_size;
  const double scale = node.m_roi.psroi_spatial_scale;
  size_t bin = 0;
  for (size_t n = 0; n < rois.size(); ++n) {
    const RoiRow& row = rois[n];
    const RoiBox box{std::round(row[1]) * scale, std::round(row[2]) * scale,
                     (std::round(row[3]) + 1) * scale, (std::round(row[4]) + 1) * scale};
    const double bin_w = std::max(box.x2 - box.x1, kMinPsRoiSide) / group;
    const double bin_h = std::max(box.y2 - box.y1, kMinPsRoiSide) / group;
    CheckRoiEnd(context, n, map.height, map.width, int32_t(box.x2), int32_t(box.y2));
    for (int32_t k = 0; k < node.m_roi.output_dim; ++k) {
      for (int32_t ph = 0; ph < group; ++ph) {
        const int32_t hstart = Clamp(std::floor(ph * bin_h + box.y1), map.height);
        const int32_t hend = Clamp(std::ceil((ph + 1) * bin_h + box.y1), map.height);
        for (int32_t pw = 0; pw < group; ++pw, ++bin) {
          const int32_t wstart = Clamp(std::floor(pw * bin_w + box.x1), map.width);
          const int32_t wend = Clamp(std::ceil((pw + 1) * bin_w + box.x1), map.width);
          if (boxes.is_open())
            boxes << wstart << ' ' << hstart << ' ' << wend << ' ' << hend << '\n';
          const ConstValues plane = map.Plane((size_t(k) * group + ph) * group + pw);
          output[bin] = RoiBinAverage(plane, map.width, {hstart, wstart, hend, wend});
        }
      }
    }
  }
}

}  // namespace

Status SetRoisInfo(const ForwardContext& context, std::vector<RoiRow>& rows,
                   std::vector<uint32_t>& counts) {
  RETURN_IF_FAILED(CheckRoisAndIdx(context, rows, LargestPicture(rows)));
  std::ranges::stable_sort(rows, {}, [](const RoiRow& row) { return row[0]; });
  counts.assign(context.m_picture_count, 0);
  for (const RoiRow& row : rows) {
    if (const uint32_t picture = PictureOfRow(row[0]); picture < counts.size()) ++counts[picture];
  }
  return kOk;
}

Status RoiPoolingForward(ForwardContext& context, OpNode& node) {
  RETURN_IF_FAILED(CheckRoiPrevLayer(node));
  std::vector<RoiRow> rois;
  RETURN_IF_FAILED(ReadNodeRois(context, node, rois));
  const int64_t size = int64_t{node.m_input_blobs[0].Dim(1)} * node.m_roi.pooled_h *
                       node.m_roi.pooled_w * std::ssize(rois);
  RETURN_IF_FAILED(AllocateOutput(node, size));
  CnnSet(double{std::numeric_limits<float>::lowest()}, node.m_output_data[0]);
  FeatureMap map;
  RETURN_IF_FAILED(OpenFeatureMap(node, map));
  RETURN_IF_FAILED(CheckRoiNum(node, rois.size()));

  RoiPooling(context, node, rois, map, node.m_output_data[0]);
  return CloseRoiForward(node, static_cast<int32_t>(rois.size()));
}

Status PsRoiPoolingForward(ForwardContext& context, OpNode& node) {
  RETURN_IF_FAILED(CheckRoiPrevLayer(node));
  const RoiParams& params = node.m_roi;
  RETURN_IF_FAILED(
      PsRoiCheckGroup(params.group_size, params.output_dim, node.m_input_blobs[0].Dim(1)));
  std::vector<RoiRow> rois;
  RETURN_IF_FAILED(ReadNodeRois(context, node, rois));
  RETURN_IF_FAILED(AllocateOutput(node, int64_t{node.m_input_blobs[0].Dim(1)} * std::ssize(rois)));
  FeatureMap map;
  RETURN_IF_FAILED(OpenFeatureMap(node, map));
  RETURN_IF_FAILED(CheckRoiNum(node, rois.size()));

  PsRoiPooling(context, node, rois, map, node.m_output_data[0]);
  return CloseRoiForward(node, static_cast<int32_t>(rois.size()));
}

}  // namespace tarlen
