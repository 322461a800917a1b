#include <gmock/gmock.h>

#include "support/compile.h"

namespace tarlen {
namespace {

using testing::HasSubstr;

std::string Out(const std::string& fields) { return "detection_output_param {" + fields + "}"; }

// A detection layer fed by two inputs, with a decoding, sort, NMS and filter entry.
std::string Chain(const std::string& inputs, const std::string& layer, const std::string& decode) {
  return inputs + layer + Out(decode) + Out("param_type: Sort top_k: 8") +
         Out("param_type: Nms top_k: 6") +
         Out("param_type: FilterBox top_k: 4 top: 'boxes_report'");
}

// A grid of 4 x 2 cells of two boxes, which a map of 16 boxes and 5 + 2 planes describes.
constexpr const char* kYoloLayer =
    "DetectionOutput p map | num_classes: 2 num_bboxes_per_grid: 2 num_grids_width: 4 "
    "num_grids_height: 2 ";

CompileSettings DetectionSettings() {
  CompileSettings settings;
  settings.expand_detection = true;
  settings.detection.image_type = 0;
  settings.detection.image_size_set = true;
  settings.detection.image_width = 64;
  settings.detection.image_height = 32;
  return settings;
}

TEST(DetectionNetworks, ChainsCompileAndWalk) {
  const struct {
    const char* name;
    std::string network;
  } rows[] = {
      {"rpn", Chain("Input deltas 1x2x4x16; Input scores 1x2x1x16; ",
                    "Proposal p deltas scores | num_anchors: 16 num_classes: 2 num_coords: 4 ",
                    "calc_mode: 0")},
      {"ssd", Chain("Input deltas 1x1x4x16; Input scores 1x2x1x16; ",
                    "DetectionOutput p deltas scores | num_anchors: 16 num_classes: 2 "
                    "num_coords: 4 ",
                    "calc_mode: 4 share_location: true share_variance: true "
                    "variance: [0.1, 0.1, 0.2, 0.2]")},
      {"yolo v1", Chain("Input map 1x1x7x16; ", kYoloLayer, "calc_mode: 1 share_location: true")},
      {"yolo v2", Chain("Input map 1x1x7x16; ", kYoloLayer,
                        "calc_mode: 2 share_location: true bias: [1, 1.5, 2, 0.5]")},
      {"yolo v3", Chain("Input map 1x1x7x16; ", kYoloLayer,
                        "calc_mode: 3 share_location: true bias: [8, 12, 16, 4]")},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const CompiledNetwork net(row.network, DetectionSettings());
    WalkOptions options;
    options.unit_result = [](const Step&) -> Word { return 1000; };
    net.ExpectSound(options);
  }
}

}  // namespace
}  // namespace tarlen
