// The matrix product of the instruction-set level being built.
#pragma once

#include "reference/math/hot/hot_kernels.h"

namespace tarlen::TARLEN_CPU_LEVEL {

void AccumulateProduct(const MatrixProduct& product);
ptrdiff_t PackWeights(const double* a, ptrdiff_t m, ptrdiff_t k, double* packed);
void AccumulateMatrixVector(const MatrixVectorProduct& product);

}  // namespace tarlen::TARLEN_CPU_LEVEL
