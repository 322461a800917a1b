// The parameters of a convolution or deconvolution. A block opens with a line of output-unit
// records, and holds four output channels in 8 bit or one in 16 bit.
#pragma once

#include "memory/weights/param_block.h"

namespace tarlen {

Status LayOutConv(const OpNode& node, uint32_t arch_num, const BlockSink& store);

}  // namespace tarlen
