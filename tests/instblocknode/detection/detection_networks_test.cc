/*
 * Compiles small detection networks for each decoding mode and walks the resulting programs,
 * checking that they are sound as a whole rather than comparing box values. Network text from the
 * shared builders is paired with settings that switch class ids on or off, and each row compiles
 * afresh, so no state passes between rows. A second test expects compilation to be refused, with
 * an exact message, when a YOLO decoder's anchors or image size are unusable.
 */
#include "detection_networks.h"

#include <gmock/gmock.h>

namespace tarlen {
namespace {

constexpr const char* kYoloV1 = "calc_mode: 1";
// Anchors are width and height pairs, here counted in grid cells. On the 4 by 2 grid over a 64x32
// image a cell is 16 pixels square, so 1 by 1.5 means 16 by 24 pixels.
constexpr const char* kYoloV2 = "calc_mode: 2 bias: [1, 1.5, 2, 0.5]";
// These pairs are in pixels, so decoding divides them by the image size.
constexpr const char* kYoloV3 = "calc_mode: 3 bias: [8, 12, 16, 4]";

TEST(DetectionNetworks, ChainsCompileAndWalk) {
  const struct {
    const char* name;
    // The sliced rows need more than 8192 boxes: 41 x 100 cells of two boxes make 8200, leaving a
    // remainder of 8.
    std::string network;
    bool class_ids = false;
  } rows[] = {
      {"rpn", Chain("Input deltas 1x2x4x16; Input scores 1x2x1x16; ",
                    "Proposal p deltas scores | num_anchors: 16 num_classes: 2 num_coords: 4 ",
                    "calc_mode: 0")},
      {"rpn unclipped with ids",
       Chain("Input deltas 1x2x4x16; Input scores 1x2x1x16; ",
             "Proposal p deltas scores | num_anchors: 16 num_classes: 2 "
             "num_coords: 4 ",
             "calc_mode: 0 clip_bbox: false"),
       true},
      // The boxes of both classes in one row, for a sort of them all.
      {"rpn of one row",
       "Input deltas 1x2x4x16; Input scores 1x2x1x16; Proposal p deltas scores | num_anchors: 16 "
       "num_classes: 2 num_coords: 4 " +
           Out("calc_mode: 0") + Out("param_type: Sort top_k: 8 multi_class_sorting: true") +
           Out("param_type: Nms top_k: 6") +
           Out("param_type: FilterBox top_k: 4 top: 'boxes_report'"),
       true},
      {"rpn in slices", Chain("Input deltas 1x2x4x8200; Input scores 1x2x1x8200; ",
                              "Proposal p deltas scores | num_anchors: 8200 num_classes: 2 "
                              "num_coords: 4 ",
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

// Two boxes a cell need 2 x 2 = 4 bias numbers, so [8, 12] falls short.
TEST(DetectionNetworks, YoloDecodersRefuseWhatTheyCannotDivideByOrRead) {
  // A map of the first anchor's boxes: calibration reads one anchor size, the tables two.
  ExpectRefused(Chain("Input map 1x1x7x8; ",
                      "DetectionOutput p map | num_classes: 2 num_bboxes_per_grid: 2 "
                      "num_grids_width: 4 num_grids_height: 2 ",
                      "share_location: true calc_mode: 3 bias: [8, 12]"),
                kFailure, "ERROR:yolo bias number 2 is less than 4", DetectionSettings());
  CompileSettings no_image = DetectionSettings();
  // Only the width is cleared; the height stays 32, hence 0x32 in the message.
  no_image.detection.image_width = 0;
  ExpectRefused(Yolo(kYoloV3), kFailure, "ERROR:yolo image size 0x32 is zero", no_image);
  // The other decoders take an image of no size.
  CompiledNetwork(Yolo(kYoloV2), no_image).ExpectSound(DetectionWalk());
}

}  // namespace
}  // namespace tarlen
