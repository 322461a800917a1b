// Batch-norm statistics as a multiplier and an addend for each channel.
#pragma once

#include "global/status.h"
#include "reference/math/elementwise.h"

namespace tarlen {

// In place, `variance` becomes a = 1 / sqrt(variance + eps) and `mean` becomes b = -mean * a. The
// two are of one length. Fails with kDivisionByZero when a root counts as zero.
Status FoldBatchNorm(double eps, Values mean, Values variance);

}  // namespace tarlen
