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

// A YOLO head on a grid of `width` x `height` cells of two boxes, each box a column of the map.
std::string Yolo(const std::string& decode, int classes = 2, int width = 4, int height = 2) {
  const std::string planes = std::to_string(5 + classes),
                    boxes = std::to_string(width * height * 2);
  return Chain("Input map 1x1x" + planes + "x" + boxes + "; ",
               "DetectionOutput p map | num_classes: " + std::to_string(classes) +
                   " num_bboxes_per_grid: 2 num_grids_width: " + std::to_string(width) +
                   " num_grids_height: " + std::to_string(height) + " ",
               "share_location: true " + decode);
}

constexpr const char* kYoloV1 = "calc_mode: 1";
constexpr const char* kYoloV2 = "calc_mode: 2 bias: [1, 1.5, 2, 0.5]";
constexpr const char* kYoloV3 = "calc_mode: 3 bias: [8, 12, 16, 4]";

CompileSettings DetectionSettings(bool class_ids = false) {
  CompileSettings settings;
  settings.expand_detection = true;
  settings.detection.image_type = 0;
  settings.detection.image_size_set = true;
  settings.detection.image_width = 64;
  settings.detection.image_height = 32;
  settings.detection.use_class_id = class_ids;
  return settings;
}

// The box unit keeps some boxes of every list.
WalkOptions DetectionWalk() {
  WalkOptions options;
  options.unit_result = [](const Step&) -> Word { return 1000; };
  return options;
}

TEST(DetectionNetworks, ChainsCompileAndWalk) {
  const struct {
    const char* name;
    std::string network;
    bool class_ids = false;
  } rows[] = {
      {"rpn", Chain("Input deltas 1x2x4x16; Input scores 1x2x1x16; ",
                    "Proposal p deltas scores | num_anchors: 16 num_classes: 2 num_coords: 4 ",
                    "calc_mode: 0")},
      {"ssd", Chain("Input deltas 1x1x4x16; Input scores 1x2x1x16; ",
                    "DetectionOutput p deltas scores | num_anchors: 16 num_classes: 2 "
                    "num_coords: 4 ",
                    "calc_mode: 4 share_location: true share_variance: true "
                    "variance: [0.1, 0.1, 0.2, 0.2]")},
      {"yolo v1", Yolo(kYoloV1)},
      {"yolo v1 with ids", Yolo(kYoloV1), true},
      // 64 boxes: five planes fill the output, whose size is a multiple of 256 bytes.
      {"yolo v2", Yolo(kYoloV2, 2, 8, 4)},
      {"yolo v2 with ids", Yolo(kYoloV2, 3), true},
      {"yolo v2 of one class", Yolo(kYoloV2, 1), true},
      {"yolo v3", Yolo(kYoloV3)},
      {"yolo v3 with ids", Yolo(kYoloV3), true},
      {"yolo v3 in slices", Yolo(kYoloV3, 1, 41, 100)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    CompiledNetwork(row.network, DetectionSettings(row.class_ids)).ExpectSound(DetectionWalk());
  }
}

TEST(DetectionNetworks, YoloDecodersRefuseWhatTheyCannotDivideByOrRead) {
  // A map of the first anchor's boxes: calibration reads one anchor size, the tables two.
  ExpectRefused(Chain("Input map 1x1x7x8; ",
                      "DetectionOutput p map | num_classes: 2 num_bboxes_per_grid: 2 "
                      "num_grids_width: 4 num_grids_height: 2 ",
                      "share_location: true calc_mode: 3 bias: [8, 12]"),
                kFailure, "ERROR:yolo bias number 2 is less than 4", DetectionSettings());
  CompileSettings no_image = DetectionSettings();
  no_image.detection.image_width = 0;
  ExpectRefused(Yolo(kYoloV3), kFailure, "ERROR:yolo image size 0x32 is zero", no_image);
  // The other decoders take an image of no size.
  CompiledNetwork(Yolo(kYoloV2), no_image).ExpectSound(DetectionWalk());
}

}  // namespace
}  // namespace tarlen
