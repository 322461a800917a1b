// Reads the anchors of a DecBbox node from a text file of whole records: four values for Faster
// R-CNN, four and their four variances for SSD, two for YOLOv2.
#pragma once

#include <string>
#include <vector>

#include "global/status.h"
#include "opgraph/op_node.h"

namespace tarlen {

// Reads the first file of the list, and takes it off the list.
Status ReadAnchorsInfo(std::vector<std::string>& anchor_files, OpNode& node);

}  // namespace tarlen
