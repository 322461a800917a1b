#include "global/public_functions/batch_norm_fold.h"

#include <cmath>

#include "global/log.h"
#include "global/public_functions/near_zero.h"

namespace tarlen {

// The root is a power of one half: std::sqrt may differ from it in the last bit, and that bit can
// reach a weight code.
Status FoldBatchNorm(double eps, std::span<double> mean, std::span<double> variance) {
  for (double& value : variance) {
    const double root = std::pow(value + eps, 0.5);
    if (CountsAsZero(root)) return LOG_FAILURE(kDivisionByZero, "divide num is zero error!\n");
    value = 1.0 / root;
  }
  for (size_t i = 0; i < mean.size(); ++i) mean[i] = variance[i] * -mean[i];
  return kOk;
}

}  // namespace tarlen
