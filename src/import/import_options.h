// The settings that the compile driver hands to the import.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "global/compile_config.h"
#include "opgraph/op_type.h"

namespace tarlen {

struct ImportOptions {
  RgbOrder rgb_order = RgbOrder::kNotConfigured;
  uint32_t max_roi_frame_cnt = 0;
  std::vector<std::string> roi_coordinate_files;  // one for each ROI layer
  int32_t batch_value = 1;                        // 1, or 256 when compiling for a batch
  bool description_only = false;                  // no weights are read
  uint32_t image_count = 1;                       // of the first calibration list
  QarnNetType net_type = QarnNetType::kPlain;
};

struct ImportDetectionOptions {
  int32_t min_width = 0;
  int32_t min_height = 0;
  int32_t low_score_threshold = 0;
  int32_t nms_threshold = 0;
  bool use_class_id = false;
  bool image_size_set = false;
  uint32_t image_type = kImageTypeFeatureMap;  // of the first input
  int32_t image_height = 0;
  int32_t image_width = 0;
  std::vector<std::string> anchor_files;  // one for each DecBbox node, in order
};

// The sizes of a detection layer that is to run on the accelerator.
struct DetectionCounts {
  int32_t num_anchors = 0;  // per position
  int32_t num_coords = 0;
  int32_t num_classes = 0;
  int32_t detection_count_4 = 0;  // only passed on to the nodes
  int32_t num_bboxes_per_grid = 0;
  int32_t num_grids_width = 0;
  int32_t num_grids_height = 0;
};

}  // namespace tarlen
