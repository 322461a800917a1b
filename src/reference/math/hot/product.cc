#include "reference/math/hot/product.h"

#include <Eigen/Core>

namespace tarlen::TARLEN_CPU_LEVEL {
namespace {

using Matrix = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using Stride = Eigen::OuterStride<>;
using Operand = Eigen::Map<const Matrix>;
using StridedOperand = Eigen::Map<const Matrix, Eigen::Unaligned, Stride>;
using Result = Eigen::Map<Matrix, Eigen::Unaligned, Stride>;
using Vector = Eigen::Map<Eigen::VectorXd>;
using ConstVector = Eigen::Map<const Eigen::VectorXd>;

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

// Eigen's matrix-vector kernel scales each whole sum by alpha; its product of a single row by a
// matrix rounds otherwise where alpha is not 1.
void AccumulateMatrixVector(const MatrixVectorProduct& p) {
  const Operand a(p.a, p.m, p.n);
  if (p.trans_a) {
    Vector(p.y, p.n).noalias() += p.alpha * a.transpose() * ConstVector(p.x, p.m);
  } else {
    Vector(p.y, p.m).noalias() += p.alpha * a * ConstVector(p.x, p.n);
  }
}

void AccumulateProduct(const MatrixProduct& product) {
  if (product.trans_a) {
    AccumulateWith(Operand(product.a, product.k, product.m).transpose(), product);
  } else {
    AccumulateWith(Operand(product.a, product.m, product.k), product);
  }
}

}  // namespace tarlen::TARLEN_CPU_LEVEL
