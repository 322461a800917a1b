// The max pooling's windows of three rows as they went before the rows' values were counted when
// the kernel is built and the values at a stride of 2 were blended, built at each level of the
// instruction set beside the benchmark.
#pragma once

#include "reference/math/hot/hot_kernels.h"

namespace tarlen {

using MaxWindowsBeforeFn = void (*)(const PoolingWindows& windows, const double* x, double* y);

// Takes only windows whose rows of windows share rows of x (the road that changed).
MaxWindowsBeforeFn MaxWindowsBeforeFor(CpuLevel level);

}  // namespace tarlen
