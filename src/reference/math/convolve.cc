#include "reference/math/convolve.h"

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include "global/public_functions/prefault.h"
#include "reference/math/gemm.h"
#include "reference/math/hot/hot_kernels.h"

namespace tarlen {
namespace {

// The whole column matrix of a large image takes gigabytes, so it is made and multiplied in bands.
// This width keeps a band in the cache, and still repays Eigen's packing of the weights for it.
constexpr ptrdiff_t kBandColumns = 288;

bool ImageIsItsColumnMatrix(const Im2colParam& p) {
  return p.kernel_h == 1 && p.kernel_w == 1 && p.stride_h == 1 && p.stride_w == 1 && p.pad_h == 0 &&
         p.pad_w == 0;
}

// A strided convolution of a plane is a sum of shifted copies of its phases, the sub-planes that
// start at each offset below the stride. With all phases and the sums on one row pitch, each shift
// is a single flat offset, and even the narrowest plane is one long run for the vector unit.
class PlaneConvolver {
 public:
  explicit PlaneConvolver(const Im2colParam& param)
      : m_param(param),
        m_phases_h(std::min(param.stride_h, param.DilatedKernelH())),
        m_phases_w(std::min(param.stride_w, param.DilatedKernelW())),
        m_rows(param.OutputH() + (param.DilatedKernelH() - 1) / param.stride_h),
        m_pitch(param.OutputW() + (param.DilatedKernelW() - 1) / param.stride_w),
        m_phases(m_phases_h * m_phases_w * m_rows * m_pitch),
        m_sums((param.OutputH() - 1) * m_pitch + param.OutputW()) {
    for (ptrdiff_t r = 0; r < param.kernel_h; ++r) {
      for (ptrdiff_t s = 0; s < param.kernel_w; ++s)
        m_taps.push_back({.offset = OffsetOf(r * param.dilation_h, s * param.dilation_w)});
    }
  }

  void Convolve(ConstValues plane, ConstValues weights, Values output) {
    for (ptrdiff_t top = 0; top < m_phases_h; ++top) {
      for (ptrdiff_t left = 0; left < m_phases_w; ++left) {
        SamplePlane(plane, m_param, {top, left, m_rows, m_pitch},
                    Row(m_phases, top * m_phases_w + left, m_rows * m_pitch));
      }
    }
    for (size_t i = 0; i < m_taps.size(); ++i) m_taps[i].weight = weights[i];
    Hot().sum_taps(m_sums.size(), m_taps.data(), m_taps.size(), m_phases.data(), m_sums.data());

    const size_t width = m_param.OutputW();
    for (size_t row = 0; row * width < output.size(); ++row)
      CnnCopy(ConstValues(m_sums).subspan(row * m_pitch), Row(output, row, width));
  }

 private:
  // Where point (y, x) of the padded plane lies in `m_phases`.
  size_t OffsetOf(ptrdiff_t y, ptrdiff_t x) const {
    const ptrdiff_t phase = y % m_param.stride_h * m_phases_w + x % m_param.stride_w;
    return (phase * m_rows + y / m_param.stride_h) * m_pitch + x / m_param.stride_w;
  }

  Im2colParam m_param;
  ptrdiff_t m_phases_h;
  ptrdiff_t m_phases_w;
  ptrdiff_t m_rows;
  ptrdiff_t m_pitch;
  std::vector<double> m_phases;
  std::vector<double> m_sums;
  std::vector<Tap> m_taps;
};

constexpr ptrdiff_t kKernelSize = 3;
constexpr ptrdiff_t kKernelValues = kKernelSize * kKernelSize;

// Where the tiles pay, measured on x86-64-v3 with the weights transformed beforehand
// (bench/compile_bench, Convolution/...). With fewer channels the 16 products are too short to run
// at the speed of the one over the column matrix: at 16 channels the tiles are 0.65 to 2.3 times as
// fast, the less the more output planes there are, and at 3 half as fast. With fewer tiles, as in
// an output of 7 x 7, the layer alone takes 0.71 to 0.91 of the column matrix's time from 32 to
// 512 channels (as long at 16), but little of that is left over a calibration: the
// transform of a layer of 512 x 512 kernels, 5 ms, is what seven samples save, and the transformed
// weights are held throughout. Taken at 7 x 7, resnet50 (two of its three such layers, as the room
// allows) came to 0.99 of its time with 20 samples, within the noise, and about 1.05 with one, its
// peak 64 MB higher; googlenet's room is spent before its 7 x 7 layers. So 7 x 7 keeps the column
// matrix.
constexpr ptrdiff_t kTileMinChannels = 32;
constexpr ptrdiff_t kTileMinTiles = 25;

// The large tiles, measured the same way on x86-64-v4 against the small ones, in an output of 28 x
// 28 (49 large tiles) are 0.65 to 1.02 times as long, the less the more channels there are, and
// at 56 x 56 0.69 to 0.96; at 14 x 14 (16 large tiles, whose outputs a quarter of the last ones
// overhang) 1.1 to 1.5 times as long, and at 7 x 7 slower still.
constexpr ptrdiff_t kLargeTileMinTiles = 49;

// The stacked tiles: a 5 x 5 kernel in four 3 x 3 quadrants.
constexpr ptrdiff_t kStackedKernelSize = 5;
constexpr ptrdiff_t kStackedKernelValues = kStackedKernelSize * kStackedKernelSize;

// Where the stacked tiles pay, measured on x86-64-v3 with the weights stacked and transformed
// beforehand (bench/compile_bench, FiveByFive/...), against the column matrix: googlenet's layers
// at 28 x 28 take 0.47 to 0.52 of its time by the large tiles, and those at 14 x 14 0.73 to 0.80
// by the small ones (the large ones, a quarter of whose outputs overhang there, about the same);
// at 7 x 7 both are slower (1.04 to 1.29), and 4 input planes at 28 x 28 still take 0.72. The
// form is that of the 3 x 3 tiles over the same output (TileFormFor).
constexpr ptrdiff_t kStackedTileMinChannels = 4;
constexpr ptrdiff_t kStackedTileMinTiles = kTileMinTiles;

// A kernel of size x size, of stride and dilation 1.
bool IsSquareOfStrideOne(const Im2colParam& p, ptrdiff_t size) {
  return p.kernel_h == size && p.kernel_w == size && p.stride_h == 1 && p.stride_w == 1 &&
         p.dilation_h == 1 && p.dilation_w == 1;
}

// The small tiles of the output.
ptrdiff_t SmallTilesOf(const Im2colParam& param) {
  const ptrdiff_t side = kSmallTiles.outputs;
  return (param.OutputH() + side - 1) / side * ((param.OutputW() + side - 1) / side);
}

// Kernels side by side, one in each lane of the plainest level's vectors: the divisions of the
// large tiles' weights take most of their transform, and a vector of two costs about what one does.
constexpr size_t kKernelLanes = 2;
using KernelLanes [[gnu::vector_size(kKernelLanes * sizeof(double))]] = double;

template <typename Lanes>
using Column = std::array<Lanes, 6>;

// The doubles of a cache line.
constexpr ptrdiff_t kLineValues = 64 / sizeof(double);
// Pairs of a plane and a channel whose transformed kernels fill a cache line of each matrix.
constexpr ptrdiff_t kChunkPairs = kLineValues;

// g G^T for a row g of a kernel, with G = [1 0 0; 1/2 1/2 1/2; 1/2 -1/2 1/2; 0 0 1] for the small
// tiles, and G = [1/4 0 0; -1/6 -1/6 -1/6; -1/6 1/6 -1/6; 1/24 1/12 1/6; 1/24 -1/12 1/6; 0 0 1]
// for the large ones, whose thirds are divided by, so that each entry rounds once after its sum.
// Lanes is a double or KernelLanes; each lane rounds as a double does.
template <typename Lanes>
Column<Lanes> TransformTaps(TileForm form, Lanes a, Lanes b, Lanes c) {
  if (form.outputs == kSmallTiles.outputs) return {a, (a + b + c) * 0.5, (a - b + c) * 0.5, c};
  return {a * 0.25,
          -(a + b + c) / 6,
          -(a - b + c) / 6,
          (a + 2 * b + 4 * c) / 24,
          (a - 2 * b + 4 * c) / 24,
          c};
}

// G g G^T of the Count kernels from `kernels` on, a kernel's values kKernelValues apart, into
// entries `pair` on of each of the matrices `pairs` apart.
template <typename Lanes, size_t Count>
void TransformKernels(TileForm form, const double* kernels, ptrdiff_t pair, ptrdiff_t pairs,
                      Values transformed) {
  const auto tap = [&](ptrdiff_t index) {
    Lanes lanes;
    double values[Count];
    for (size_t k = 0; k < Count; ++k) values[k] = kernels[k * kKernelValues + index];
    __builtin_memcpy(&lanes, values, sizeof(lanes));
    return lanes;
  };
  const ptrdiff_t points = form.Points();
  std::array<Column<Lanes>, kKernelSize> rows;  // g G^T
  for (ptrdiff_t r = 0; r < kKernelSize; ++r) {
    rows[r] = TransformTaps(form, tap(kKernelSize * r), tap(kKernelSize * r + 1),
                            tap(kKernelSize * r + 2));
  }
  for (ptrdiff_t j = 0; j < points; ++j) {
    const Column<Lanes> u = TransformTaps(form, rows[0][j], rows[1][j], rows[2][j]);
    for (ptrdiff_t i = 0; i < points; ++i)
      __builtin_memcpy(&transformed[(i * points + j) * pairs + pair], &u[i], sizeof(Lanes));
  }
}

// The convolution of tiles, in bands of tile rows. A band's transformed tiles and products take
// form.Values() values for each tile and plane. Where `stacked_over` is given, `param` is its
// StackedWindow, whose planes the tiles sample from the input planes of that window.
class TileConvolver {
 public:
  TileConvolver(ConstValues weights, ptrdiff_t depth_block, const Im2colParam& param, TileForm form,
                ScratchArrays& scratch, std::optional<Im2colParam> stacked_over = std::nullopt)
      : m_weights(weights),
        m_depth_block(depth_block),
        m_param(param),
        m_stacked_over(stacked_over),
        m_form(form),
        m_values(form.Values()),
        m_phases(form.outputs),
        m_planes(std::ssize(weights) / m_values / param.channels),
        m_tile_rows((param.OutputH() + form.outputs - 1) / form.outputs),
        m_tile_columns((param.OutputW() + form.outputs - 1) / form.outputs),
        m_band_rows(std::min((kBandTiles + m_tile_columns - 1) / m_tile_columns, m_tile_rows)),
        m_tiles(scratch.Get(0, m_values * MatrixStride(param.channels, BandTiles()))),
        m_products(scratch.Get(1, m_values * MatrixStride(m_planes, BandTiles()))),
        m_plane(scratch.Get(2, m_phases * PhaseStride())),
        m_outputs(scratch.Get(4, form.outputs * form.outputs * m_tile_columns)) {}

  void WriteTo(ConstValues image, Values output, PlaneSteps* steps) {
    for (ptrdiff_t row = 0; row < m_tile_rows; row += m_band_rows) {
      const ptrdiff_t rows = std::min(m_band_rows, m_tile_rows - row);
      const ptrdiff_t tiles = rows * m_tile_columns;
      const TileBand band{.rows = size_t(rows),
                          .columns = size_t(m_tile_columns),
                          .plane_pitch = size_t(PlanePitch()),
                          .stride = size_t(MatrixStride(m_param.channels, tiles)),
                          .phase_stride = size_t(PhaseStride())};
      const ptrdiff_t points = PlaneRows(rows) * PlanePitch();
      for (ptrdiff_t c = 0; c < m_param.channels; ++c) {
        SampleChannel(image, c, {m_form.outputs * row, 0, PlaneRows(rows), PlanePitch()},
                      m_plane.first((m_phases - 1) * PhaseStride() + points));
        double* tiles_of_plane = &m_tiles[c * tiles];
        if (m_form.outputs == kSmallTiles.outputs) {
          Hot().transform_tiles(band, m_plane.data(), &m_plane[PhaseStride()], tiles_of_plane);
        } else {
          Hot().transform_large_tiles(band, m_plane.data(), tiles_of_plane);
        }
      }
      MultiplyTiles(tiles);
      WriteOutputs(row, band, output, steps);
    }
  }

 private:
  // Enough tiles that the products repay Eigen's packing of the weights for them.
  static constexpr ptrdiff_t kBandTiles = 128;

  // The columns of a tile's points that lie one output tile apart.
  static Im2colParam ColumnsOfAPhase(Im2colParam param, TileForm form) {
    param.stride_w = form.outputs;
    return param;
  }

  // The matrices of a band's tiles and products lie this far apart. A stride of a whole number of
  // pages, as 64 channels of 168 tiles give, would put the same point of all of them in one set of
  // the first level's cache, and the transforms read or write 16 or 36 of them at a time; an odd
  // number of cache lines spreads them over as many sets.
  static ptrdiff_t MatrixStride(ptrdiff_t rows, ptrdiff_t tiles) {
    const ptrdiff_t lines = (rows * tiles + kLineValues - 1) / kLineValues;
    return (lines | 1) * kLineValues;
  }

  ptrdiff_t BandTiles() const { return m_band_rows * m_tile_columns; }

  // The phases of the grid's points of plane c.
  void SampleChannel(ConstValues image, ptrdiff_t c, const SampleGrid& grid, Values samples) const {
    if (!m_stacked_over) {
      SamplePhases(Row(image, c, m_param.PlaneSize()), m_columns, grid, PhaseStride(), samples);
      return;
    }
    // Stacked plane (a, b, k) holds in(u + 3a - pad_h, v + 3b - pad_w) of input plane k, and zeros
    // outside the input and beyond its own two rows and columns more than the output, where the
    // tiles that overhang the output read: the window over the input is shifted by the quadrant
    // and cut at the stacked plane's end.
    const Im2colParam& input = *m_stacked_over;
    const ptrdiff_t quadrant = c / input.channels;
    Im2colParam shifted = m_columns;
    shifted.pad_h = input.pad_h - kKernelSize * (quadrant / 2);
    shifted.pad_w = input.pad_w - kKernelSize * (quadrant % 2);
    shifted.height = std::clamp<ptrdiff_t>(m_param.height - shifted.pad_h, 0, input.height);
    shifted.width = std::clamp<ptrdiff_t>(m_param.width - shifted.pad_w, 0, input.width);
    SamplePhases(Row(image, c % input.channels, input.PlaneSize()), shifted, grid, PhaseStride(),
                 samples, input.width);
  }

  // Each tile reads two points beyond the outputs that it gives, in both directions.
  ptrdiff_t PlaneRows(ptrdiff_t tile_rows) const { return m_form.outputs * tile_rows + 2; }
  ptrdiff_t PlanePitch() const { return m_tile_columns + 1; }
  ptrdiff_t PhaseStride() const { return PlaneRows(m_band_rows) * PlanePitch(); }

  void MultiplyTiles(ptrdiff_t tiles) {
    const ptrdiff_t channels = m_param.channels;
    const ptrdiff_t tiles_stride = MatrixStride(channels, tiles);
    const ptrdiff_t products_stride = MatrixStride(m_planes, tiles);
    const Values products = m_products.first(m_values * products_stride);
    // Each matrix is cleared right before its product adds to it, while it fits in the cache; the
    // gaps between the matrices are never read.
    for (ptrdiff_t k = 0; k < m_values; ++k) {
      CnnSet(0, products.subspan(k * products_stride, m_planes * tiles));
      Hot().accumulate_product({.a = &m_weights[k * m_planes * channels],
                                .b = &m_tiles[k * tiles_stride],
                                .c = &products[k * products_stride],
                                .m = m_planes,
                                .n = tiles,
                                .k = channels,
                                .b_row_stride = tiles,
                                .c_row_stride = tiles,
                                .alpha = 1,
                                .a_depth_block = m_depth_block});
    }
  }

  void WriteOutputs(ptrdiff_t row, TileBand band, Values output, PlaneSteps* steps) {
    const ptrdiff_t tiles = band.rows * band.columns;
    band.stride = MatrixStride(m_planes, tiles);
    const ptrdiff_t width = m_param.OutputW();
    const ptrdiff_t first_row = m_form.outputs * row;
    const TileOutput clip{.height = size_t(m_param.OutputH() - first_row),
                          .width = size_t(width),
                          .pitch = size_t(width)};
    const ptrdiff_t rows = std::min<ptrdiff_t>(m_form.outputs * band.rows, clip.height);
    const auto write = m_form.outputs == kSmallTiles.outputs ? Hot().write_tile_outputs
                                                             : Hot().write_large_tile_outputs;
    for (ptrdiff_t o = 0; o < m_planes; ++o) {
      const Values part = Row(output, o, m_param.OutputSpatial()).subspan(first_row * width);
      write(band, clip, &m_products[o * tiles], part.data(), m_outputs.data());
      if (steps) steps->ApplyTo(o, part.first(rows * width));
    }
  }

  ConstValues m_weights;  // form.Values() matrices of planes x channels
  ptrdiff_t m_depth_block;
  Im2colParam m_param;
  std::optional<Im2colParam> m_stacked_over;
  TileForm m_form;
  Im2colParam m_columns = ColumnsOfAPhase(m_param, m_form);
  ptrdiff_t m_values;
  ptrdiff_t m_phases;  // of the columns, as many as a tile has outputs in a row
  ptrdiff_t m_planes;
  ptrdiff_t m_tile_rows;
  ptrdiff_t m_tile_columns;
  ptrdiff_t m_band_rows;
  // Every entry of these is written before it is read.
  Values m_tiles;     // form.Values() matrices of channels x tiles, MatrixStride apart
  Values m_products;  // form.Values() matrices of planes x tiles, MatrixStride apart
  Values m_plane;     // the padded rows of an input plane that the band reads, by phases
  Values m_outputs;   // outputs of a row of tiles
};

}  // namespace

void PlaneSteps::ApplyTo(size_t plane, Values part) {
  magnitude =
      std::max(magnitude, Hot().channel_steps(part.size(), steps[plane], part.data(), part.data()));
}

bool PacksWeightMatrices(ptrdiff_t rows, ptrdiff_t depth) {
  return rows * depth > 0 && rows * depth % ptrdiff_t{64 / sizeof(double)} == 0;
}

PackedWeights PackWeightMatrices(ConstValues weights, ptrdiff_t rows, ptrdiff_t depth) {
  PackedWeights packed;
  packed.values.resize(weights.size());  // each value written once
  PrefaultForWriting(packed.values.data(), packed.values.size() * sizeof(double));
  if (!PacksWeightMatrices(rows, depth)) {
    std::ranges::copy(weights, packed.values.begin());
    return packed;
  }
  // Groups that do not divide the output channels leave a few weights past the last matrix, which
  // no product reads: they stay as they lie.
  const ptrdiff_t values = rows * depth;
  const ptrdiff_t whole = std::ssize(weights) / values * values;
  for (ptrdiff_t first = 0; first < whole; first += values)
    packed.depth_block = Hot().pack_weights(&weights[first], rows, depth, &packed.values[first]);
  std::ranges::copy(weights.subspan(whole), packed.values.begin() + whole);
  return packed;
}

PackedWeights PackWeightMatrices(WeightMatrices weights, ptrdiff_t rows, ptrdiff_t depth) {
  PackedWeights packed{.values = std::move(weights)};
  if (!PacksWeightMatrices(rows, depth)) return packed;
  const ptrdiff_t values = rows * depth;
  const ptrdiff_t whole = std::ssize(packed.values) / values * values;  // the rest stays as it lies
  std::vector<double> plain(values);
  for (ptrdiff_t first = 0; first < whole; first += values) {
    std::copy_n(&packed.values[first], values, plain.begin());
    packed.depth_block = Hot().pack_weights(plain.data(), rows, depth, &packed.values[first]);
  }
  return packed;
}

void ConvolveByColumns(ConstValues image, ConstValues weights, const Im2colParam& param,
                       Values output, ScratchArrays& scratch, PlaneSteps* steps,
                       ptrdiff_t depth_block) {
  const ptrdiff_t spatial = param.OutputSpatial();
  const ptrdiff_t planes = std::ssize(output) / spatial;
  const ptrdiff_t depth = param.KernelDim();
  const auto write_band = [&](ConstValues columns, ptrdiff_t stride, ptrdiff_t first,
                              ptrdiff_t count) {
    for (ptrdiff_t o = 0; o < planes; ++o) CnnSet(0, Row(output, o, spatial).subspan(first, count));
    Hot().accumulate_product({.a = weights.first(planes * depth).data(),
                              .b = columns.first((depth - 1) * stride + count).data(),
                              .c = &output[first],
                              .m = planes,
                              .n = count,
                              .k = depth,
                              .b_row_stride = stride,
                              .c_row_stride = spatial,
                              .alpha = 1,
                              .a_depth_block = depth_block});
    if (!steps) return;
    for (ptrdiff_t o = 0; o < planes; ++o)
      steps->ApplyTo(o, Row(output, o, spatial).subspan(first, count));
  };

  if (ImageIsItsColumnMatrix(param)) {
    for (ptrdiff_t first = 0; first < spatial; first += kBandColumns)
      write_band(image.subspan(first), spatial, first, std::min(kBandColumns, spatial - first));
    return;
  }

  const ptrdiff_t width = param.OutputW();
  const ptrdiff_t band_rows = std::min((kBandColumns + width - 1) / width, param.OutputH());
  const Values buffer = scratch.Get(0, depth * band_rows * width);
  for (ptrdiff_t row = 0; row < param.OutputH(); row += band_rows) {
    const ptrdiff_t count = std::min(band_rows, param.OutputH() - row) * width;
    const Values columns = buffer.first(depth * count);
    Im2col(image, columns, param, row);
    write_band(columns, count, row * width, count);
  }
}

void ConvolveInOneProduct(ConstValues image, ConstValues weights, const Im2colParam& param,
                          Values output, ScratchArrays& scratch) {
  const ptrdiff_t spatial = param.OutputSpatial();
  const ptrdiff_t depth = param.KernelDim();
  const Values columns = scratch.Get(0, depth * spatial);
  Im2col(image, columns, param);
  CnnGemm(weights, columns, output, {.m = std::ssize(output) / spatial, .n = spatial, .k = depth});
}

bool TilesApply(const Im2colParam& p) { return IsSquareOfStrideOne(p, kKernelSize); }

bool TilesPay(const Im2colParam& param) {
  return param.channels >= kTileMinChannels && SmallTilesOf(param) >= kTileMinTiles;
}

TileForm TileFormFor(const Im2colParam& param) {
  const ptrdiff_t side = kLargeTiles.outputs;
  const ptrdiff_t tiles =
      (param.OutputH() + side - 1) / side * ((param.OutputW() + side - 1) / side);
  return tiles >= kLargeTileMinTiles ? kLargeTiles : kSmallTiles;
}

size_t TileWeightCount(size_t weights, TileForm form) {
  return weights / kKernelValues * form.Values();
}

WeightMatrices TransformTileWeights(ConstValues weights, ptrdiff_t planes, ptrdiff_t channels,
                                    TileForm form) {
  const ptrdiff_t pairs = planes * channels;
  const ptrdiff_t groups = std::ssize(weights) / (pairs * kKernelValues);
  const ptrdiff_t values = form.Values();
  WeightMatrices transformed(groups * pairs * values);  // each value written once
  PrefaultForWriting(transformed.data(), transformed.size() * sizeof(double));
  for (ptrdiff_t g = 0; g < groups; ++g) {
    const Values group = Row(transformed, g, pairs * values);
    const double* kernels = &weights[g * pairs * kKernelValues];
    ptrdiff_t pair = 0;
    // A chunk of kernels goes through a small array, from which each of the matrices takes whole
    // cache lines: their stride is often a whole number of pages, so that writing two values to
    // each in turn would keep evicting the lines of the others from the first level's cache.
    std::array<double, kChunkPairs * kLargeTiles.Values()> chunk;
    for (; pair + kChunkPairs <= pairs; pair += kChunkPairs) {
      for (ptrdiff_t p = 0; p < kChunkPairs; p += kKernelLanes) {
        TransformKernels<KernelLanes, kKernelLanes>(form, kernels + (pair + p) * kKernelValues, p,
                                                    kChunkPairs, chunk);
      }
      for (ptrdiff_t v = 0; v < values; ++v)
        std::copy_n(&chunk[v * kChunkPairs], kChunkPairs, &group[v * pairs + pair]);
    }
    for (; pair + ptrdiff_t{kKernelLanes} <= pairs; pair += kKernelLanes) {
      TransformKernels<KernelLanes, kKernelLanes>(form, kernels + pair * kKernelValues, pair, pairs,
                                                  group);
    }
    for (; pair < pairs; ++pair)
      TransformKernels<double, 1>(form, kernels + pair * kKernelValues, pair, pairs, group);
  }
  return transformed;
}

void ConvolveByTiles(ConstValues image, ConstValues tile_weights, const Im2colParam& param,
                     Values output, ScratchArrays& scratch, TileForm form, PlaneSteps* steps,
                     ptrdiff_t depth_block) {
  TileConvolver(tile_weights, depth_block, param, form, scratch).WriteTo(image, output, steps);
}

bool StackedTilesApply(const Im2colParam& p) { return IsSquareOfStrideOne(p, kStackedKernelSize); }

Im2colParam StackedWindow(const Im2colParam& param) {
  Im2colParam stacked = param;
  stacked.channels = kQuadrants * param.channels;
  stacked.height = param.OutputH() + kKernelSize - 1;
  stacked.width = param.OutputW() + kKernelSize - 1;
  stacked.kernel_h = stacked.kernel_w = kKernelSize;
  stacked.pad_h = stacked.pad_w = 0;
  return stacked;
}

bool StackedTilesPay(const Im2colParam& param) {
  return param.channels >= kStackedTileMinChannels && SmallTilesOf(param) >= kStackedTileMinTiles;
}

size_t StackedWeightCount(size_t weights) {
  return weights / kStackedKernelValues * kQuadrants * kKernelValues;
}

ForOverwriteVector<double> StackWeights(ConstValues weights, ptrdiff_t channels) {
  const ptrdiff_t rows = std::ssize(weights) / (channels * kStackedKernelValues);
  ForOverwriteVector<double> stacked(StackedWeightCount(weights.size()));
  for (ptrdiff_t o = 0; o < rows; ++o) {
    for (ptrdiff_t q = 0; q < kQuadrants; ++q) {
      const ptrdiff_t top = kKernelSize * (q / 2);
      const ptrdiff_t left = kKernelSize * (q % 2);
      for (ptrdiff_t c = 0; c < channels; ++c) {
        const double* kernel = &weights[(o * channels + c) * kStackedKernelValues];
        double* quadrant = &stacked[((o * kQuadrants + q) * channels + c) * kKernelValues];
        for (ptrdiff_t i = 0; i < kKernelSize; ++i) {
          for (ptrdiff_t j = 0; j < kKernelSize; ++j) {
            const ptrdiff_t y = top + i;
            const ptrdiff_t x = left + j;
            const bool inside = y < kStackedKernelSize && x < kStackedKernelSize;
            quadrant[i * kKernelSize + j] = inside ? kernel[y * kStackedKernelSize + x] : 0.0;
          }
        }
      }
    }
  }
  return stacked;
}

void ConvolveByStackedTiles(ConstValues image, ConstValues tile_weights, const Im2colParam& param,
                            Values output, ScratchArrays& scratch, TileForm form, PlaneSteps* steps,
                            ptrdiff_t depth_block) {
  TileConvolver(tile_weights, depth_block, StackedWindow(param), form, scratch, param)
      .WriteTo(image, output, steps);
}

void Deconvolve(ConstValues image, ConstValues weights, const Im2colParam& param, Values output) {
  const ptrdiff_t spatial = param.OutputSpatial();
  std::vector<double> columns(param.KernelDim() * spatial);
  CnnGemm(weights, image, columns,
          {.trans_a = true,
           .m = param.KernelDim(),
           .n = spatial,
           .k = std::ssize(image) / spatial,
           .beta = 1});
  Col2im(columns, output, param);
}

void ConvolveDepthwise(ConstValues image, ConstValues weights, const Im2colParam& param,
                       Values output) {
  PlaneConvolver convolver(param);
  for (ptrdiff_t c = 0; c < param.channels; ++c) {
    convolver.Convolve(Row(image, c, param.PlaneSize()),
                       Row(weights, c, param.kernel_h * param.kernel_w),
                       Row(output, c, param.OutputSpatial()));
  }
}

void ConvolveDepthwiseByColumns(ConstValues image, ConstValues weights, const Im2colParam& param,
                                Values output) {
  Im2colParam plane = param;
  plane.channels = 1;
  const ptrdiff_t spatial = plane.OutputSpatial();
  const ptrdiff_t taps = plane.KernelDim();
  std::vector<double> columns(taps * spatial);
  for (ptrdiff_t c = 0; c < param.channels; ++c) {
    Im2col(Row(image, c, plane.PlaneSize()), columns, plane);
    CnnGemm(Row(weights, c, taps), columns, Row(output, c, spatial),
            {.m = 1, .n = spatial, .k = taps});
  }
}

}  // namespace tarlen
