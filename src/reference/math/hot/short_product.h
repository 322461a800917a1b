// Products of few columns without packing their operands, for the levels whose blocked kernel it
// follows.
#pragma once

#include "reference/math/hot/hot_kernels.h"

namespace tarlen::TARLEN_CPU_LEVEL {

// Adds the product as Eigen's blocked kernel of this level would, to the bit, and returns true; or
// returns false, having done nothing, where it does not take the product.
bool AccumulateShortProduct(const MatrixProduct& product);

}  // namespace tarlen::TARLEN_CPU_LEVEL
