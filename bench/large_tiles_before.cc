#include "large_tiles_before.h"

#include "reference/math/hot/packet.h"

namespace tarlen::bench_before::TARLEN_CPU_LEVEL {
namespace {

using tarlen::TARLEN_CPU_LEVEL::kPacketLanes;
using tarlen::TARLEN_CPU_LEVEL::Load;
using tarlen::TARLEN_CPU_LEVEL::Packet;
using tarlen::TARLEN_CPU_LEVEL::Store;

constexpr size_t kLargeTileSize = 6;
constexpr size_t kLargeOutputs = 4;
constexpr size_t kPhases = 4;  // of the columns of a plane under large tiles

// B^T x for a column x of six, with
// B^T = [4 0 -5 0 1 0; 0 -4 -4 1 1 0; 0 4 -4 -1 1 0; 0 -2 -1 2 1 0; 0 2 -1 -2 1 0; 0 4 0 -5 0 1].
template <typename Lanes>
struct LargeColumn {
  Lanes x[kLargeTileSize];
};

template <typename Lanes>
LargeColumn<Lanes> LargeTransform(Lanes x0, Lanes x1, Lanes x2, Lanes x3, Lanes x4, Lanes x5) {
  const Lanes even4 = x4 - 4.0 * x2, odd4 = x3 - 4.0 * x1;  // the parts of rows 1 and 2
  const Lanes even2 = x4 - x2, odd2 = 2.0 * (x3 - x1);      // and of rows 3 and 4
  return {{4.0 * (x0 - x2) + even2, even4 + odd4, even4 - odd4, even2 + odd2, even2 - odd2,
           4.0 * (x1 - x3) + (x5 - x3)}};
}

// A^T x for a column x of six, with A^T = [1 1 1 1 1 0; 0 1 -1 2 -2 0; 0 1 1 4 4 0; 0 1 -1 8 -8 1].
template <typename Lanes>
struct Quad {
  Lanes y[kLargeOutputs];
};

template <typename Lanes>
Quad<Lanes> LargeUntransform(Lanes x0, Lanes x1, Lanes x2, Lanes x3, Lanes x4, Lanes x5) {
  const Lanes sum12 = x1 + x2, difference12 = x1 - x2;
  const Lanes sum34 = x3 + x4, difference34 = x3 - x4;
  return {{x0 + sum12 + sum34, difference12 + 2.0 * difference34, sum12 + 4.0 * sum34,
           difference12 + 8.0 * difference34 + x5}};
}

// The large tiles of a row from `column` on, as many as Lanes holds. Point j of a tile's row lies
// in phase j % 4, one point further on from j = 4.
template <typename Lanes>
void TransformLargeBlock(const TileBand& band, const double* phases, size_t column, double* out) {
  const auto point = [&](size_t i, size_t j) {
    return Load<Lanes>(phases + j % kPhases * band.phase_stride + i * band.plane_pitch + column +
                       j / kPhases);
  };
  LargeColumn<Lanes> rows[kLargeTileSize];  // d B, by rows of d
  for (size_t i = 0; i < kLargeTileSize; ++i)
    rows[i] = LargeTransform(point(i, 0), point(i, 1), point(i, 2), point(i, 3), point(i, 4),
                             point(i, 5));
  for (size_t j = 0; j < kLargeTileSize; ++j) {
    const LargeColumn<Lanes> values = LargeTransform(rows[0].x[j], rows[1].x[j], rows[2].x[j],
                                                     rows[3].x[j], rows[4].x[j], rows[5].x[j]);
    for (size_t i = 0; i < kLargeTileSize; ++i)
      Store(values.x[i], out + (i * kLargeTileSize + j) * band.stride + column);
  }
}

// Output (r, c) of a row of large tiles goes to row 4 * r + c of `scratch`, `columns` long.
template <typename Lanes>
void UntransformLargeBlock(const TileBand& band, const double* m, size_t column, double* scratch) {
  const auto value = [&](size_t i, size_t j) {
    return Load<Lanes>(m + (i * kLargeTileSize + j) * band.stride + column);
  };
  Quad<Lanes> by_column[kLargeTileSize];  // A^T m, by columns of m
  for (size_t j = 0; j < kLargeTileSize; ++j)
    by_column[j] = LargeUntransform(value(0, j), value(1, j), value(2, j), value(3, j), value(4, j),
                                    value(5, j));
  for (size_t r = 0; r < kLargeOutputs; ++r) {
    const Quad<Lanes> row =
        LargeUntransform(by_column[0].y[r], by_column[1].y[r], by_column[2].y[r], by_column[3].y[r],
                         by_column[4].y[r], by_column[5].y[r]);
    for (size_t c = 0; c < kLargeOutputs; ++c)
      Store(row.y[c], scratch + (r * kLargeOutputs + c) * band.columns + column);
  }
}

// Writes output row `r` of a row of large tiles into the row of the plane, as far as it is `width`
// wide, each output plus +0 as StorePairs does.
void StoreQuads(size_t columns, size_t width, const double* scratch, size_t r,
                double* __restrict out) {
  const double* first = scratch + r * kLargeOutputs * columns;
  const size_t whole = width / kLargeOutputs;
  for (size_t column = 0; column < whole; ++column) {
    for (size_t c = 0; c < kLargeOutputs; ++c)
      out[kLargeOutputs * column + c] = first[c * columns + column] + 0.0;
  }
  for (size_t c = 0; whole < columns && kLargeOutputs * whole + c < width; ++c)
    out[kLargeOutputs * whole + c] = first[c * columns + whole] + 0.0;
}

void TransformLargeTiles(const TileBand& band, const double* phases, double* tiles) {
  for (size_t row = 0; row < band.rows; ++row) {
    const double* phases_row = phases + kLargeOutputs * row * band.plane_pitch;
    double* out = tiles + row * band.columns;
    size_t column = 0;
    for (; column + kPacketLanes <= band.columns; column += kPacketLanes)
      TransformLargeBlock<Packet>(band, phases_row, column, out);
    for (; column < band.columns; ++column)
      TransformLargeBlock<double>(band, phases_row, column, out);
  }
}

void WriteLargeTileOutputs(const TileBand& band, const TileOutput& output, const double* tiles,
                           double* plane, double* scratch) {
  const size_t columns = band.columns;
  for (size_t row = 0; row < band.rows; ++row) {
    const double* m = tiles + row * columns;
    size_t column = 0;
    for (; column + kPacketLanes <= columns; column += kPacketLanes)
      UntransformLargeBlock<Packet>(band, m, column, scratch);
    for (; column < columns; ++column) UntransformLargeBlock<double>(band, m, column, scratch);

    for (size_t r = 0; r < kLargeOutputs && kLargeOutputs * row + r < output.height; ++r) {
      StoreQuads(columns, output.width, scratch, r,
                 plane + (kLargeOutputs * row + r) * output.pitch);
    }
  }
}

}  // namespace

extern const LargeTilesBefore kLargeTiles{.transform_large_tiles = TransformLargeTiles,
                                          .write_large_tile_outputs = WriteLargeTileOutputs};

}  // namespace tarlen::bench_before::TARLEN_CPU_LEVEL
