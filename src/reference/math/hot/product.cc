#include "reference/math/hot/product.h"

#include <Eigen/Core>

namespace tarlen::TARLEN_CPU_LEVEL {
namespace {

using Matrix = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using Operand = Eigen::Map<const Matrix>;
using Result = Eigen::Map<Matrix, Eigen::Unaligned, Eigen::OuterStride<>>;

template <typename Left>
void AccumulateWith(const Left& left, const MatrixProduct& p) {
  Result c(p.c, p.m, p.n, Eigen::OuterStride<>(p.c_row_stride));
  if (p.trans_b) {
    c.noalias() += p.alpha * left * Operand(p.b, p.n, p.k).transpose();
  } else {
    c.noalias() += p.alpha * left * Operand(p.b, p.k, p.n);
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
