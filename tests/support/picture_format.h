// How the picture of a network input lies in the host's memory.
#pragma once

#include <cstdint>

namespace tarlen {

// The elements of a pixel in the first plane of a picture of `image_type`: four of ARGB, two of
// RGB565, one of the planar and YUV types and of a feature map.
inline uint32_t PixelElements(uint32_t image_type) {
  switch (image_type) {
    case 6:
    case 7:
      return 4;
    case 8:
    case 9:
      return 2;
    default:
      return 1;
  }
}

}  // namespace tarlen
