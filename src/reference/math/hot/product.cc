#include "reference/math/hot/product.h"

#include <Eigen/Core>
#include <algorithm>
#include <memory>
#include <new>

namespace tarlen::TARLEN_CPU_LEVEL {
namespace {

namespace blas = Eigen::internal;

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

// Eigen computes a product of row-major matrices as its transpose: its left operand is our b, its
// right one our a, and its rows are our columns.
using Traits = blas::gebp_traits<double, double>;
static_assert(Traits::nr == 4, "the packed weights lie in panels of four rows");
using Weights = blas::const_blas_data_mapper<double, ptrdiff_t, Eigen::ColMajor>;
using Destination = blas::blas_data_mapper<double, ptrdiff_t, Eigen::ColMajor, Eigen::Unaligned, 1>;

// The blocks in which Eigen's product of these sizes goes: of the depth, of our columns and of
// our rows. The depth's depends on the depth alone.
struct Blocks {
  ptrdiff_t depth;
  ptrdiff_t columns;
  ptrdiff_t rows;
};

Blocks BlocksOf(ptrdiff_t m, ptrdiff_t n, ptrdiff_t k) {
  Blocks blocks{.depth = k, .columns = n, .rows = m};
  blas::computeProductBlockingSizes<double, double, 1>(blocks.depth, blocks.columns, blocks.rows);
  return blocks;
}

// Our rows that one call of Eigen's kernel takes, so that each panel of the packed weights, read
// from memory once, serves all the columns while it lies in the first level's cache. Whole panels,
// so that every sum goes through the very loop of Eigen's own product.
constexpr ptrdiff_t kRowsAtATime = 4 * Traits::nr;

// Room for `values` doubles on a boundary of 64 bytes, kept for the next call with the same use,
// and grown as it asks for more. No container of the standard library: the instances of its
// templates would be code that every level shares.
enum class Use { kPackedColumns, kPlainWeights };

template <Use>
double* Room(size_t values) {
  struct Free {
    void operator()(double* p) const { ::operator delete[](p, std::align_val_t{64}); }
  };
  thread_local std::unique_ptr<double[], Free> room;
  thread_local size_t capacity = 0;
  if (values > capacity) {
    room.reset(
        static_cast<double*>(::operator new[](values * sizeof(double), std::align_val_t{64})));
    capacity = values;
  }
  return room.get();
}

// Eigen's own product, but for the weights, which are packed already.
template <int kColumnsOrder>
void MultiplyPacked(const MatrixProduct& p, const Blocks& blocks) {
  using Columns = blas::const_blas_data_mapper<double, ptrdiff_t, kColumnsOrder>;
  blas::gemm_pack_lhs<double, ptrdiff_t, Columns, Traits::mr, Traits::LhsProgress,
                      Traits::LhsPacket4Packing, kColumnsOrder>
      pack_columns;
  blas::gebp_kernel<double, double, ptrdiff_t, Destination, Traits::mr, Traits::nr, false, false>
      kernel;
  const Columns columns(p.b, p.b_row_stride);
  const Destination destination(p.c, p.c_row_stride);
  const ptrdiff_t block_columns = std::min(p.n, blocks.columns);
  double* packed_columns = Room<Use::kPackedColumns>(block_columns * blocks.depth);
  for (ptrdiff_t j = 0; j < p.n; j += block_columns) {
    const ptrdiff_t width = std::min(block_columns, p.n - j);
    for (ptrdiff_t d = 0; d < p.k; d += blocks.depth) {
      const ptrdiff_t depth = std::min(blocks.depth, p.k - d);
      pack_columns(packed_columns, columns.getSubMapper(j, d), depth, width);
      const double* weights = p.a + d * p.m;
      for (ptrdiff_t i = 0; i < p.m; i += kRowsAtATime) {
        kernel(destination.getSubMapper(j, i), packed_columns, weights + i * depth, width, depth,
               std::min(kRowsAtATime, p.m - i), p.alpha);
      }
    }
  }
}

// The plain matrix of packed weights: panels of four rows a column after the other, then each of
// the rows left over whole, in every block of the depth.
void UnpackWeights(const double* packed, ptrdiff_t m, ptrdiff_t k, ptrdiff_t depth_block,
                   double* a) {
  const ptrdiff_t panels = m / Traits::nr * Traits::nr;
  for (ptrdiff_t d = 0; d < k; d += depth_block) {
    const ptrdiff_t depth = std::min(depth_block, k - d);
    const double* block = packed + d * m;
    for (ptrdiff_t i = 0; i < panels; i += Traits::nr) {
      for (ptrdiff_t t = 0; t < depth; ++t) {
        for (ptrdiff_t r = 0; r < Traits::nr; ++r)
          a[(i + r) * k + d + t] = block[i * depth + t * Traits::nr + r];
      }
    }
    for (ptrdiff_t i = panels; i < m; ++i) std::copy_n(block + i * depth, depth, a + i * k + d);
  }
}

}  // namespace

ptrdiff_t PackWeights(const double* a, ptrdiff_t m, ptrdiff_t k, double* packed) {
  const ptrdiff_t depth_block = BlocksOf(m, m, k).depth;
  blas::gemm_pack_rhs<double, ptrdiff_t, Weights, Traits::nr, Eigen::ColMajor> pack;
  const Weights weights(a, k);
  for (ptrdiff_t d = 0; d < k; d += depth_block)
    pack(packed + d * m, weights.getSubMapper(d, 0), std::min(depth_block, k - d), m);
  return depth_block;
}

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
  if (product.a_depth_block != 0) {
    // Eigen takes a product to its blocked kernel unless it is empty, of one row or column, or
    // small; those, and weights packed by another level's blocks, go by the plain matrix.
    const bool blocked = product.m > 1 && product.n > 1 && product.k > 0 &&
                         product.m + product.n + product.k >= EIGEN_GEMM_TO_COEFFBASED_THRESHOLD;
    const Blocks blocks = BlocksOf(product.m, product.n, product.k);
    if (blocked && blocks.depth == product.a_depth_block) {
      if (product.trans_b) {
        MultiplyPacked<Eigen::RowMajor>(product, blocks);
      } else {
        MultiplyPacked<Eigen::ColMajor>(product, blocks);
      }
      return;
    }
    double* plain = Room<Use::kPlainWeights>(product.m * product.k);
    UnpackWeights(product.a, product.m, product.k, product.a_depth_block, plain);
    MatrixProduct unpacked = product;
    unpacked.a = plain;
    unpacked.a_depth_block = 0;
    AccumulateProduct(unpacked);
    return;
  }
  if (product.trans_a) {
    AccumulateWith(Operand(product.a, product.k, product.m).transpose(), product);
  } else {
    AccumulateWith(Operand(product.a, product.m, product.k), product);
  }
}

}  // namespace tarlen::TARLEN_CPU_LEVEL
