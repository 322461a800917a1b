/*
 * Rewrites the variances first, because the means are then scaled by the result.
 */
#include "reference/math/batch_norm_fold.h"

#include <vector>

#include "global/log.h"

namespace tarlen {

// A failed division returns with `mean` untouched but `variance` already overwritten.
Status FoldBatchNorm(double eps, Values mean, Values variance) {
  CnnAddScalar(eps, variance);
  CnnPowx(0.5, variance, variance);
  RETURN_IF_FAILED(CnnDiv(std::vector(variance.size(), 1.0), variance, variance));
  CnnScal(-1, mean);
  CnnMul(variance, mean, mean);
  return kOk;
}

}  // namespace tarlen
