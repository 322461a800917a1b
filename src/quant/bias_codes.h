// One step of a node's accumulator stands for the real value A. The output unit multiplies by A,
// and the biases are counted in it.
#pragma once

#include "global/status.h"
#include "reference/forward.h"

namespace tarlen {

inline constexpr Status kUnknownOpType{0x8001F};

// Once the node's deltas are final, sets its output unit and makes its bias codes. The biases
// become the values of their codes.
Status QuantizeBias(const ForwardContext& context, OpNode& node);

}  // namespace tarlen
