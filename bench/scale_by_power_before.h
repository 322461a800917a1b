// The power of LRN's scales in its earlier vector form, built at each level of the instruction set.
#pragma once

#include <cstddef>

#include "reference/math/hot/hot_kernels.h"

namespace tarlen {

using ScaleByPowerBeforeFn = double (*)(size_t n, double beta, const double* scale, const double* x,
                                        double* y);

ScaleByPowerBeforeFn ScaleByPowerBeforeFor(CpuLevel level);

}  // namespace tarlen
