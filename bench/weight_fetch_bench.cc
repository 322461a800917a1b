// What a layer's weights cost when they come from memory: the products of resnet50's and
// googlenet's layers in the shapes in which a calibration meets them, band by band, through the
// kernels that Hot() gives, each after a pass over as many values as the calibration quantises of
// the layer's input (the output steps, which like the codes' lookup wait on no memory). Each
// layer's weights are cold (64 MB of other data read between), warm (read just before), cold and
// fetched into the caches during that pass, some lines after each 512 values, or cold and packed
// once beforehand, as the calibration holds them for all its passes. The pass and the products are
// timed: weight_fetch_bench [--benchmark_filter=...].
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "reference/math/convolve.h"
#include "reference/math/hot/hot_kernels.h"
#include "reference/random_values.h"

namespace tarlen {
namespace {

// A weighted layer as the calibration multiplies it: `values` matrices of m x k weights (one, or a
// tile's transformed weights), each by a band of k x n columns, `bands` bands, the last of
// `last_n` columns. A layer of one row (the inner products) takes its weights as the transposed
// right-hand side.
struct Layer {
  ptrdiff_t m, k, values, bands, n, last_n;
};

// The values of each layer's input that the calibration quantises before the layer, in the order
// of the layers: none where the input has other readers.
const std::vector<ptrdiff_t> kResnet50Inputs = {
    150528, 0,      0,      200704, 200704, 0,      200704, 200704, 0,      200704, 200704,
    0,      0,      100352, 100352, 0,      100352, 100352, 0,      100352, 100352, 0,
    100352, 100352, 0,      0,      50176,  50176,  0,      50176,  50176,  0,      50176,
    50176,  0,      50176,  50176,  0,      50176,  50176,  0,      50176,  50176,  0,
    0,      25088,  25088,  0,      25088,  25088,  0,      25088,  25088,  2048};

const std::vector<ptrdiff_t> kGooglenetInputs = {
    150528, 200704, 200704, 0, 0,    75264, 0, 12544, 150528, 0, 0,    100352, 0,   25088, 200704,
    0,      0,      18816,  0, 3136, 94080, 0, 0,     21952,  0, 4704, 100352, 0,   0,     25088,
    0,      4704,   100352, 0, 0,    28224, 0, 6272,  100352, 0, 0,    31360,  0,   6272,  103488,
    0,      0,      7840,   0, 1568, 40768, 0, 0,     9408,   0, 2352, 40768,  1024};

// One sample's products, in the order of the forward.
const std::vector<Layer> kResnet50 = {
    {64, 147, 1, 38, 336, 112},  {64, 64, 1, 11, 288, 256},   {64, 64, 36, 2, 140, 56},
    {256, 64, 1, 11, 288, 256},  {256, 64, 1, 11, 288, 256},  {64, 256, 1, 11, 288, 256},
    {64, 64, 36, 2, 140, 56},    {256, 64, 1, 11, 288, 256},  {64, 256, 1, 11, 288, 256},
    {64, 64, 36, 2, 140, 56},    {256, 64, 1, 11, 288, 256},  {128, 256, 1, 3, 308, 168},
    {512, 256, 1, 3, 308, 168},  {128, 128, 36, 1, 49, 49},   {512, 128, 1, 3, 288, 208},
    {128, 512, 1, 3, 288, 208},  {128, 128, 36, 1, 49, 49},   {512, 128, 1, 3, 288, 208},
    {128, 512, 1, 3, 288, 208},  {128, 128, 36, 1, 49, 49},   {512, 128, 1, 3, 288, 208},
    {128, 512, 1, 3, 288, 208},  {128, 128, 36, 1, 49, 49},   {512, 128, 1, 3, 288, 208},
    {256, 512, 1, 1, 196, 196},  {1024, 512, 1, 1, 196, 196}, {256, 256, 16, 1, 49, 49},
    {1024, 256, 1, 1, 196, 196}, {256, 1024, 1, 1, 196, 196}, {256, 256, 16, 1, 49, 49},
    {1024, 256, 1, 1, 196, 196}, {256, 1024, 1, 1, 196, 196}, {256, 256, 16, 1, 49, 49},
    {1024, 256, 1, 1, 196, 196}, {256, 1024, 1, 1, 196, 196}, {256, 256, 16, 1, 49, 49},
    {1024, 256, 1, 1, 196, 196}, {256, 1024, 1, 1, 196, 196}, {256, 256, 16, 1, 49, 49},
    {1024, 256, 1, 1, 196, 196}, {256, 1024, 1, 1, 196, 196}, {256, 256, 16, 1, 49, 49},
    {1024, 256, 1, 1, 196, 196}, {512, 1024, 1, 1, 49, 49},   {2048, 1024, 1, 1, 49, 49},
    {512, 4608, 1, 1, 49, 49},   {2048, 512, 1, 1, 49, 49},   {512, 2048, 1, 1, 49, 49},
    {512, 4608, 1, 1, 49, 49},   {2048, 512, 1, 1, 49, 49},   {512, 2048, 1, 1, 49, 49},
    {512, 4608, 1, 1, 49, 49},   {2048, 512, 1, 1, 49, 49},   {1, 2048, 1, 1, 1000, 1000}};

const std::vector<Layer> kGooglenet = {
    {64, 147, 1, 38, 336, 112}, {64, 64, 1, 11, 288, 256},  {192, 64, 36, 2, 140, 56},
    {64, 192, 1, 3, 288, 208},  {96, 192, 1, 3, 288, 208},  {128, 96, 36, 1, 49, 49},
    {16, 192, 1, 3, 288, 208},  {32, 64, 36, 1, 49, 49},    {32, 192, 1, 3, 288, 208},
    {128, 256, 1, 3, 288, 208}, {128, 256, 1, 3, 288, 208}, {192, 128, 36, 1, 49, 49},
    {32, 256, 1, 3, 288, 208},  {96, 128, 36, 1, 49, 49},   {64, 256, 1, 3, 288, 208},
    {192, 480, 1, 1, 196, 196}, {96, 480, 1, 1, 196, 196},  {208, 96, 16, 1, 49, 49},
    {16, 480, 1, 1, 196, 196},  {48, 64, 16, 1, 49, 49},    {64, 480, 1, 1, 196, 196},
    {160, 512, 1, 1, 196, 196}, {112, 512, 1, 1, 196, 196}, {224, 112, 16, 1, 49, 49},
    {24, 512, 1, 1, 196, 196},  {64, 96, 16, 1, 49, 49},    {64, 512, 1, 1, 196, 196},
    {128, 512, 1, 1, 196, 196}, {128, 512, 1, 1, 196, 196}, {256, 128, 16, 1, 49, 49},
    {24, 512, 1, 1, 196, 196},  {64, 600, 1, 1, 196, 196},  {64, 512, 1, 1, 196, 196},
    {112, 512, 1, 1, 196, 196}, {144, 512, 1, 1, 196, 196}, {288, 144, 16, 1, 49, 49},
    {32, 512, 1, 1, 196, 196},  {64, 800, 1, 1, 196, 196},  {64, 512, 1, 1, 196, 196},
    {256, 528, 1, 1, 196, 196}, {160, 528, 1, 1, 196, 196}, {320, 160, 16, 1, 49, 49},
    {32, 528, 1, 1, 196, 196},  {128, 800, 1, 1, 196, 196}, {128, 528, 1, 1, 196, 196},
    {256, 832, 1, 1, 49, 49},   {160, 832, 1, 1, 49, 49},   {320, 1440, 1, 1, 49, 49},
    {32, 832, 1, 1, 49, 49},    {128, 800, 1, 1, 49, 49},   {128, 832, 1, 1, 49, 49},
    {384, 832, 1, 1, 49, 49},   {192, 832, 1, 1, 49, 49},   {384, 1728, 1, 1, 49, 49},
    {48, 832, 1, 1, 49, 49},    {128, 1200, 1, 1, 49, 49},  {128, 832, 1, 1, 49, 49},
    {1, 1024, 1, 1, 1000, 1000}};

constexpr size_t kOtherBytes = size_t{64} << 20;
constexpr size_t kFetchBytes = size_t{4} << 20;
constexpr size_t kFetchPart = 512;
constexpr ptrdiff_t kLineValues = 8;

// Reads a value of each cache line.
double ReadLines(std::span<const double> values) {
  double sum = 0;
  for (size_t i = 0; i < values.size(); i += kLineValues) sum += values[i];
  return sum;
}

// Brings the first bytes of an array into the caches, a part at each call of Next.
class CacheFetch {
 public:
  CacheFetch(std::span<const double> values, size_t parts)
      : m_next(reinterpret_cast<const char*>(values.data())),
        m_end(m_next + std::min(values.size_bytes(), kFetchBytes)),
        m_part_bytes((m_end - m_next + parts - 1) / parts) {}

  void Next() {
    const char* const end = std::min(m_end, m_next + m_part_bytes);
    for (; m_next < end; m_next += kLineBytes) __builtin_prefetch(m_next, 0, 2);
  }

 private:
  static constexpr ptrdiff_t kLineBytes = 64;
  const char* m_next;
  const char* m_end;
  size_t m_part_bytes;
};

enum class Weights { kCold, kWarm, kFetched, kPacked };
constexpr Weights kForms[] = {Weights::kCold, Weights::kWarm, Weights::kFetched, Weights::kPacked};
constexpr const char* kFormNames[] = {"cold_ms", "warm_ms", "fetched_ms", "packed_ms"};

// Values as an input that a ReLU left: half of them zero.
std::vector<double> Activations(size_t count) {
  std::vector<double> values = RandomValues(count, 1002);
  for (double& v : values) v = std::max(v, 0.0);
  return values;
}

// The arrays of a sample's layers.
class SampleArrays {
 public:
  SampleArrays(const std::vector<Layer>& layers, const std::vector<ptrdiff_t>& inputs)
      : m_layers(layers),
        m_inputs(inputs),
        m_other(RandomValues(kOtherBytes / sizeof(double), 1000)) {
    ptrdiff_t most_columns = 0, most_results = 0;
    for (const Layer& layer : layers) {
      const ptrdiff_t rows = layer.m == 1 ? layer.n : layer.m;
      m_weights.push_back(RandomValues(layer.values * rows * layer.k, m_weights.size()));
      // The inner products' weights, multiplied as the right-hand side, stay plain.
      m_packed.push_back(layer.m == 1 ? PackedWeights()
                                      : PackWeightMatrices(m_weights.back(), layer.m, layer.k));
      most_columns = std::max(most_columns, layer.values * layer.k * layer.n);
      most_results = std::max(most_results, layer.values * layer.m * layer.n);
    }
    m_columns = RandomValues(most_columns, 1001);
    m_results.resize(most_results);
    m_activations = Activations(*std::ranges::max_element(inputs));
    m_input.resize(m_activations.size());
  }

  // The pass and the products of layer `l`, in seconds, with its weights in the given state.
  double Time(size_t l, Weights weights) {
    const Layer& layer = m_layers[l];
    const std::vector<double>& w = m_weights[l];
    const bool packed = weights == Weights::kPacked && layer.m != 1;
    const double* const a = packed ? m_packed[l].values.data() : w.data();
    const ptrdiff_t depth_block = packed ? m_packed[l].depth_block : 0;
    m_read += ReadLines(m_other);
    if (weights == Weights::kWarm) m_read += ReadLines(w);
    m_read += ReadLines(std::span(m_columns).first(layer.values * layer.k * layer.n));
    std::fill_n(m_results.begin(), layer.values * layer.m * layer.n, 0.0);
    const std::span<double> pass = std::span(m_input).first(m_inputs[l]);
    std::copy_n(m_activations.begin(), pass.size(), pass.begin());

    const HotKernels& kernels = Hot();
    const auto start = std::chrono::steady_clock::now();
    if (weights == Weights::kFetched && !pass.empty()) {
      CacheFetch fetch(w, (pass.size() + kFetchPart - 1) / kFetchPart);
      for (size_t first = 0; first < pass.size(); first += kFetchPart) {
        fetch.Next();
        double* const part = &pass[first];
        kernels.channel_steps(std::min(kFetchPart, pass.size() - first), kSteps, part, part);
      }
    } else {
      kernels.channel_steps(pass.size(), kSteps, pass.data(), pass.data());
    }
    for (ptrdiff_t band = 0; band < layer.bands; ++band) {
      const ptrdiff_t n = band + 1 == layer.bands ? layer.last_n : layer.n;
      for (ptrdiff_t v = 0; v < layer.values; ++v) {
        double* c = &m_results[v * layer.m * layer.n];
        if (layer.m == 1) {
          kernels.accumulate_product(
              {m_columns.data(), w.data(), c, false, true, 1, n, layer.k, layer.k, n, 1.0});
        } else {
          kernels.accumulate_product({&a[v * layer.m * layer.k], &m_columns[v * layer.k * layer.n],
                                      c, false, false, layer.m, n, layer.k, n, n, 1.0,
                                      depth_block});
        }
      }
    }
    const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - start;
    benchmark::DoNotOptimize(m_results.data());
    benchmark::DoNotOptimize(m_read);
    return seconds.count();
  }

 private:
  static constexpr ChannelSteps kSteps{
      .bias = 0.25, .factor = 0.5, .addend = -0.125, .rectify = true, .slope = 0};

  const std::vector<Layer>& m_layers;
  const std::vector<ptrdiff_t>& m_inputs;
  std::vector<std::vector<double>> m_weights;
  std::vector<PackedWeights> m_packed;  // the same, packed; none for the inner products
  std::vector<double> m_other, m_columns, m_results, m_activations, m_input;
  double m_read = 0;
};

// Each layer in the four states in turn, their order turning from layer to layer, so that a
// change of the load falls on all four alike. The counters give each state's sample in ms.
void Sample(benchmark::State& state, const std::vector<Layer>* layers,
            const std::vector<ptrdiff_t>* inputs) {
  SampleArrays arrays(*layers, *inputs);
  double totals[std::size(kForms)] = {};
  size_t turn = 0;
  for (auto _ : state) {
    for (size_t l = 0; l < layers->size(); ++l, ++turn) {
      for (size_t f = 0; f < std::size(kForms); ++f) {
        const size_t form = (turn + f) % std::size(kForms);
        totals[form] += arrays.Time(l, kForms[form]);
      }
    }
  }
  for (size_t f = 0; f < std::size(kForms); ++f) {
    state.counters[kFormNames[f]] =
        benchmark::Counter(1e3 * totals[f] / double(state.iterations()));
  }
}

void Register() {
  benchmark::RegisterBenchmark("Sample/resnet50", Sample, &kResnet50, &kResnet50Inputs)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("Sample/googlenet", Sample, &kGooglenet, &kGooglenetInputs)
      ->Unit(benchmark::kMillisecond);
}

}  // namespace
}  // namespace tarlen

int main(int argc, char** argv) {
  tarlen::Register();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
}
