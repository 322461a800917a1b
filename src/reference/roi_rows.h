// The ROIs of the calibration pictures, as the ROI coordinate file lists them.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "global/status.h"
#include "reference/forward.h"

namespace tarlen {

// Picture, x1, y1, x2, y2, in pixels of the input picture.
using RoiRow = std::array<float, 5>;

// Checks a list of the ROIs of all pictures, orders it by picture, keeping the order within one,
// and counts the ROIs of each picture.
Status SetRoisInfo(const ForwardContext& context, std::vector<RoiRow>& rows,
                   std::vector<uint32_t>& counts);

}  // namespace tarlen
