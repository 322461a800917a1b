// Batch-norm statistics as a multiplier and an addend for each channel: the build folds those of a
// BatchNorm on vectors, and the reference forwards those of one on feature maps.
#pragma once

#include <span>

#include "global/status.h"

namespace tarlen {

// In place, `variance` becomes a = 1 / sqrt(variance + eps) and `mean` becomes b = -mean * a. The
// two are of one length. Fails with kDivisionByZero when a root counts as zero, and leaves `mean`
// as it was.
Status FoldBatchNorm(double eps, std::span<double> mean, std::span<double> variance);

}  // namespace tarlen
