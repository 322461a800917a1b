// Reads the lists of calibration inputs, one for each input layer. Only the names are checked here;
// the quantiser opens the images.
#pragma once

#include "global/compile_config.h"
#include "global/status.h"

namespace tarlen {

inline constexpr Status kInputCountMismatch{0x20001};

struct CalibrationInputs {
  ImageLists image_lists;
  uint32_t image_count = 0;  // of the first list; only a recurrent network's lists may differ
  RgbOrder rgb_order = RgbOrder::kNotConfigured;
};

// Also gives a single list without an image type the default type, and makes the internal stride
// the row alignment of all op nodes created from now on.
Status InitForCompile(CompileConfig& config, CalibrationInputs& inputs);

}  // namespace tarlen
