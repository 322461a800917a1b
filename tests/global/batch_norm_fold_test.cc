/*
 * Folds one mean and variance pair in place and checks the numbers: 1 / sqrt(3 + 1) = 0.5, and -1
 * * 0.5 = -0.5.
 */
#include "global/public_functions/batch_norm_fold.h"

#include <gmock/gmock.h>

#include "global/public_functions/near_zero.h"
#include "support/workspace.h"

namespace tarlen {
namespace {

using ::testing::ElementsAre;

TEST(BatchNormFold, GivesMultiplierAndAddendOrRefusesAZeroRoot) {
  const Workspace workspace;
  std::vector<double> mean{1}, variance{3};
  EXPECT_EQ(FoldBatchNorm(1, mean, variance), kOk);
  EXPECT_THAT(variance, ElementsAre(0.5));
  EXPECT_THAT(mean, ElementsAre(-0.5));
  // The variance is now 0.5 from the first call, so adding -0.5 gives the zero root.
  EXPECT_EQ(FoldBatchNorm(-0.5, mean, variance), kDivisionByZero);
}

}  // namespace
}  // namespace tarlen
