/*
 * Computes matrix products in two steps: the result is first scaled by beta, then a kernel from
 * Hot() adds alpha times the product to it. Since the scaling writes before the kernel reads, the
 * result must not share memory with an operand.
 */
#include "reference/math/gemm.h"

#include "reference/math/hot/hot_kernels.h"

namespace tarlen {
namespace {

// A beta of 0 clears the result, so that nothing it held survives, NaN included.
void ScaleByBeta(double beta, Values result) {
  if (beta == 0) {
    CnnSet(0, result);
  } else if (beta != 1) {
    // A beta of 1 falls through both branches and saves a pass over the result.
    CnnScal(beta, result);
  }
}

}  // namespace

void CnnGemm(ConstValues a, ConstValues b, Values c, const GemmParam& param) {
  const Values result = c.first(param.m * param.n);
  ScaleByBeta(param.beta, result);
  // The stride of b follows its stored shape: with n = 3 and k = 4 its rows hold 3 values, or 4
  // when it is transposed.
  Hot().accumulate_product({.a = a.first(param.m * param.k).data(),
                            .b = b.first(param.k * param.n).data(),
                            .c = result.data(),
                            .trans_a = param.trans_a,
                            .trans_b = param.trans_b,
                            .m = param.m,
                            .n = param.n,
                            .k = param.k,
                            .b_row_stride = param.trans_b ? param.k : param.n,
                            .c_row_stride = param.n,
                            .alpha = param.alpha});
}

// Here m and n describe a as stored, so a transposed 2 x 3 matrix takes 2 values of x and gives 3
// of y.
void CnnGemv(ConstValues a, ConstValues x, Values y, const GemmParam& param) {
  const Values result = y.first(param.trans_a ? param.n : param.m);
  ScaleByBeta(param.beta, result);
  Hot().accumulate_matrix_vector({.a = a.first(param.m * param.n).data(),
                                  .x = x.first(param.trans_a ? param.m : param.n).data(),
                                  .y = result.data(),
                                  .trans_a = param.trans_a,
                                  .m = param.m,
                                  .n = param.n,
                                  .alpha = param.alpha});
}

}  // namespace tarlen
