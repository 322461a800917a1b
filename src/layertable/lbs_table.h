// The simulator's layer table, written on the simulation road in place of the model file: a head,
// then for each segment a head of its inputs, outputs, ROI layers and box decoding and a body of
// one fixed-size entry per layer, then a parameter area with the layers' bulk data. A CRC covers
// the whole file.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "global/status.h"
#include "opgraph/detection_settings.h"
#include "opgraph/op_node.h"

namespace tarlen {

inline constexpr Status kLayerTableNotWritten{0xD0100};
inline constexpr Status kBadRoiNodeCount{0xD0200};
inline constexpr Status kBadSegmentLists{0xD0400};

// One segment as the post-optimiser left it, borrowed.
struct LbsSegment {
  std::span<OpNode* const> layers;  // in execution order
  std::span<OpNode*const> inputs, outputs, rois;
  std::span<const uint32_t> norm_types;  // one for each input
  QarnNetType net_type = QarnNetType::kPlain;
  DetectionSettings detection;
};

struct LbsSettings {
  std::string model_name = "inst";  // the file is this with ".zv"
  uint32_t arch_num = 0;
  uint32_t internal_stride = 16;
  uint32_t recurrent_tmax = 0;  // of recurrent segments
  uint32_t tmp_buf_size = 0;    // the one buffer that all segments share
};

class LbsTable {
 public:
  LbsTable(std::vector<LbsSegment> segments, LbsSettings settings)
      : m_segments(std::move(segments)), m_settings(std::move(settings)) {}

  // Builds the whole table in memory, and only then writes the file.
  Status WriteOutLBSTable() const;

 private:
  std::vector<LbsSegment> m_segments;
  LbsSettings m_settings;
};

}  // namespace tarlen
