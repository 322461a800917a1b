#include "reference/math/gemm.h"

#include "reference/math/hot/hot_kernels.h"

namespace tarlen {

void CnnGemm(ConstValues a, ConstValues b, Values c, const GemmParam& param) {
  const Values result = c.first(param.m * param.n);
  if (param.beta == 0) {
    CnnSet(0, result);
  } else if (param.beta != 1) {
    CnnScal(param.beta, result);
  }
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

// Taken as the row x times the other transpose of A, for which Eigen uses its matrix-vector kernel.
void CnnGemv(ConstValues a, ConstValues x, Values y, const GemmParam& param) {
  CnnGemm(x, a, y,
          {.trans_b = !param.trans_a,
           .m = 1,
           .n = param.trans_a ? param.n : param.m,
           .k = param.trans_a ? param.m : param.n,
           .alpha = param.alpha,
           .beta = param.beta});
}

}  // namespace tarlen
