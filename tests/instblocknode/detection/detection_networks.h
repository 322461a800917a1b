// The detection networks of the tests: a detection layer with a decoding, sort, NMS and filter
// entry, compiled with its detection nodes on the accelerator.
#pragma once

#include <string>

#include "support/compile.h"

namespace tarlen {

inline std::string Out(const std::string& fields) {
  return "detection_output_param {" + fields + "}";
}

// A detection layer fed by two inputs, with a decoding, sort, NMS and filter entry.
inline std::string Chain(const std::string& inputs, const std::string& layer,
                         const std::string& decode) {
  return inputs + layer + Out(decode) + Out("param_type: Sort top_k: 8") +
         Out("param_type: Nms top_k: 6") +
         Out("param_type: FilterBox top_k: 4 top: 'boxes_report'");
}

// A YOLO head on a grid of `width` x `height` cells of two boxes, each box a column of the map.
inline std::string Yolo(const std::string& decode, int classes = 2, int width = 4, int height = 2) {
  const std::string planes = std::to_string(5 + classes),
                    boxes = std::to_string(width * height * 2);
  return Chain("Input map 1x1x" + planes + "x" + boxes + "; ",
               "DetectionOutput p map | num_classes: " + std::to_string(classes) +
                   " num_bboxes_per_grid: 2 num_grids_width: " + std::to_string(width) +
                   " num_grids_height: " + std::to_string(height) + " ",
               "share_location: true " + decode);
}

inline CompileSettings DetectionSettings(bool class_ids = false) {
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
inline WalkOptions DetectionWalk() {
  WalkOptions options;
  options.unit_result = [](const Step&) -> Word { return 1000; };
  return options;
}

}  // namespace tarlen
