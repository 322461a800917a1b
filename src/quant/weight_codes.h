// Turns the weights of a convolution or inner product into the accelerator's logarithmic codes.
#pragma once

#include "global/status.h"
#include "reference/forward.h"

namespace tarlen {

// Leaves the codes, their delta and its factor in the node, and replaces the weights by the values
// of their codes. An inner product first loses the smallest `sparse_rate` of its weights.
Status QuantizeWeights(const ForwardContext& context, OpNode& node, double sparse_rate);

}  // namespace tarlen
