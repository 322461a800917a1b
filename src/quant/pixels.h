// All that calibration asks of OpenCV. Images are planar here: one whole channel after another.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "global/compile_config.h"
#include "global/status.h"

namespace tarlen {

struct ImageShape {
  int32_t channels;  // 1 or 3
  int32_t height;
  int32_t width;

  size_t PlaneSize() const { return static_cast<size_t>(height) * width; }
  size_t Size() const { return channels * PlaneSize(); }
};

// Decodes a file of 8-bit samples and brings it to `shape`. The planes are blue, green and red
// unless `order` is kRgb.
Status DecodeImage(const std::string& path, const ImageShape& shape, RgbOrder order,
                   std::vector<uint8_t>& planes);

// The average of each plane.
std::vector<double> PlaneMeans(std::span<const float> planes, const ImageShape& shape);

}  // namespace tarlen
