// The transforms of the minimal filtering of 3 x 3 windows, two by two outputs at a time. They add
// and subtract only, so that a tile of small integers stays exact. Each works on a row of tiles,
// a packet of neighbours at a time, and the last ones one by one.
#include "reference/math/hot/tiles.h"

#include "reference/math/hot/packet.h"

namespace tarlen::TARLEN_CPU_LEVEL {
namespace {

constexpr size_t kTileSize = 4;

// Lanes is double or Packet.
template <typename Lanes>
Lanes Load(const double* x) {
  Lanes values;
  __builtin_memcpy(&values, x, sizeof(values));
  return values;
}

template <typename Lanes>
void Store(Lanes values, double* y) {
  __builtin_memcpy(y, &values, sizeof(values));
}

// B^T x for a column x of four, with B^T = [1 0 -1 0; 0 1 1 0; 0 -1 1 0; 0 1 0 -1].
template <typename Lanes>
struct Column {
  Lanes x0, x1, x2, x3;
};

template <typename Lanes>
Column<Lanes> Transform(Lanes x0, Lanes x1, Lanes x2, Lanes x3) {
  return {x0 - x2, x1 + x2, x2 - x1, x1 - x3};
}

// A^T x for a column x of four, with A^T = [1 1 1 0; 0 1 -1 -1].
template <typename Lanes>
struct Pair {
  Lanes first, second;
};

template <typename Lanes>
Pair<Lanes> Untransform(Lanes x0, Lanes x1, Lanes x2, Lanes x3) {
  return {x0 + x1 + x2, x1 - x2 - x3};
}

// The tiles of a row from `column` on, as many as Lanes holds.
template <typename Lanes>
void TransformBlock(const TileBand& band, const double* even, const double* odd, size_t column,
                    double* out) {
  const size_t pitch = band.plane_pitch;
  Column<Lanes> rows[kTileSize];  // d B, by rows of d
  for (size_t i = 0; i < kTileSize; ++i) {
    const double* e = even + i * pitch + column;
    const double* o = odd + i * pitch + column;
    rows[i] = Transform(Load<Lanes>(e), Load<Lanes>(o), Load<Lanes>(e + 1), Load<Lanes>(o + 1));
  }
  const auto store = [&](size_t j, const Column<Lanes>& values) {
    Store(values.x0, out + (0 * kTileSize + j) * band.stride + column);
    Store(values.x1, out + (1 * kTileSize + j) * band.stride + column);
    Store(values.x2, out + (2 * kTileSize + j) * band.stride + column);
    Store(values.x3, out + (3 * kTileSize + j) * band.stride + column);
  };
  store(0, Transform(rows[0].x0, rows[1].x0, rows[2].x0, rows[3].x0));
  store(1, Transform(rows[0].x1, rows[1].x1, rows[2].x1, rows[3].x1));
  store(2, Transform(rows[0].x2, rows[1].x2, rows[2].x2, rows[3].x2));
  store(3, Transform(rows[0].x3, rows[1].x3, rows[2].x3, rows[3].x3));
}

// The outputs of a row of tiles, as the rows of their first and of their second columns. They lie
// one after the other in `scratch`, each `columns` long.
struct OutputRows {
  OutputRows(double* scratch, size_t columns)
      : upper_first(scratch),
        upper_second(scratch + columns),
        lower_first(scratch + 2 * columns),
        lower_second(scratch + 3 * columns) {}

  double* upper_first;
  double* upper_second;
  double* lower_first;
  double* lower_second;
};

template <typename Lanes>
void UntransformBlock(const TileBand& band, const double* m, size_t column, const OutputRows& out) {
  Pair<Lanes> by_column[kTileSize];  // A^T m, by columns of m
  for (size_t j = 0; j < kTileSize; ++j) {
    const double* at = m + j * band.stride + column;
    by_column[j] = Untransform(Load<Lanes>(at), Load<Lanes>(at + kTileSize * band.stride),
                               Load<Lanes>(at + 2 * kTileSize * band.stride),
                               Load<Lanes>(at + 3 * kTileSize * band.stride));
  }
  const Pair<Lanes> upper =
      Untransform(by_column[0].first, by_column[1].first, by_column[2].first, by_column[3].first);
  const Pair<Lanes> lower = Untransform(by_column[0].second, by_column[1].second,
                                        by_column[2].second, by_column[3].second);
  Store(upper.first, out.upper_first + column);
  Store(upper.second, out.upper_second + column);
  Store(lower.first, out.lower_first + column);
  Store(lower.second, out.lower_second + column);
}

// Adds a row of tiles' outputs to the row of the plane, as far as it is `width` wide.
void AddPairs(size_t columns, size_t width, const double* first, const double* second,
              double* __restrict out) {
  const size_t whole = width / 2;
  for (size_t column = 0; column < whole; ++column) {
    out[2 * column] += first[column];
    out[2 * column + 1] += second[column];
  }
  if (whole < columns) out[2 * whole] += first[whole];
}

}  // namespace

void TransformTiles(const TileBand& band, const double* even, const double* odd, double* tiles) {
  for (size_t row = 0; row < band.rows; ++row) {
    const double* even_row = even + 2 * row * band.plane_pitch;
    const double* odd_row = odd + 2 * row * band.plane_pitch;
    double* out = tiles + row * band.columns;
    size_t column = 0;
    for (; column + kPacketLanes <= band.columns; column += kPacketLanes)
      TransformBlock<Packet>(band, even_row, odd_row, column, out);
    for (; column < band.columns; ++column)
      TransformBlock<double>(band, even_row, odd_row, column, out);
  }
}

void AddTileOutputs(const TileBand& band, const TileOutput& output, const double* tiles,
                    double* plane, double* scratch) {
  const size_t columns = band.columns;
  const OutputRows rows(scratch, columns);
  for (size_t row = 0; row < band.rows; ++row) {
    const double* m = tiles + row * columns;
    size_t column = 0;
    for (; column + kPacketLanes <= columns; column += kPacketLanes)
      UntransformBlock<Packet>(band, m, column, rows);
    for (; column < columns; ++column) UntransformBlock<double>(band, m, column, rows);

    double* out = plane + 2 * row * output.pitch;
    AddPairs(columns, output.width, rows.upper_first, rows.upper_second, out);
    if (2 * row + 1 < output.height)
      AddPairs(columns, output.width, rows.lower_first, rows.lower_second, out + output.pitch);
  }
}

}  // namespace tarlen::TARLEN_CPU_LEVEL
