// The few loops in which calibration spends its time, built once for each level of the x86-64
// instruction set. Only plain data and pointers cross this boundary, so that no inline function is
// shared between levels. The products may differ in the last bit from level to level; every other
// kernel gives the same bits on all.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarlen {

// c += alpha * op(a) * op(b), on row-major matrices: op(a) is m x k and op(b) is k x n.
struct MatrixProduct {
  const double* a;
  const double* b;
  double* c;
  bool trans_a;
  bool trans_b;
  ptrdiff_t m;
  ptrdiff_t n;
  ptrdiff_t k;
  ptrdiff_t b_row_stride;  // of b as it is stored
  ptrdiff_t c_row_stride;
  double alpha;
  // Where not 0, a is not transposed and lies as `pack_weights` lays it out, in blocks of this
  // much of the depth; the sums are those of the plain matrix to the bit.
  ptrdiff_t a_depth_block = 0;
};

// y += alpha * op(a) * x, with a the row-major m x n matrix: y has n values when `trans_a` is set,
// else m, and x the other count.
struct MatrixVectorProduct {
  const double* a;
  const double* x;
  double* y;
  bool trans_a;
  ptrdiff_t m;
  ptrdiff_t n;
  double alpha;
};

// One term of a sum of shifted copies of an array.
struct Tap {
  size_t offset;
  double weight;
};

// Rows of n windows of a max pooling that take in the same offsets of theirs: the first window
// meets x[offset] for each of the `offsets` in turn, and the windows of a row lie `stride` apart.
// The rows begin a pitch apart.
//
// Where the offsets are `window_rows` rows of `window_columns` neighbours, `row_pitch` apart in x,
// in row order, and `x_pitch` is a whole number of row pitches, the rows of windows that share
// rows of x share their maxima: a window's maximum is the maximum of its rows' maxima, taken in
// row order, since both keep the first of equal values. A `window_rows` of 0 says nothing of them.
struct PoolingWindows {
  size_t rows;
  size_t n;
  size_t stride;
  size_t x_pitch;
  size_t y_pitch;
  const size_t* offsets;
  size_t offset_count;
  double start;  // the maximum of a window before it meets any value
  size_t window_rows = 0;
  size_t window_columns = 0;
  size_t row_pitch = 0;
};

struct AffineAxpy {
  double a;
  double b;
  double alpha;
};

// What follows a convolution on the outputs of one channel: y = (x + bias) * factor + addend,
// rounded after each operation, and then, when `rectify` is set, max(y, 0) + min(y, 0) * slope.
// A bias or addend of -0 and a factor of 1 leave every value as it is.
struct ChannelSteps {
  double bias;
  double factor;
  double addend;
  bool rectify;
  double slope;
};

// Rows of n values, of which those of x lie `stride` apart. The rows begin a pitch apart.
struct StridedRows {
  size_t rows;
  size_t n;
  size_t stride;
  size_t x_pitch;
  size_t y_pitch;
};

// Rows of a plane dealt into `phases` planes by their columns: column j of phase p holds column
// phases * j + p of the row led by `lead` zeros, of which `width` values follow from x, and zeros
// beyond. The rows of x lie x_pitch apart, those of a phase y_pitch, and the phases phase_stride.
struct PhaseRows {
  size_t rows;
  size_t phases;
  size_t columns;  // of each phase
  size_t lead;
  size_t width;
  size_t x_pitch;
  size_t y_pitch;
  size_t phase_stride;
};

// Tiles of 4 x 4 points that lie two rows and two columns apart on a plane, for the minimal
// filtering of 3 x 3 windows. Their 16 transformed values go to 16 rows, `stride` apart, of
// `rows` * `columns` values each, in the raster order of the tiles. The plane comes as the points
// of its even and of its odd columns, `plane_pitch` to a row.
//
// The large tiles, of 6 x 6 points four rows and four columns apart, have 36 transformed values.
// Their plane comes as the points of its columns of each remainder modulo 4, the four such parts
// `phase_stride` apart.
struct TileBand {
  size_t rows;
  size_t columns;
  size_t plane_pitch;
  size_t stride;
  size_t phase_stride = 0;
};

// The part of an output plane that a band of tiles covers: two rows and two columns of each tile
// (four of each large one), clipped to `height` x `width` points a pitch apart.
struct TileOutput {
  size_t height;
  size_t width;
  size_t pitch;
};

// A staircase function of a double. The leading bits of a magnitude select a bucket, which holds at
// most one step; negative arguments have a second run of buckets behind the first. Magnitudes out
// of range take the nearest bucket, and NaN takes the first.
struct StepTable {
  int bucket_shift;
  int64_t first_bucket;
  int64_t last_bucket;
  const int64_t* steps;   // per bucket, the bit pattern of the first magnitude on the step
  const double* values;   // per bucket, the result below the step and the result on it
  const uint16_t* codes;  // laid out as `values`
};

// Logarithmic codes of four fraction bits, 2^((delta + index) / 16), worked out from the high word
// of each value: its exponent gives the octave, and its mantissa the count of the octave's borders
// below it, by a power of the mantissa or, on the older road, by the bucket of its next five bits,
// which holds at most one border between codes. A value whose high word may hold a border (on the
// older road, equals that of one), or equals that of the threshold below which values give zero,
// and infinities and NaN, take `table`.
struct LogCodeOctave {
  static constexpr int kFracBits = 4;
  static constexpr int kCodes = 1 << kFracBits;
  static constexpr int kBuckets = 2 * kCodes;
  // Of a high word: its exponent, the bucket above the rest, and the exponent of 1.
  static constexpr int kExponentShift = 20;
  static constexpr int kBucketShift = 15;
  static constexpr uint32_t kRestMask = (1 << kBucketShift) - 1;
  static constexpr int kExponentBias = 1023;
  // Of a bucket's word: the count of borders above the border's rest.
  static constexpr int kCountShift = 16;
  static constexpr uint32_t kNoBorder = 0xFFFF;
  // Per bucket: the number of the octave's borders below it in the upper 16 bits, and in the lower
  // the high word's last 15 bits of the border within it, or 0xFFFF where none lies.
  uint32_t buckets[kBuckets];
  // The high and the low word of 2^(k / 16).
  uint32_t magnitude_high[kCodes];
  uint32_t magnitude_low[kCodes];
};

struct LogCodes {
  const LogCodeOctave* octave;
  int32_t delta;
  int32_t max_index;
  uint32_t zero_high[2];  // of the threshold of positive values and of negative ones
  uint16_t sign_bit;      // alone, the code of zero; negative values start at index 1
  StepTable table;        // the same function
};

// An output may be the same array as an input, except in `accumulate_product` and `sum_taps`.
struct HotKernels {
  void (*accumulate_product)(const MatrixProduct& product);
  // Lays the row-major m x k matrix `a` out as the products of this level read the left operand,
  // once for any number of products, into m * k values at `packed`, which begins on a boundary of
  // 64 bytes. Returns the block of the depth, for `MatrixProduct::a_depth_block`.
  ptrdiff_t (*pack_weights)(const double* a, ptrdiff_t m, ptrdiff_t k, double* packed);
  void (*accumulate_matrix_vector)(const MatrixVectorProduct& product);
  // y = x * a + b, rounded after each operation.
  void (*affine)(size_t n, double a, double b, const double* x, double* y);
  // y += alpha * x.
  void (*axpy)(size_t n, double alpha, const double* x, double* y);
  // y = x * a + b + alpha * z, rounded after each operation: affine and then axpy.
  void (*affine_axpy)(size_t n, const AffineAxpy& factors, const double* x, const double* z,
                      double* y);
  // affine_axpy and then leaky_relu, in one pass. Returns the largest magnitude of y.
  double (*rectified_affine_axpy)(size_t n, const AffineAxpy& factors, double slope,
                                  const double* x, const double* z, double* y);
  // y = max(x, 0) + min(x, 0) * slope; NaN gives 0. Returns the largest magnitude of y.
  double (*leaky_relu)(size_t n, double slope, const double* x, double* y);
  // The steps of `steps` on each x. Returns the largest magnitude of y that is not NaN, or 0.
  double (*channel_steps)(size_t n, const ChannelSteps& steps, const double* x, double* y);
  // y[i] = the running maximum of window i, in which a value replaces the maximum only when it is
  // greater: so the first of equal values stays, and NaN never enters. Each window meets its values
  // in the order of the offsets.
  void (*max_windows)(const PoolingWindows& windows, const double* x, double* y);
  // y[i] = x[i * stride] in each row.
  void (*take_every)(const StridedRows& rows, const double* x, double* y);
  // Reads each row of x once for all its phases.
  void (*deal_phases)(const PhaseRows& rows, const double* x, double* y);
  // The largest magnitude that is not NaN, or 0.
  double (*abs_max)(size_t n, const double* x);
  // Whether any x is NaN.
  bool (*has_nan)(size_t n, const double* x);
  // y = x * x. Returns the largest magnitude of x.
  double (*square)(size_t n, const double* x, double* y);
  // y = (x + factor * entering) + -factor * leaving, rounded after each operation: a sum over a
  // window that moves on. Returns the largest magnitude of y. LRN takes the next, which squares
  // what enters and leaves; this one is kept to measure that against.
  double (*slide_sum)(size_t n, double factor, const double* x, const double* entering,
                      const double* leaving, double* y);
  // slide_sum of the squares of `entering` and `leaving`, each rounded: y = (x + factor * (entering
  // * entering)) + -factor * (leaving * leaving). Returns the largest magnitude of y, and sets
  // `entering_magnitude` to that of `entering`.
  double (*slide_sum_of_squares)(size_t n, double factor, const double* x, const double* entering,
                                 const double* leaving, double* y, double* entering_magnitude);
  // y[i] = the sum over the taps, in their order, of weight * x[offset + i].
  void (*sum_taps)(size_t n, const Tap* taps, size_t tap_count, const double* x, double* y);
  // Writes B^T d B of each tile d of a plane of 2 * rows + 2 rows.
  void (*transform_tiles)(const TileBand& band, const double* even, const double* odd,
                          double* tiles);
  // Writes A^T m A of each transformed tile m, two by two outputs, into `plane`, each output plus
  // +0, so that -0 comes out as +0, as from a product added to a cleared output. `scratch` holds
  // 4 * columns values.
  void (*write_tile_outputs)(const TileBand& band, const TileOutput& output, const double* tiles,
                             double* plane, double* scratch);
  // The same for the large tiles, of a plane of 4 * rows + 2 rows, four by four outputs; `scratch`
  // holds 16 * columns values.
  void (*transform_large_tiles)(const TileBand& band, const double* phases, double* tiles);
  void (*write_large_tile_outputs)(const TileBand& band, const TileOutput& output,
                                   const double* tiles, double* plane, double* scratch);
  // Replaces each x by its value in the table, and stores its code unless `codes` is null.
  void (*look_up_steps)(size_t n, const StepTable& table, double* x, uint16_t* codes);
  // y = x * scale^-beta, with the bits of the C library's pow. Returns the largest magnitude of y
  // that is not NaN, or 0.
  double (*scale_by_power)(size_t n, double beta, const double* scale, const double* x, double* y);
  // The same for logarithmic codes, from the bits of each value where that is faster.
  void (*look_up_log_codes)(size_t n, const LogCodes& log_codes, double* x, uint16_t* codes);
  // The same by the octave's buckets, the older road, kept to measure the other against.
  void (*look_up_log_codes_by_buckets)(size_t n, const LogCodes& log_codes, double* x,
                                       uint16_t* codes);
};

enum class CpuLevel { kPlain, kV3, kV4 };

// The highest level that this processor runs.
CpuLevel HighestCpuLevel();

const HotKernels& HotKernelsFor(CpuLevel level);

// The kernels of the highest level, unless UseCpuLevel chose another.
const HotKernels& Hot();

// Makes Hot() give the kernels of `level`, which this processor must run: so that a measurement
// can time a lower level's kernels on a processor that runs a higher one.
void UseCpuLevel(CpuLevel level);

}  // namespace tarlen
