// A part of the network that the accelerator runs as one task.
#pragma once

#include <cstdint>
#include <vector>

#include "opgraph/detection_settings.h"
#include "opgraph/op_node.h"

namespace tarlen {

struct Segment {
  NodeList nodes;  // in execution order; a node's id is its position
  QarnNetType net_type = QarnNetType::kPlain;
  bool single_batch = false;  // branches with and without batch ops join, so it cannot run a batch

  NodeList input_nodes, report_nodes, roi_nodes;  // in the order of `nodes`
  std::vector<uint32_t> norm_types;               // one for each input node
  DetectionSettings detection;
};

}  // namespace tarlen
