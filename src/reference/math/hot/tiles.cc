// The transforms of the minimal filtering of 3 x 3 windows, two by two or four by four outputs at a
// time. They add, subtract and multiply by powers of two only, so that a tile of small integers
// stays exact. Each works on a row of tiles, a packet of neighbours at a time, the last packet
// overlapping the one before; one tile at a time only where a row is shorter than a packet, or
// where the plane cuts a tile's outputs.
#include "reference/math/hot/tiles.h"

#include <algorithm>

#include "reference/math/hot/packet.h"

namespace tarlen::TARLEN_CPU_LEVEL {
namespace {

constexpr size_t kTileSize = 4;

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

// A^T m A of the tiles from `column` on, as many as Lanes holds: their upper and lower rows of
// outputs, each as the first and the second output of every tile.
template <typename Lanes>
Pair<Pair<Lanes>> UntransformTiles(const TileBand& band, const double* m, size_t column) {
  Pair<Lanes> by_column[kTileSize];  // A^T m, by columns of m
  for (size_t j = 0; j < kTileSize; ++j) {
    const double* at = m + j * band.stride + column;
    by_column[j] = Untransform(Load<Lanes>(at), Load<Lanes>(at + kTileSize * band.stride),
                               Load<Lanes>(at + 2 * kTileSize * band.stride),
                               Load<Lanes>(at + 3 * kTileSize * band.stride));
  }
  return {
      Untransform(by_column[0].first, by_column[1].first, by_column[2].first, by_column[3].first),
      Untransform(by_column[0].second, by_column[1].second, by_column[2].second,
                  by_column[3].second)};
}

template <typename Lanes>
void UntransformBlock(const TileBand& band, const double* m, size_t column, const OutputRows& out) {
  const auto [upper, lower] = UntransformTiles<Lanes>(band, m, column);
  Store(upper.first, out.upper_first + column);
  Store(upper.second, out.upper_second + column);
  Store(lower.first, out.lower_first + column);
  Store(lower.second, out.lower_second + column);
}

// Writes the outputs of a row of tiles from `column` on into the row of the plane, as far as it is
// `width` wide. Each output is its sum with +0, as when it was added to a cleared plane: -0 comes
// out as +0.
void StorePairs(size_t column, size_t columns, size_t width, const double* first,
                const double* second, double* __restrict out) {
  for (; column < columns && 2 * column < width; ++column) {
    out[2 * column] = first[column] + 0.0;
    if (2 * column + 1 < width) out[2 * column + 1] = second[column] + 0.0;
  }
}

// Stores the outputs of a row of a packet of tiles, tile after tile, each plus +0: the first and
// second outputs of each tile lie in `first` and `second`.
void StorePairRow(Pair<Packet> row, double* out) {
  const Packet a = row.first + 0.0, b = row.second + 0.0;
#if defined(__AVX512F__)
  for (size_t t = 0; t < kPacketLanes; ++t) {
    out[2 * t] = a[t];
    out[2 * t + 1] = b[t];
  }
#elif defined(__AVX__)
  Store<Packet>(__builtin_shufflevector(a, b, 0, 4, 1, 5), out);
  Store<Packet>(__builtin_shufflevector(a, b, 2, 6, 3, 7), out + 4);
#else
  Store<Packet>(__builtin_shufflevector(a, b, 0, 2), out);
  Store<Packet>(__builtin_shufflevector(a, b, 1, 3), out + 2);
#endif
}

// The outputs of a packet of tiles from `column` on, straight into the `rows` rows of the plane
// from `out` on, all of whose outputs lie within the plane's width.
void WriteBlock(const TileBand& band, const double* m, size_t column, size_t rows, size_t pitch,
                double* out) {
  const auto [upper, lower] = UntransformTiles<Packet>(band, m, column);
  StorePairRow(upper, out + 2 * column);
  if (rows == 2) StorePairRow(lower, out + pitch + 2 * column);
}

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

// A^T m of the large tiles from `column` on, as many as Lanes holds, by columns of m.
template <typename Lanes>
struct LargeColumns {
  Quad<Lanes> by_column[kLargeTileSize];

  // Output row r of the tiles, A^T m A: output c of every tile in y[c].
  Quad<Lanes> Row(size_t r) const {
    return LargeUntransform(by_column[0].y[r], by_column[1].y[r], by_column[2].y[r],
                            by_column[3].y[r], by_column[4].y[r], by_column[5].y[r]);
  }
};

template <typename Lanes>
LargeColumns<Lanes> UntransformLargeColumns(const TileBand& band, const double* m, size_t column) {
  const auto value = [&](size_t i, size_t j) {
    return Load<Lanes>(m + (i * kLargeTileSize + j) * band.stride + column);
  };
  LargeColumns<Lanes> columns;
  for (size_t j = 0; j < kLargeTileSize; ++j)
    columns.by_column[j] = LargeUntransform(value(0, j), value(1, j), value(2, j), value(3, j),
                                            value(4, j), value(5, j));
  return columns;
}

// Output (r, c) of a row of large tiles goes to row 4 * r + c of `scratch`, `columns` long.
template <typename Lanes>
void UntransformLargeBlock(const TileBand& band, const double* m, size_t column, double* scratch) {
  const LargeColumns<Lanes> columns = UntransformLargeColumns<Lanes>(band, m, column);
  for (size_t r = 0; r < kLargeOutputs; ++r) {
    const Quad<Lanes> row = columns.Row(r);
    for (size_t c = 0; c < kLargeOutputs; ++c)
      Store(row.y[c], scratch + (r * kLargeOutputs + c) * band.columns + column);
  }
}

// Writes output row `r` of the large tiles from `first` on into the row of the plane, as far as it
// is `width` wide, each output plus +0 as StorePairs does.
void StoreQuads(size_t first, size_t columns, size_t width, const double* scratch, size_t r,
                double* __restrict out) {
  const double* row = scratch + r * kLargeOutputs * columns;
  for (size_t column = first; column < columns; ++column) {
    for (size_t c = 0; c < kLargeOutputs && kLargeOutputs * column + c < width; ++c)
      out[kLargeOutputs * column + c] = row[c * columns + column] + 0.0;
  }
}

// Stores one row of the outputs of a packet of large tiles, tile after tile, each output plus +0.
// The four outputs of a row of each tile lie one in each of the packets of `row`, so the packets
// are transposed on the way.
void StoreQuadRow(const Quad<Packet>& row, double* out) {
  const Packet a = row.y[0] + 0.0, b = row.y[1] + 0.0, c = row.y[2] + 0.0, d = row.y[3] + 0.0;
#if defined(__AVX512F__)
  for (size_t t = 0; t < kPacketLanes; ++t) {
    out[kLargeOutputs * t] = a[t];
    out[kLargeOutputs * t + 1] = b[t];
    out[kLargeOutputs * t + 2] = c[t];
    out[kLargeOutputs * t + 3] = d[t];
  }
#elif defined(__AVX__)
  StoreColumnsOfFourByFour(a, b, c, d, out, kLargeOutputs);
#else
  Store<Packet>(__builtin_shufflevector(a, b, 0, 2), out);
  Store<Packet>(__builtin_shufflevector(c, d, 0, 2), out + 2);
  Store<Packet>(__builtin_shufflevector(a, b, 1, 3), out + 4);
  Store<Packet>(__builtin_shufflevector(c, d, 1, 3), out + 6);
#endif
}

// The outputs of a packet of large tiles from `column` on, straight into the `rows` rows of the
// plane from `out` on, all of whose outputs lie within the plane's width.
void WriteLargeBlock(const TileBand& band, const double* m, size_t column, size_t rows,
                     size_t pitch, double* out) {
  const LargeColumns<Packet> columns = UntransformLargeColumns<Packet>(band, m, column);
  for (size_t r = 0; r < rows; ++r)
    StoreQuadRow(columns.Row(r), out + r * pitch + kLargeOutputs * column);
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
    // The last packet overlaps the one before it and writes the same values again.
    if (column < band.columns && band.columns >= kPacketLanes) {
      TransformBlock<Packet>(band, even_row, odd_row, band.columns - kPacketLanes, out);
      column = band.columns;
    }
    for (; column < band.columns; ++column)
      TransformBlock<double>(band, even_row, odd_row, column, out);
  }
}

void WriteTileOutputs(const TileBand& band, const TileOutput& output, const double* tiles,
                      double* plane, double* scratch) {
  const size_t columns = band.columns;
  const OutputRows rows(scratch, columns);
  // As the large tiles' below: a packet at a time straight into the plane, the rest by `scratch`.
  const size_t whole = std::min(columns, output.width / 2);
  for (size_t row = 0; row < band.rows; ++row) {
    const double* m = tiles + row * columns;
    double* out = plane + 2 * row * output.pitch;
    const size_t height = std::min<size_t>(2, output.height - 2 * row);
    size_t column = 0;
    for (; column + kPacketLanes <= whole; column += kPacketLanes)
      WriteBlock(band, m, column, height, output.pitch, out);
    if (column < whole && whole >= kPacketLanes) {
      WriteBlock(band, m, whole - kPacketLanes, height, output.pitch, out);
      column = whole;
    }
    if (column == columns) continue;

    for (size_t tile = column; tile < columns; ++tile)
      UntransformBlock<double>(band, m, tile, rows);
    StorePairs(column, columns, output.width, rows.upper_first, rows.upper_second, out);
    if (height == 2)
      StorePairs(column, columns, output.width, rows.lower_first, rows.lower_second,
                 out + output.pitch);
  }
}

void TransformLargeTiles(const TileBand& band, const double* phases, double* tiles) {
  for (size_t row = 0; row < band.rows; ++row) {
    const double* phases_row = phases + kLargeOutputs * row * band.plane_pitch;
    double* out = tiles + row * band.columns;
    size_t column = 0;
    for (; column + kPacketLanes <= band.columns; column += kPacketLanes)
      TransformLargeBlock<Packet>(band, phases_row, column, out);
    // The last packet overlaps the one before it and writes the same values again.
    if (column < band.columns && band.columns >= kPacketLanes) {
      TransformLargeBlock<Packet>(band, phases_row, band.columns - kPacketLanes, out);
      column = band.columns;
    }
    for (; column < band.columns; ++column)
      TransformLargeBlock<double>(band, phases_row, column, out);
  }
}

void WriteLargeTileOutputs(const TileBand& band, const TileOutput& output, const double* tiles,
                           double* plane, double* scratch) {
  const size_t columns = band.columns;
  // The tiles whose outputs lie within the width go straight into the plane, a packet at a time,
  // the last packet overlapping the one before; the rest go through `scratch`.
  const size_t whole = std::min(columns, output.width / kLargeOutputs);
  for (size_t row = 0; row < band.rows; ++row) {
    const double* m = tiles + row * columns;
    double* out = plane + kLargeOutputs * row * output.pitch;
    const size_t rows = std::min(kLargeOutputs, output.height - kLargeOutputs * row);
    size_t column = 0;
    for (; column + kPacketLanes <= whole; column += kPacketLanes)
      WriteLargeBlock(band, m, column, rows, output.pitch, out);
    if (column < whole && whole >= kPacketLanes) {
      WriteLargeBlock(band, m, whole - kPacketLanes, rows, output.pitch, out);
      column = whole;
    }
    if (column == columns) continue;

    for (size_t tile = column; tile < columns; ++tile)
      UntransformLargeBlock<double>(band, m, tile, scratch);
    for (size_t r = 0; r < rows; ++r)
      StoreQuads(column, columns, output.width, scratch, r, out + r * output.pitch);
  }
}

}  // namespace tarlen::TARLEN_CPU_LEVEL
