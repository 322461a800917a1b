// A max pooling's windows as they went before the small planes took a border: a block for each
// way the windows meet the edges of the picture, and a call of the kernel for each block and plane.
#pragma once

#include "opgraph/op_node.h"

namespace tarlen {

// The maxima of every plane of the node's input, without positions, into `output`.
void MaxPoolingBefore(const OpNode& node, const double* input, double* output);

}  // namespace tarlen
