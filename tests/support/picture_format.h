// How the picture of a network input lies in the host's memory.
#pragma once

#include <cstdint>
#include <optional>

#include "isa/modes.h"

namespace tarlen {

// The mode in which the image unit loads a picture of `image_type`: of the YUV types 2 to 5, the
// ARGB types 6 and 7 and the RGB565 types 8 and 9. Feature maps and planar pictures take data
// loads instead.
inline std::optional<ImageMode> ImageLoadModeOf(uint32_t image_type) {
  switch (image_type) {
    case 2:
      return YUV420_U_LOW;
    case 3:
      return YUV420_V_LOW;
    case 4:
      return YUV422_U_LOW;
    case 5:
      return YUV422_V_LOW;
    case 6:
      return ARGB_B_LOW;
    case 7:
      return ARGB_A_LOW;
    case 8:
      return RGB565_B_LOW;
    case 9:
      return RGB565_R_LOW;
    default:
      return std::nullopt;
  }
}

// The elements of a pixel in the first plane of a picture that the image unit loads in `mode`:
// four of ARGB, two of RGB565, the Y element of YUV. Each element is as wide as the input layer's
// data.
inline uint32_t PixelElements(ImageMode mode) {
  switch (mode) {
    case ARGB_B_LOW:
    case ARGB_A_LOW:
      return 4;
    case RGB565_B_LOW:
    case RGB565_R_LOW:
      return 2;
    default:
      return 1;
  }
}

// The same of a picture of `image_type`; one of the planar types and of a feature map.
inline uint32_t PixelElements(uint32_t image_type) {
  const std::optional<ImageMode> mode = ImageLoadModeOf(image_type);
  return mode ? PixelElements(*mode) : 1;
}

}  // namespace tarlen
