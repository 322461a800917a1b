// The fixed-point multipliers and addends with which the output unit scales an accumulator.
#pragma once

#include <cstdint>

#include "global/status.h"
#include "reference/forward.h"

namespace tarlen {

// The format of a multiplier: the unit's beta setting, and the fraction bits that go with it.
struct DeltaModePos {
  int32_t mode;
  int32_t position;
};

// The format for multipliers whose largest magnitude is `value`.
DeltaModePos GetDeltaModePos(const ForwardContext& context, const OpNode& node, double value);

// After calibration, makes the words and the beta setting of a convolution or deconvolution with a
// merged BatchNorm or Scale. The node's doubles become what the words stand for.
Status BnScaleParaQuant(const ForwardContext& context, OpNode& node);

}  // namespace tarlen
