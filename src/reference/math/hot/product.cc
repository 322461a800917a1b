#include "reference/math/hot/product.h"

#include <Eigen/Core>

namespace tarlen::TARLEN_CPU_LEVEL {
namespace {

using Matrix = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using Stride = Eigen::OuterStride<>;
using Operand = Eigen::Map<const Matrix>;
using StridedOperand = Eigen::Map<const Matrix, Eigen::Unaligned, Stride>;
using Result = Eigen::Map<Matrix, Eigen::Unaligned, Stride>;

template <typename Left>
void AccumulateWith(const Left& left, const MatrixProduct& p) {
  Result c(p.c, p.m, p.n, Stride(p.c_row_stride));
  const Stride stride(p.b_row_stride);
  if (p.trans_b) {
    c.noalias() += p.alpha * left * StridedOperand(p.b, p.n, p.k, stride).transpose();
  } else {
    c.noalias() += p.alpha * left * StridedOperand(p.b, p.k, p.n, stride);
  }
}

}  // namespace

void AccumulateProduct(const MatrixProduct& product) {
  if (product.trans_a) {
    AccumulateWith(Operand(product.a, product.k, product.m).transpose(), product);
  } else {
    AccumulateWith(Operand(product.a, product.m, product.k), product);
  }
}

}  // namespace tarlen::TARLEN_CPU_LEVEL
