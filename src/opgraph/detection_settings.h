// The detection nodes of a segment, as the model file tells the runtime of them.
#pragma once

#include <cstdint>

namespace tarlen {

struct DetectionSettings {
  enum Flag : uint32_t {
    kDecBbox = 1 << 0,
    kNms = 1 << 1,
    kFilterBox = 1 << 2,
    kSort = 1 << 3,
    kPriorBoxes = 1 << 4,     // the last DecBbox decodes for RPN or SSD
    kVarianceTable = 1 << 5,  // and keeps a variance for every box
  };

  uint32_t flags = 0;
  uint32_t box_num = 0;
  uint32_t variance_box_num = 0;

  bool HasDetectionNode() const { return flags & (kDecBbox | kNms | kFilterBox | kSort); }
  bool HasBoxCounts() const { return flags & (kPriorBoxes | kVarianceTable); }
};

}  // namespace tarlen
