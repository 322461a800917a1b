// Matrix products on row-major arrays of doubles.
#pragma once

#include <cstddef>

#include "reference/math/elementwise.h"

namespace tarlen {

struct GemmParam {
  bool trans_a = false;
  bool trans_b = false;
  ptrdiff_t m = 0;
  ptrdiff_t n = 0;
  ptrdiff_t k = 0;
  double alpha = 1;
  double beta = 0;  // 0 discards what the result held, NaN included
};

// C = alpha * op(A) * op(B) + beta * C, where op(A) is m x k and op(B) is k x n.
void CnnGemm(ConstValues a, ConstValues b, Values c, const GemmParam& param);

// y = alpha * op(A) * x + beta * y, where A is stored m x n; `trans_b` and `k` are not read.
void CnnGemv(ConstValues a, ConstValues x, Values y, const GemmParam& param);

}  // namespace tarlen
