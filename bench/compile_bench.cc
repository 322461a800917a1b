// Whole compilations of generated chains of layers, and the kernels in which calibration spends its
// time at each instruction-set level that this processor runs. The compilation time should grow
// with the layers and no faster: the complexity line of each chain says how it grows.
//
//   cmake --build --preset default --target compile_bench && build/bench/compile_bench
#include <benchmark/benchmark.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "quant/data_deltas.h"
#include "reference/forwards.h"
#include "reference/layer_fixture.h"
#include "reference/math/convolve.h"
#include "reference/math/hot/hot_kernels.h"
#include "reference/math/im2col.h"
#include "reference/math/log_quantizer.h"
#include "reference/random_values.h"
#include "support/compile.h"

namespace tarlen {
namespace {

constexpr int kChannels = 16;

std::string Conv(const std::string& name, const std::string& bottom, int outputs) {
  return "Convolution " + name + " " + bottom + " num_output: " + std::to_string(outputs) +
         " kernel_size: 3 pad: 1;";
}

// A layer of two bottoms: "Eltwise top a b;".
std::string Join(const std::string& type, const std::string& top, const std::string& first,
                 const std::string& second) {
  return type + " " + top + " " + first + " " + second + ";";
}

// About `layers` layers of 16 maps of 16 x 16, in steps of one kind. In "wide" every convolution
// reads the input, in "skips" the one before; one Concat joins all their single maps.
std::string Chain(const std::string& kind, int64_t layers) {
  std::string text = "Input x0 1x" + std::to_string(kChannels) + "x16x16;";
  if (kind == "wide" || kind == "skips") {
    std::string joined = "Concat joined";
    for (int64_t step = 1; step < layers; ++step) {
      const std::string in = kind == "wide" ? "x0" : "x" + std::to_string(step - 1);
      text += Conv("x" + std::to_string(step), in, 1);
      joined += " x" + std::to_string(step);
    }
    return text + joined;
  }
  int64_t step = 0;
  for (int64_t count = 0; count < layers; ++step) {
    const std::string in = "x" + std::to_string(step), out = "x" + std::to_string(step + 1);
    const std::string a = "a" + std::to_string(step), b = "b" + std::to_string(step);
    if (kind == "convolution") {
      text += Conv(out, in, kChannels) + "ReLU r" + std::to_string(step) + " inplace;";
      count += 2;
    } else if (kind == "eltwise") {
      text += Conv(a, in, kChannels) + Conv(b, a, kChannels) + Join("Eltwise", out, in, b);
      count += 3;
    } else {
      text += Conv(a, in, kChannels / 2) + Conv(b, in, kChannels / 2) + Join("Concat", out, a, b);
      count += 3;
    }
  }
  return text;
}

void Compile(benchmark::State& state, const std::string& kind) {
  const Workspace workspace;
  const Network network = PrepareCompilation(Chain(kind, state.range(0)));
  for (auto _ : state) {
    if (!CallEntry(network)) state.SkipWithError("the compilation failed");
  }
  state.SetComplexityN(state.range(0));
}

// c += a * b, of m x k by k x n; the rate counts multiplications and additions. With `packed`, a
// is laid out once beforehand by the level's kernel, as the calibration holds a layer's weights for
// all its passes, and no product packs it again.
void Product(benchmark::State& state, bool packed) {
  const ptrdiff_t m = state.range(0), n = state.range(1), k = state.range(2);
  const std::vector<double> a = RandomValues(m * k, 1), b = RandomValues(k * n, 2);
  std::vector<double> c(m * n);
  const PackedWeights weights = packed ? PackWeightMatrices(a, m, k) : PackedWeights();
  if (packed && weights.depth_block == 0) return state.SkipWithError("the weights do not pack");
  const double* const left = packed ? weights.values.data() : a.data();
  const HotKernels& kernels = Hot();
  if (packed) {
    std::vector<double> plain(m * n);
    kernels.accumulate_product(
        {a.data(), b.data(), plain.data(), false, false, m, n, k, n, n, 1.0});
    kernels.accumulate_product(
        {left, b.data(), c.data(), false, false, m, n, k, n, n, 1.0, weights.depth_block});
    if (std::memcmp(plain.data(), c.data(), c.size() * sizeof(double)))
      return state.SkipWithError("the sums differ from those of the plain weights");
  }
  for (auto _ : state) {
    kernels.accumulate_product(
        {left, b.data(), c.data(), false, false, m, n, k, n, n, 1.0, weights.depth_block});
    benchmark::DoNotOptimize(c.data());
  }
  state.counters["flop"] =
      benchmark::Counter(2.0 * m * n * k, benchmark::Counter::kIsIterationInvariantRate);
}

// The power of LRN's scales over 64 Ki values, with every `ones_every`-th base 1 if that is not 0;
// the rate counts values.
void PowerOfScales(benchmark::State& state, size_t ones_every) {
  constexpr size_t kValues = size_t{1} << 16;
  const std::vector<double> x = RandomValues(kValues + 8, 3);
  std::vector<double> bases(kValues), y(kValues);
  for (size_t i = 0; i < kValues; ++i) bases[i] = 1 + 4 * x[i] * x[i];
  if (ones_every != 0) {
    for (size_t i = 0; i < kValues; i += ones_every) bases[i] = 1;
  }
  const auto power = Hot().scale_by_power;
  for (auto _ : state)
    benchmark::DoNotOptimize(power(kValues, 0.75, bases.data(), x.data(), y.data()));
  state.counters["values"] =
      benchmark::Counter(double{kValues}, benchmark::Counter::kIsIterationInvariantRate);
}

// The loops over one array of 64 Ki values; the rate counts values.
void Loops(benchmark::State& state, int loop) {
  constexpr size_t kValues = size_t{1} << 16;
  const std::vector<double> x = RandomValues(kValues + 8, 3);
  std::vector<double> y(kValues);
  std::vector<uint16_t> codes(kValues);
  const HotKernels& kernels = Hot();
  const Tap taps[] = {{0, 0.25}, {1, 0.5}, {2, 0.25}};
  // Steps at 0.3 and 0.7 in the octaves from 0.25 and 0.5, as the quantiser's tables have them.
  const int64_t steps[] = {std::bit_cast<int64_t>(0.3), std::bit_cast<int64_t>(0.7),
                           std::bit_cast<int64_t>(0.4), std::bit_cast<int64_t>(0.6)};
  const double values[] = {1, 2, 3, 4, 5, 6, 7, 8};
  const uint16_t table_codes[] = {1, 2, 3, 4, 5, 6, 7, 8};
  const StepTable table{52, 1021, 1022, steps, values, table_codes};
  // Scales of LRN, from 1 up.
  std::vector<double> bases(kValues);
  for (size_t i = 0; i < kValues; ++i) bases[i] = 1 + 4 * x[i] * x[i];
  const ChannelSteps channel{
      .bias = 0.1, .factor = 1.3, .addend = -0.2, .rectify = true, .slope = 0};
  // A bias and a ReLU, with no batch norm; a batch norm, with no bias and no ReLU.
  const ChannelSteps bias_relu{
      .bias = 0.1, .factor = 1, .addend = -0.0, .rectify = true, .slope = 0};
  const ChannelSteps batch_norm{
      .bias = -0.0, .factor = 1.3, .addend = -0.2, .rectify = false, .slope = 0};
  // The squares of the plane that enters LRN's window, and of the one that leaves it.
  std::vector<double> squares(2 * kValues);
  for (size_t i = 0; i < kValues; ++i) squares[kValues + i] = x[i + 2] * x[i + 2];
  double entering_magnitude = 0;
  for (auto _ : state) {
    switch (loop) {
      case 0:
        kernels.affine(kValues, 0.5, 0.25, x.data(), y.data());
        break;
      case 1:
        kernels.axpy(kValues, 0.5, x.data(), y.data());
        break;
      case 2:
        kernels.leaky_relu(kValues, 0.1, x.data(), y.data());
        break;
      case 3:
        benchmark::DoNotOptimize(kernels.abs_max(kValues, x.data()));
        break;
      case 4:
        kernels.sum_taps(kValues, taps, std::size(taps), x.data(), y.data());
        break;
      case 5:
        benchmark::DoNotOptimize(
            kernels.scale_by_power(kValues, 0.75, bases.data(), x.data(), y.data()));
        break;
      case 6:  // what the power of LRN's scales was before
        for (size_t i = 0; i < kValues; ++i) y[i] = std::pow(bases[i], -0.75) * x[i];
        break;
      case 7:
        std::copy_n(x.begin(), kValues, y.begin());
        kernels.look_up_steps(kValues, table, y.data(), codes.data());
        break;
      case 8:  // the sum of an Eltwise layer and its merged ReLU
        benchmark::DoNotOptimize(kernels.rectified_affine_axpy(
            kValues, {.a = 1, .b = 0, .alpha = 1}, 0, x.data(), &x[1], y.data()));
        break;
      case 9:  // the same in two passes, as before
        kernels.affine_axpy(kValues, {.a = 1, .b = 0, .alpha = 1}, x.data(), &x[1], y.data());
        benchmark::DoNotOptimize(kernels.leaky_relu(kValues, 0, y.data(), y.data()));
        break;
      case 10:  // one step of LRN's window over the channels, measured on the way
        benchmark::DoNotOptimize(kernels.slide_sum(kValues, 0.2, x.data(), &x[1], &x[2], y.data()));
        break;
      case 11:  // the same as before: a copy, two passes that add, and one that measures
        std::copy_n(x.begin(), kValues, y.begin());
        kernels.axpy(kValues, 0.2, &x[1], y.data());
        kernels.axpy(kValues, -0.2, &x[2], y.data());
        benchmark::DoNotOptimize(kernels.abs_max(kValues, y.data()));
        break;
      case 12:  // LRN's squares, with the input measured on the way
        benchmark::DoNotOptimize(kernels.square(kValues, x.data(), y.data()));
        break;
      case 13:  // the same as before, in two passes
        for (size_t i = 0; i < kValues; ++i) y[i] = x[i] * x[i];
        benchmark::DoNotOptimize(kernels.abs_max(kValues, x.data()));
        break;
      case 14:  // a convolution's bias, batch norm and ReLU, measured on the way
        benchmark::DoNotOptimize(kernels.channel_steps(kValues, channel, x.data(), y.data()));
        break;
      case 15:
        benchmark::DoNotOptimize(kernels.channel_steps(kValues, bias_relu, x.data(), y.data()));
        break;
      case 16:
        benchmark::DoNotOptimize(kernels.channel_steps(kValues, batch_norm, x.data(), y.data()));
        break;
      case 17:  // LRN's window, taking in the squares of one plane, worked out on the way
        benchmark::DoNotOptimize(kernels.slide_sum_of_squares(kValues, 0.2, x.data(), &x[1], &x[2],
                                                              y.data(), &entering_magnitude));
        break;
      default:  // the same as before: the plane squared and measured, and then the window moved
        benchmark::DoNotOptimize(kernels.square(kValues, &x[1], squares.data()));
        benchmark::DoNotOptimize(
            kernels.slide_sum(kValues, 0.2, x.data(), squares.data(), &squares[kValues], y.data()));
    }
    benchmark::DoNotOptimize(y.data());
  }
  state.counters["values"] =
      benchmark::Counter(kValues, benchmark::Counter::kIsIterationInvariantRate);
}

// How the 8-bit codes are worked out: from the bits of each value, by the octave's buckets, or by
// the table of steps.
enum class CodeRoad { kBits, kBuckets, kTable };

// 64 planes of 32 x 32 in [-1, 1], or as a ReLU leaves them, with one plane in four wholly zero.
std::vector<double> ValuesToQuantize(size_t count, bool rectified) {
  std::vector<double> values = RandomValues(count, 3);
  if (!rectified) return values;
  constexpr size_t kPlane = 32 * 32;
  for (size_t i = 0; i < count; ++i) values[i] = i / kPlane % 4 == 1 ? 0 : std::max(values[i], 0.0);
  return values;
}

// The logarithmic codes of an array of 64 Ki values, table and all, as a calibration pass
// quantises a node's input; the rate counts values.
void Quantize(benchmark::State& state, int frac_bits, int max_index, uint16_t sign_bit,
              CodeRoad road, bool rectified) {
  constexpr size_t kValues = size_t{1} << 16;
  const std::vector<double> x = ValuesToQuantize(kValues, rectified);
  std::vector<double> y(kValues);
  const LogQuantizer quantizer{-max_index, frac_bits, max_index, sign_bit};
  for (auto _ : state) {
    std::copy_n(x.begin(), kValues, y.begin());
    switch (road) {
      case CodeRoad::kBits:
        quantizer.Quantize(y, {});
        break;
      case CodeRoad::kBuckets:
        quantizer.QuantizeByBuckets(y, {});
        break;
      case CodeRoad::kTable:
        quantizer.QuantizeByTable(y, {});
    }
    benchmark::DoNotOptimize(y.data());
  }
  state.counters["values"] =
      benchmark::Counter(kValues, benchmark::Counter::kIsIterationInvariantRate);
}

// The step table of the 8-bit codes made for an array, as the calibration makes one for each
// array it quantises, and the smallest array that takes it looked up.
void MakeCodeTable(benchmark::State& state) {
  const LogQuantizer quantizer{-127, 4, 127, 0x80};
  const std::vector<double> x = RandomValues(quantizer.max_index, 3);
  std::vector<double> y(x.size());
  for (auto _ : state) {
    std::copy(x.begin(), x.end(), y.begin());
    quantizer.QuantizeByTable(y, {});
    benchmark::DoNotOptimize(y.data());
  }
}

// How a convolution goes: by the column matrix, or by small or by large tiles. The tiles wrote into
// an output cleared beforehand, as the last two still do: the clearing that writing spares.
// The stacked roads take a 5 x 5 window as four 3 x 3 ones, by the tiles of its quadrants over
// stacked planes, sampled from the input as the tiles go.
enum class Road {
  kColumns,
  kTiles,
  kLargeTiles,
  kTilesAfterClearing,
  kLargeTilesAfterClearing,
  kStackedTiles,
  kStackedLargeTiles
};

// Convolves `window.channels` planes into `planes`; the rate counts the multiplications and
// additions of the direct sum. The tiles' weights are transformed beforehand, as the calibration
// does once for all its passes.
void ConvolveBy(benchmark::State& state, Road road, const Im2colParam& window, ptrdiff_t planes) {
  const std::vector<double> image = RandomValues(window.channels * window.PlaneSize(), 4);
  const std::vector<double> weights = RandomValues(planes * window.KernelDim(), 5);
  const bool large = road == Road::kLargeTiles || road == Road::kLargeTilesAfterClearing ||
                     road == Road::kStackedLargeTiles;
  const bool clears = road == Road::kTilesAfterClearing || road == Road::kLargeTilesAfterClearing;
  const bool stacked = road == Road::kStackedTiles || road == Road::kStackedLargeTiles;
  const TileForm form = large ? kLargeTiles : kSmallTiles;
  WeightMatrices tile_weights;
  if (stacked) {
    tile_weights = TransformTileWeights(StackWeights(weights, window.channels), planes,
                                        4 * window.channels, form);
  } else if (road != Road::kColumns) {
    tile_weights = TransformTileWeights(weights, planes, window.channels, form);
  }
  std::vector<double> output(planes * window.OutputSpatial());
  ScratchArrays scratch;
  for (auto _ : state) {
    if (road == Road::kColumns) {
      ConvolveByColumns(image, weights, window, output, scratch);
    } else if (stacked) {
      ConvolveByStackedTiles(image, tile_weights, window, output, scratch, form);
    } else {
      if (clears) CnnSet(0, output);
      ConvolveByTiles(image, tile_weights, window, output, scratch, form);
    }
    benchmark::DoNotOptimize(output.data());
  }
  state.counters["flop"] =
      benchmark::Counter(2.0 * planes * window.KernelDim() * window.OutputSpatial(),
                         benchmark::Counter::kIsIterationInvariantRate);
}

// What follows the products on each plane's part of a band, as the column matrix's bands call it:
// 512 runs of `length` values, a batch norm and a ReLU, each run measured. Runs of 49, 196 and 288
// are those of the 7 x 7, 14 x 14 and larger outputs; the rate counts values.
void ChannelStepsInRuns(benchmark::State& state) {
  constexpr size_t kRuns = 512;
  const size_t length = state.range(0), pitch = length + 3;  // runs that start off the vector
  const std::vector<double> x = RandomValues(kRuns * pitch, 3);
  std::vector<double> y(kRuns * pitch);
  const ChannelSteps steps{.bias = -0.0, .factor = 1.3, .addend = -0.2, .rectify = true};
  const auto channel_steps = Hot().channel_steps;
  for (auto _ : state) {
    double magnitude = 0;
    for (size_t run = 0; run < kRuns; ++run) {
      magnitude =
          std::max(magnitude, channel_steps(length, steps, &x[run * pitch], &y[run * pitch]));
    }
    benchmark::DoNotOptimize(magnitude);
    benchmark::DoNotOptimize(y.data());
  }
  state.counters["values"] =
      benchmark::Counter(double(kRuns * length), benchmark::Counter::kIsIterationInvariantRate);
}

// A convolution and what follows its products on each plane, a bias and a ReLU measured on the way:
// on each band's part of the output just after its products, or in a pass over the whole output
// afterwards, as before. By the column matrix a 1 x 1 window of `channels` planes into as many, by
// the large tiles a 3 x 3 window of pad 1; the rate counts the output's values.
void ConvolutionAndSteps(benchmark::State& state, Road road, bool in_bands) {
  const ptrdiff_t channels = state.range(0), size = state.range(1);
  const Im2colParam window = road == Road::kColumns ? Im2colParam{channels, size, size, 1, 1}
                                                    : Im2colParam{channels, size, size, 3, 3, 1, 1};
  const std::vector<double> image = RandomValues(window.channels * window.PlaneSize(), 4);
  const std::vector<double> weights = RandomValues(channels * window.KernelDim(), 5);
  const std::vector<double> bias = RandomValues(channels, 6);
  std::vector<ChannelSteps> steps;
  for (ptrdiff_t c = 0; c < channels; ++c)
    steps.push_back({.bias = bias[c], .factor = 1, .addend = -0.0, .rectify = true, .slope = 0});
  const WeightMatrices tile_weights =
      road == Road::kColumns ? WeightMatrices()
                             : TransformTileWeights(weights, channels, channels, kLargeTiles);
  std::vector<double> output(channels * window.OutputSpatial());
  const ptrdiff_t spatial = window.OutputSpatial();
  ScratchArrays scratch;
  for (auto _ : state) {
    PlaneSteps planes{.steps = steps};
    PlaneSteps* const fused = in_bands ? &planes : nullptr;
    if (road == Road::kColumns) {
      ConvolveByColumns(image, weights, window, output, scratch, fused);
    } else {
      ConvolveByTiles(image, tile_weights, window, output, scratch, kLargeTiles, fused);
    }
    if (!in_bands) {
      for (ptrdiff_t c = 0; c < channels; ++c) planes.ApplyTo(c, Row(output, c, spatial));
    }
    benchmark::DoNotOptimize(planes.magnitude);
    benchmark::DoNotOptimize(output.data());
  }
  state.counters["values"] =
      benchmark::Counter(double(output.size()), benchmark::Counter::kIsIterationInvariantRate);
}

// A 3 x 3 convolution of stride 1 and pad 1 of `channels` planes into as many.
void Convolution(benchmark::State& state, Road road) {
  const ptrdiff_t channels = state.range(0), size = state.range(1);
  ConvolveBy(state, road, {channels, size, size, 3, 3, 1, 1}, channels);
}

// A 3 x 3 convolution of stride 1 and pad 1 of `channels` planes into `planes` over size x size,
// as the deep layers of the common networks have it at 7 x 7.
void ConvolutionInto(benchmark::State& state, Road road) {
  const ptrdiff_t channels = state.range(0), planes = state.range(1), size = state.range(2);
  ConvolveBy(state, road, {channels, size, size, 3, 3, 1, 1}, planes);
}

// A 5 x 5 convolution of stride 1 and pad 2 of `channels` planes into `planes`, as googlenet has
// them: by the column matrix, or by the small or large tiles of its four 3 x 3 quadrants over
// stacked planes.
void FiveByFive(benchmark::State& state, Road road) {
  const ptrdiff_t channels = state.range(0), planes = state.range(1), size = state.range(2);
  ConvolveBy(state, road, {channels, size, size, 5, 5, 2, 2}, planes);
}

// The large tiles' transform of `channels` input planes, or the writes of as many output planes,
// for the first band of a 3 x 3 convolution of pad 1 of an output of size x size, as the
// convolution lays them out: with the 36 matrices an odd number of cache lines apart, as the
// convolution has them, or packed, as before.
// The rate counts the tiles of all planes.
enum class LargeTileStep { kTransform, kWrite };

void LargeTileKernels(benchmark::State& state, LargeTileStep step, bool packed) {
  const size_t channels = state.range(0), size = state.range(1);
  const size_t columns = (size + 3) / 4;
  const size_t rows = std::min((128 + columns - 1) / columns, columns);
  const size_t tiles = rows * columns, pitch = columns + 1;
  const size_t lines = (channels * tiles + 7) / 8;
  const TileBand band{.rows = rows,
                      .columns = columns,
                      .plane_pitch = pitch,
                      .stride = packed ? channels * tiles : (lines | 1) * 8,
                      .phase_stride = (4 * rows + 2) * pitch};
  const std::vector<double> phases = RandomValues(4 * band.phase_stride, 4);
  std::vector<double> tiles_of_band = RandomValues(36 * band.stride, 5);
  std::vector<double> planes(channels * size * size), scratch(16 * columns);
  const TileOutput output{.height = size, .width = size, .pitch = size};
  const auto transform = Hot().transform_large_tiles;
  const auto write = Hot().write_large_tile_outputs;
  for (auto _ : state) {
    for (size_t c = 0; c < channels; ++c) {
      if (step == LargeTileStep::kTransform) {
        transform(band, phases.data(), &tiles_of_band[c * tiles]);
      } else {
        write(band, output, &tiles_of_band[c * tiles], &planes[c * size * size], scratch.data());
      }
    }
    benchmark::DoNotOptimize(tiles_of_band.data());
    benchmark::DoNotOptimize(planes.data());
  }
  state.counters["tiles"] =
      benchmark::Counter(double(channels * tiles), benchmark::Counter::kIsIterationInvariantRate);
}

// The tiles' weights of 256 planes by 128 channels, transformed a cache line of kernels at a time;
// the rate counts kernels.
void TileWeights(benchmark::State& state, TileForm form) {
  constexpr ptrdiff_t kPlanes = 256, kKernelChannels = 128;
  const std::vector<double> weights = RandomValues(kPlanes * kKernelChannels * 9, 6);
  for (auto _ : state) {
    const auto transformed = TransformTileWeights(weights, kPlanes, kKernelChannels, form);
    benchmark::DoNotOptimize(transformed.data());
  }
  state.counters["kernels"] =
      benchmark::Counter(kPlanes * kKernelChannels, benchmark::Counter::kIsIterationInvariantRate);
}

// The first layer of the common image networks: 3 planes of 224 x 224 into 64 by a 7 x 7 window of
// stride 2, in products of 64 x 147 by 147 x 336 (three rows of the output).
void FirstLayer(benchmark::State& state) {
  ConvolveBy(state, Road::kColumns, {3, 224, 224, 7, 7, 3, 3, 2, 2}, 64);
}

// The column matrix of a 3 x 3 convolution of stride 2 and pad 1 over `channels` planes, whose rows
// take every other value of the picture; the rate counts the matrix's values.
void StridedColumns(benchmark::State& state) {
  const ptrdiff_t channels = state.range(0), size = state.range(1);
  const Im2colParam window{channels, size, size, 3, 3, 1, 1, 2, 2};
  const std::vector<double> image = RandomValues(channels * window.PlaneSize(), 6);
  std::vector<double> columns(window.KernelDim() * window.OutputSpatial());
  for (auto _ : state) {
    Im2col(image, columns, window);
    benchmark::DoNotOptimize(columns.data());
  }
  state.counters["values"] =
      benchmark::Counter(double(columns.size()), benchmark::Counter::kIsIterationInvariantRate);
}

// The phases of the columns that the tiles of `phases` outputs a row take from 64 planes of `size`
// x `size` padded by 1, as the tiled convolution samples them: dealt from one pass over each row,
// or as before, a sampling of every `phases`-th column for each phase. The rate counts the samples.
void TilePhases(benchmark::State& state, bool dealt) {
  const ptrdiff_t phases = state.range(0), size = state.range(1), channels = 64;
  const Im2colParam window{channels, size, size, 3, 3, 1, 1, 1, phases};
  const std::vector<double> image = RandomValues(channels * window.PlaneSize(), 8);
  const SampleGrid grid{0, 0, size + 2, (size + phases - 1) / phases + 1};
  const ptrdiff_t points = grid.rows * grid.columns;
  std::vector<double> samples(phases * points);
  for (auto _ : state) {
    for (ptrdiff_t c = 0; c < channels; ++c) {
      const ConstValues plane = Row(image, c, window.PlaneSize());
      if (dealt) {
        SamplePhases(plane, window, grid, points, samples);
        continue;
      }
      for (ptrdiff_t phase = 0; phase < phases; ++phase) {
        SamplePlane(plane, window, {0, phase, grid.rows, grid.columns},
                    Row(samples, phase, points));
      }
    }
    benchmark::DoNotOptimize(samples.data());
  }
  state.counters["values"] = benchmark::Counter(double(channels * phases * points),
                                                benchmark::Counter::kIsIterationInvariantRate);
}

// A forward of one layer over maps of `channels` planes of `size` x `size`; the rate counts the
// input values.
void Layer(benchmark::State& state, ForwardFunction forward, void (*set_up)(TestLayer& layer)) {
  const int64_t channels = state.range(0), size = state.range(1);
  const Blob shape(1, channels, size, size);
  TestLayer layer(shape, RandomValues(shape.Count(), 7));
  set_up(layer);
  for (auto _ : state) {
    if (layer.Run(forward) != kOk) state.SkipWithError("the forward failed");
    benchmark::DoNotOptimize(layer.node.m_output_data[0].data());
  }
  state.counters["values"] =
      benchmark::Counter(double(shape.Count()), benchmark::Counter::kIsIterationInvariantRate);
}

// A 3 x 3 max pooling of stride 1 and pad 1, or of stride 2 under ceil rounding.
template <int32_t Stride>
void SetMaxPooling(TestLayer& layer) {
  OpNode& node = layer.node;
  node.SetOpType(OpType::kPoolingMax);
  node.m_kernel_h = node.m_kernel_w = 3;
  node.m_stride_h = node.m_stride_w = Stride;
  node.m_pad_h = node.m_pad_w = Stride == 1 ? 1 : 0;
  const int32_t size = node.m_input_height;
  const int32_t pooled = Stride == 1 ? size : (size - 3 + 1) / 2 + 1;
  layer.SetOutput(Blob(1, node.m_input_channel, pooled, pooled));
}

// A 3 x 3 max pooling of stride 2 behind its 8-bit codes, as a calibration pass takes them: the
// codes of its whole input where it lies, before the maxima, as before, or those of its maxima
// alone, after a look for NaN in the input. The input is put back, untimed, before each. The rate
// counts the input values.
void CodedMaxPooling(benchmark::State& state, bool codes_of_maxima) {
  const int64_t channels = state.range(0), size = state.range(1);
  const Blob shape(1, channels, size, size);
  const std::vector<double> values = RandomValues(shape.Count(), 7);
  TestLayer layer(shape, values);
  SetMaxPooling<2>(layer);
  OpNode& node = layer.node;
  node.m_quant_code_bits = kCodes8.word_length;
  node.m_quant_code_param = kCodes8.frac_bits;
  node.m_data_bit_mode = DataBitMode::k8Bit;
  layer.producers.front().m_next_nodes = {&node};
  InitDelta(node);
  OutputArray& input = layer.producers.front().m_output_data[0];
  for (auto _ : state) {
    state.PauseTiming();
    std::ranges::copy(values, input.begin());
    state.ResumeTiming();
    bool quantizes_maxima = false;
    Status status =
        SetUpDataDelta(layer.context, node, codes_of_maxima ? &quantizes_maxima : nullptr);
    if (status == kOk) status = MaxPoolingForward(layer.context, node);
    if (status == kOk && quantizes_maxima) status = QuantizeMaxima(node);
    if (status != kOk || quantizes_maxima != codes_of_maxima)
      state.SkipWithError("not the road asked for");
    benchmark::DoNotOptimize(node.m_output_data[0].data());
  }
  state.counters["values"] =
      benchmark::Counter(double(shape.Count()), benchmark::Counter::kIsIterationInvariantRate);
}

// The look for NaN over `values` values without one, by the level's kernel. Between
// rounds, untimed, as many values elsewhere are written, so that the input comes from beyond the
// first levels of the cache as a producer's output does. The rate counts values.
void LookForNan(benchmark::State& state) {
  const size_t values = state.range(0);
  const std::vector<double> x = RandomValues(values, 5);
  std::vector<double> elsewhere(values);
  const auto look = Hot().has_nan;
  for (auto _ : state) {
    state.PauseTiming();
    std::ranges::fill(elsewhere, 1.0);
    state.ResumeTiming();
    if (look(values, x.data())) state.SkipWithError("a NaN where none is");
  }
  state.counters["values"] =
      benchmark::Counter(double(values), benchmark::Counter::kIsIterationInvariantRate);
}

// The windows inside a 3 x 3 max pooling of stride `stride` over `channels` planes of `size` x
// `size`, by the kernel: with the rows of the windows said, so that rows of windows that share rows
// of the planes take their maxima once, or without them, each window's nine values in turn, as
// before. The rate counts the input values.
void MaxWindowsInside(benchmark::State& state, size_t stride, bool rows_shared) {
  const size_t channels = state.range(0), size = state.range(1), pooled = (size - 3) / stride + 1;
  const std::vector<double> planes = RandomValues(channels * size * size, 9);
  std::vector<double> maxima(channels * pooled * pooled);
  std::vector<size_t> offsets;
  for (size_t row = 0; row < 3; ++row)
    for (size_t column = 0; column < 3; ++column) offsets.push_back(row * size + column);
  PoolingWindows windows{.rows = pooled,
                         .n = pooled,
                         .stride = stride,
                         .x_pitch = stride * size,
                         .y_pitch = pooled,
                         .offsets = offsets.data(),
                         .offset_count = offsets.size(),
                         .start = std::numeric_limits<float>::lowest()};
  if (rows_shared) {
    windows.window_rows = windows.window_columns = 3;
    windows.row_pitch = size;
  }
  const auto max_windows = Hot().max_windows;
  for (auto _ : state) {
    for (size_t plane = 0; plane < channels; ++plane)
      max_windows(windows, &planes[plane * size * size], &maxima[plane * pooled * pooled]);
    benchmark::DoNotOptimize(maxima.data());
  }
  state.counters["values"] =
      benchmark::Counter(double(planes.size()), benchmark::Counter::kIsIterationInvariantRate);
}

// The two columns of windows at the left and right edges of a 3 x 3 max pooling of stride 1 and
// pad 1 over `channels` planes of `size` x `size`, each window meeting two columns of the plane:
// with the rows of the windows said, so that each column goes down its rows taking each row once,
// or without them, a window at a time in four rows, as before.
void MaxWindowsAtEdges(benchmark::State& state, bool rows_shared) {
  const size_t channels = state.range(0), size = state.range(1), rows = size - 2;
  const std::vector<double> planes = RandomValues(channels * size * size, 9);
  std::vector<double> maxima(channels * size * size);
  std::vector<std::vector<size_t>> offsets(2);
  for (size_t row = 0; row < 3; ++row) {
    for (size_t column = 0; column < 2; ++column) {
      offsets[0].push_back(row * size + column);
      offsets[1].push_back(row * size + size - 2 + column);
    }
  }
  std::vector<PoolingWindows> edges;
  for (const std::vector<size_t>& edge : offsets) {
    PoolingWindows windows{.rows = rows,
                           .n = 1,
                           .stride = 1,
                           .x_pitch = size,
                           .y_pitch = size,
                           .offsets = edge.data(),
                           .offset_count = edge.size(),
                           .start = std::numeric_limits<float>::lowest()};
    if (rows_shared) {
      windows.window_rows = 3;
      windows.window_columns = 2;
      windows.row_pitch = size;
    }
    edges.push_back(windows);
  }
  const auto max_windows = Hot().max_windows;
  for (auto _ : state) {
    for (size_t plane = 0; plane < channels; ++plane) {
      const size_t first = plane * size * size + size;  // the second row of outputs
      max_windows(edges[0], &planes[plane * size * size], &maxima[first]);
      max_windows(edges[1], &planes[plane * size * size], &maxima[first + size - 1]);
    }
    benchmark::DoNotOptimize(maxima.data());
  }
  state.counters["windows"] = benchmark::Counter(double(2 * channels * rows),
                                                 benchmark::Counter::kIsIterationInvariantRate);
}

// The residual sum of the common networks and its ReLU, over the outputs of resnet50's stages.
// Between rounds the benchmark writes three times as much other memory, as the layers between two
// sums do in a compilation; each round then reads its output once, as the next layer does.
// `branch_first` reads and writes the branch before each round, as its quantisation in place does
// in a compilation; `over_branch` then writes the sum over the branch, as the plan of the maps lets
// a sum do with an input that only it reads, where the others write a fresh output.
enum class SumPlace { kApart, kApartAfterBranch, kOverBranch };

void ResidualSum(benchmark::State& state, SumPlace place) {
  const auto n = static_cast<size_t>(state.range(0));
  const auto x = RandomValues(n, 1);
  auto z = RandomValues(n, 2);
  std::vector<double> y(n), next(n), others(3 * n);
  double* output = place == SumPlace::kOverBranch ? z.data() : y.data();
  const auto sum = Hot().rectified_affine_axpy;
  double largest = 0;
  for (auto _ : state) {
    state.PauseTiming();
    for (double& other : others) other += 1;
    if (place != SumPlace::kApart) {
      for (double& value : z) value *= 0.5;  // keeps the sums over the branch bounded
    }
    state.ResumeTiming();
    largest += sum(n, {.a = 1, .b = 0, .alpha = 1}, 0, x.data(), z.data(), output);
    std::copy(output, output + n, next.begin());
    benchmark::DoNotOptimize(next.data());
  }
  benchmark::DoNotOptimize(largest);
  state.counters["values"] =
      benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate);
}

// The sum of two maps, with a merged ReLU.
void SetEltwiseSum(TestLayer& layer) {
  const Blob& shape = layer.node.m_input_blobs[0];
  layer.AddInput(shape, RandomValues(shape.Count(), 8));
  layer.node.SetOpType(OpType::kEltwise);
  layer.node.m_eltwise.operation = EltwiseOperation::kSum;
  layer.node.m_af_type = ActivationType::kReLU;
}

const char* LevelName(CpuLevel level) {
  const char* const names[] = {"x86-64", "x86-64-v3", "x86-64-v4"};
  return names[static_cast<int>(level)];
}

// Registers FAMILY/LEVEL/VARIANT at each level that this processor runs, run with that level's
// kernels wherever the library takes the highest level's.
template <typename... Args>
std::vector<benchmark::internal::Benchmark*> AtEachLevel(const std::string& family,
                                                         const std::string& variant,
                                                         void (*run)(benchmark::State&, Args...),
                                                         Args... args) {
  std::vector<benchmark::internal::Benchmark*> registered;
  for (const CpuLevel level : {CpuLevel::kPlain, CpuLevel::kV3, CpuLevel::kV4}) {
    if (level > HighestCpuLevel()) break;
    std::string name = family + "/" + LevelName(level);
    if (!variant.empty()) name += "/" + variant;
    registered.push_back(benchmark::RegisterBenchmark(name.c_str(), [=](benchmark::State& state) {
      UseCpuLevel(level);
      run(state, args...);
      UseCpuLevel(HighestCpuLevel());
    }));
  }
  return registered;
}

template <typename Setting>
void ForEach(const std::vector<benchmark::internal::Benchmark*>& benchmarks, Setting setting) {
  for (benchmark::internal::Benchmark* registered : benchmarks) setting(*registered);
}

// Local response normalisation across five channels, as in the common image networks: its power
// takes most of the time.
void SetLrn(TestLayer& layer) {
  layer.node.SetOpType(OpType::kLRN);
  layer.node.m_lrn = {.local_size = 5, .alpha = 1e-4, .beta = 0.75, .k = 1};
  layer.SetOutput(layer.node.m_input_blobs[0]);
}

void Register() {
  for (const char* kind : {"convolution", "eltwise", "concat", "wide", "skips"}) {
    benchmark::RegisterBenchmark((std::string("Compile/") + kind).c_str(), Compile, kind)
        ->Arg(500)
        ->Arg(1000)
        ->Arg(2000)
        ->Unit(benchmark::kMillisecond)
        ->Complexity(benchmark::oN);
  }
  for (const auto& [name, form] :
       {std::pair{"small", kSmallTiles}, std::pair{"large", kLargeTiles}}) {
    benchmark::RegisterBenchmark(("TileWeights/" + std::string(name)).c_str(), TileWeights, form)
        ->Unit(benchmark::kMillisecond);
  }
  for (const auto& [name, road] :
       {std::pair{"columns", Road::kColumns}, std::pair{"tiles", Road::kTiles},
        std::pair{"large_tiles", Road::kLargeTiles},
        std::pair{"tiles_after_clearing", Road::kTilesAfterClearing},
        std::pair{"large_tiles_after_clearing", Road::kLargeTilesAfterClearing}}) {
    ForEach(AtEachLevel("Convolution", name, Convolution, road), [](auto& b) {
      b.ArgsProduct({{16, 32, 64, 256}, {7, 14, 28, 56}})->Unit(benchmark::kMillisecond);
    });
  }
  // The shapes of the 3 x 3 layers at 7 x 7 of the residual networks and of the inception ones.
  for (const auto& [name, road] :
       {std::pair{"columns_into", Road::kColumns}, std::pair{"tiles_into", Road::kTiles}}) {
    ForEach(AtEachLevel("Convolution", name, ConvolutionInto, road), [](auto& b) {
      b.Args({128, 128, 7})
          ->Args({160, 320, 7})
          ->Args({192, 384, 7})
          ->Args({256, 256, 7})
          ->Args({512, 512, 7})
          ->Args({512, 512, 9})
          ->Unit(benchmark::kMillisecond);
    });
  }
  // googlenet's 5 x 5 layers: inception 3a and 3b at 28 x 28, 4a to 4e at 14 x 14, 5a and 5b at 7
  // x 7, and a few planes more and fewer.
  for (const auto& [name, road] :
       {std::pair{"columns", Road::kColumns}, std::pair{"stacked_tiles", Road::kStackedTiles},
        std::pair{"stacked_large_tiles", Road::kStackedLargeTiles}}) {
    ForEach(AtEachLevel("FiveByFive", name, FiveByFive, road), [](auto& b) {
      b.Args({16, 32, 28})
          ->Args({32, 96, 28})
          ->Args({16, 48, 14})
          ->Args({24, 64, 14})
          ->Args({32, 64, 14})
          ->Args({32, 128, 14})
          ->Args({32, 128, 7})
          ->Args({48, 128, 7})
          ->Args({4, 16, 28})
          ->Args({8, 16, 14})
          ->Unit(benchmark::kMicrosecond);
    });
  }
  for (const auto& [name, road, in_bands] :
       {std::tuple{"columns_steps_in_bands", Road::kColumns, true},
        std::tuple{"columns_steps_after", Road::kColumns, false},
        std::tuple{"large_tiles_steps_in_bands", Road::kLargeTiles, true},
        std::tuple{"large_tiles_steps_after", Road::kLargeTiles, false}}) {
    ForEach(AtEachLevel("Convolution", name, ConvolutionAndSteps, road, in_bands), [](auto& b) {
      b.ArgsProduct({{64, 256}, {28, 56}})->Unit(benchmark::kMillisecond);
    });
  }
  for (const auto& [name, step, packed] :
       {std::tuple{"transform", LargeTileStep::kTransform, false},
        std::tuple{"transform_packed", LargeTileStep::kTransform, true},
        std::tuple{"write", LargeTileStep::kWrite, false},
        std::tuple{"write_packed", LargeTileStep::kWrite, true}}) {
    ForEach(AtEachLevel("LargeTiles", name, LargeTileKernels, step, packed), [](auto& b) {
      b.ArgsProduct({{64, 256}, {28, 56}})->Args({64, 224});
    });
  }
  ForEach(AtEachLevel("Convolution", "first_layer", FirstLayer),
          [](auto& b) { b.Unit(benchmark::kMillisecond); });
  // The 8-bit codes are worked out from the bits of each value; the octave's buckets and the table
  // are the older roads.
  for (const auto& [name, road, rectified] :
       {std::tuple{"8-bit", CodeRoad::kBits, false},
        std::tuple{"8-bit_rectified", CodeRoad::kBits, true},
        std::tuple{"8-bit_buckets", CodeRoad::kBuckets, false},
        std::tuple{"8-bit_table", CodeRoad::kTable, false}})
    AtEachLevel("Quantize", name, Quantize, 4, 127, uint16_t{0x80}, road, rectified);
  AtEachLevel("Quantize", "12-bit", Quantize, 7, 1407, uint16_t{0x800}, CodeRoad::kBits, false);
  AtEachLevel("CodeTable", "made", MakeCodeTable);
  for (const auto& [name, dealt] :
       {std::pair{"dealt", true}, std::pair{"one_phase_at_a_time", false}}) {
    ForEach(AtEachLevel("TilePhases", name, TilePhases, dealt), [](auto& b) {
      b.ArgsProduct({{2, 4}, {28, 56, 224}});
    });
  }
  ForEach(AtEachLevel("Im2col", "stride_2", StridedColumns), [](auto& b) {
    b.ArgsProduct({{64}, {14, 56}});
  });
  // googlenet's poolings of stride 1 read 192 to 832 planes, the most beyond the second level of
  // the cache.
  ForEach(AtEachLevel("MaxPooling", "stride_1", Layer, ForwardFunction(MaxPoolingForward),
                      SetMaxPooling<1>),
          [](auto& b) {
            b.ArgsProduct({{256, 832}, {7, 14, 28}});
          });
  ForEach(AtEachLevel("MaxPooling", "stride_2", Layer, ForwardFunction(MaxPoolingForward),
                      SetMaxPooling<2>),
          [](auto& b) {
            b.ArgsProduct({{64, 256}, {14, 56}})->Args({64, 112});
          });
  // The codes of the maxima alone, against those of the whole input, as before.
  for (const bool codes_of_maxima : {true, false}) {
    ForEach(AtEachLevel("CodedMaxPooling", codes_of_maxima ? "stride_2" : "stride_2_before",
                        CodedMaxPooling, codes_of_maxima),
            [](auto& b) {
              b.ArgsProduct({{64}, {56, 112}})->Args({256, 28});
            });
  }
  // googlenet's inputs of its four max poolings of stride 2, and 64 Ki values.
  ForEach(AtEachLevel("LookForNan", "", LookForNan), [](auto& b) {
    b.Arg(65536)->Arg(832 * 14 * 14)->Arg(480 * 28 * 28)->Arg(192 * 56 * 56)->Arg(64 * 112 * 112);
  });
  // The rows shared by the kernel, and each window alone.
  const std::pair<const char*, bool> max_windows_roads[] = {{"rows_shared", true},
                                                            {"window_by_window", false}};
  for (const size_t stride : {size_t{1}, size_t{2}}) {
    for (const auto& [road, rows_shared] : max_windows_roads) {
      const std::string variant = "stride_" + std::to_string(stride) + "/" + road;
      ForEach(AtEachLevel("MaxWindows", variant, MaxWindowsInside, stride, rows_shared),
              [](auto& b) {
                b.ArgsProduct({{64, 256}, {14, 28, 56, 112}});
              });
    }
  }
  for (const auto& [road, rows_shared] : max_windows_roads) {
    ForEach(AtEachLevel("MaxWindows", std::string("edges/") + road, MaxWindowsAtEdges, rows_shared),
            [](auto& b) {
              b.ArgsProduct({{256}, {7, 14, 28, 56}});
            });
  }
  ForEach(AtEachLevel("Lrn", "across", Layer, ForwardFunction(LrnForward), SetLrn), [](auto& b) {
    b.ArgsProduct({{64}, {56}});
  });
  for (const auto& [variant, place] :
       {std::pair{"", SumPlace::kApart}, std::pair{"apart", SumPlace::kApartAfterBranch},
        std::pair{"over_branch", SumPlace::kOverBranch}}) {
    ForEach(AtEachLevel("ResidualSum", variant, ResidualSum, place), [](auto& b) {
      b.Arg(256 * 56 * 56)->Arg(512 * 28 * 28)->Arg(1024 * 14 * 14)->Arg(2048 * 7 * 7);
    });
  }
  ForEach(AtEachLevel("Eltwise", "sum", Layer, ForwardFunction(EltwiseForward), SetEltwiseSum),
          [](auto& b) {
            b.ArgsProduct({{256}, {14, 56}});
          });
  // Square, and a band of the first layer's products beside two of as many columns: 64 outputs
  // of a deeper window, and 256 outputs of a shallower one. Then the products of few columns of
  // the 14 x 14 and 7 x 7 stages of the common image networks (1 x 1 layers, the small tiles'
  // 49 of a band, 3 x 3 layers by the column matrix), where packing the weights is a larger part.
  // The same with the left-hand side packed beforehand.
  for (const bool packed : {false, true}) {
    ForEach(AtEachLevel("Product", packed ? "packed" : "", Product, packed), [](auto& b) {
      b.ArgNames({"m", "n", "k"})
          ->Args({64, 64, 64})
          ->Args({256, 256, 256})
          ->Args({576, 576, 576})
          ->Args({64, 336, 147})
          ->Args({64, 336, 576})
          ->Args({256, 336, 64})
          ->Args({256, 196, 1024})
          ->Args({1024, 196, 256})
          ->Args({128, 196, 832})
          ->Args({256, 49, 256})
          ->Args({512, 49, 2048})
          ->Args({512, 49, 4608})
          ->Args({2048, 49, 512});
    });
  }
  const char* const loop_names[] = {"affine",
                                    "axpy",
                                    "leaky_relu",
                                    "abs_max",
                                    "sum_taps",
                                    "scale_by_power",
                                    "pow_loop",
                                    "look_up_steps",
                                    "rectified_sum",
                                    "sum_then_relu",
                                    "slide_sum",
                                    "copy_then_axpys",
                                    "square",
                                    "square_then_abs_max",
                                    "channel_steps",
                                    "channel_steps_of_a_bias_and_relu",
                                    "channel_steps_of_a_batch_norm",
                                    "slide_sum_of_squares",
                                    "square_then_slide_sum"};
  for (int loop = 0; loop < static_cast<int>(std::size(loop_names)); ++loop)
    AtEachLevel(loop_names[loop], "", Loops, loop);
  ForEach(AtEachLevel("ChannelSteps", "runs", ChannelStepsInRuns),
          [](auto& b) { b.Arg(49)->Arg(196)->Arg(288); });
  AtEachLevel("power_of_scales", "", PowerOfScales, size_t{0});
  // A base in 64 of 1, about as often as in googlenet's LRN, which the library's pow gave.
  AtEachLevel("power_of_scales", "ones", PowerOfScales, size_t{64});
}

}  // namespace
}  // namespace tarlen

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  tarlen::Register();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
