// The parameters of a depthwise convolution: one block for all channels. Each group of channels has
// its biases first, then a line for each tap.
#pragma once

#include "memory/weights/param_block.h"

namespace tarlen {

Status LayOutDepthwise(const OpNode& node, const BlockSink& store);

}  // namespace tarlen
