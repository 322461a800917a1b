// What each block of weights takes besides its stream: the count of zero codes by which it chooses
// the stream's form and the front of its dictionary, over blocks of the sizes of 1 x 1 and 3 x 3
// layers whose codes cluster around zero as trained weights do; and the widening of the weights to
// doubles. Each against the loop it replaced: weight_stream_bench [--benchmark_filter=...].
#include <benchmark/benchmark.h>

#include <array>
#include <cstring>
#include <numeric>
#include <random>
#include <vector>

#include "memory/weights/count_order.h"
#include "memory/weights/stream_format.h"
#include "memory/weights/weight_codec.h"
#include "opgraph/float_values.h"
#include "weight_stream_before.h"

namespace tarlen {
namespace {

std::vector<uint8_t> Block(size_t size) {
  constexpr int spread = 20;
  std::mt19937 random(size);
  std::binomial_distribution<int> around(2 * spread, 0.5);
  std::vector<uint8_t> block(size);
  for (uint8_t& byte : block) byte = static_cast<uint8_t>(kZeroCode + around(random) - spread);
  return block;
}

template <auto kCount>
void ZeroCodes(benchmark::State& state) {
  const std::vector<uint8_t> block = Block(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(kCount(block, kZeroCode));
  state.SetBytesProcessed(state.iterations() * block.size());
}

// 4 outputs of 256 channels of a 1 x 1 layer and of a 3 x 3 one, and of 1024 channels of a 3 x 3.
void Sizes(benchmark::internal::Benchmark* b) { b->Arg(1088)->Arg(9280)->Arg(36928); }

BENCHMARK(ZeroCodes<CountOf>)->Name("count_zero_codes")->Apply(Sizes);
BENCHMARK(ZeroCodes<CountOfBefore>)->Name("count_zero_codes_before")->Apply(Sizes);

// The dictionary of a block: its whole order as before, and only the front that a stream carries.
template <bool kWhole>
void Dictionary(benchmark::State& state) {
  const std::vector<uint8_t> block = Block(state.range(0));
  ByteCounts counts{};
  for (const uint8_t byte : block) ++counts[byte];
  std::array<uint8_t, 256> values;
  for (auto _ : state) {
    std::iota(values.begin(), values.end(), 0);
    if (kWhole)
      SortByCount(values, counts);
    else
      SortFrontByCount(values, counts, weight_stream::kTableBytes);
    benchmark::DoNotOptimize(values.data());
  }
}

BENCHMARK(Dictionary<false>)->Name("dictionary_front")->Apply(Sizes);
BENCHMARK(Dictionary<true>)->Name("dictionary_whole")->Apply(Sizes);

// The weights of a layer, read from unaligned bytes as from a serialised message, widened into a
// fresh vector as the import does; the first touch of its pages is part of the time.
template <auto kAppend>
void Widen(benchmark::State& state) {
  const size_t count = state.range(0);
  std::vector<std::byte> bytes(count * sizeof(float) + 1);
  std::mt19937 random(5);
  std::normal_distribution<float> weight(0, 0.05F);
  for (size_t i = 0; i < count; ++i) {
    const float value = weight(random);
    std::memcpy(&bytes[1 + i * sizeof value], &value, sizeof value);
  }
  const FloatValues values(std::span<const std::byte>(bytes).subspan(1));
  for (auto _ : state) {
    std::vector<double> out;
    kAppend(values, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * count);
}

void AppendTo(const FloatValues& values, std::vector<double>& out) { values.AppendTo(out); }

BENCHMARK(Widen<AppendTo>)->Name("widen")->Arg(1000)->Arg(147456)->Arg(2359296)->Arg(102760448);
BENCHMARK(Widen<AppendToBefore>)
    ->Name("widen_before")
    ->Arg(1000)
    ->Arg(147456)
    ->Arg(2359296)
    ->Arg(102760448);

}  // namespace
}  // namespace tarlen

BENCHMARK_MAIN();
