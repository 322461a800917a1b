// The parameters of an inner product, cut as its block node has decided: into blocks of inputs, and
// each of those into blocks of outputs. The biases travel with the last block of inputs.
#pragma once

#include "memory/weights/param_block.h"

namespace tarlen {

// Also records in the node how many blocks of outputs a block of inputs has.
Status LayOutFc(OpNode& node, const BlockSink& store);

}  // namespace tarlen
