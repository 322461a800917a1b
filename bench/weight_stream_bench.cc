// What each block of weights takes besides its stream: the count of zero codes by which it chooses
// the stream's form, the front of its dictionary and its codes, over blocks of the sizes of 1 x 1
// and 3 x 3 layers whose codes cluster around zero as trained weights do; the widening of the
// weights to doubles, the layout of a convolution's blocks and the CRC of the files:
// weight_stream_bench [--benchmark_filter=...].
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <numeric>
#include <random>
#include <vector>

#include "global/public_functions/crc32.h"
#include "memory/weights/conv_layout.h"
#include "memory/weights/count_order.h"
#include "memory/weights/stream_format.h"
#include "memory/weights/weight_codec.h"
#include "opgraph/float_values.h"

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

// The two check bytes that end each block's stream.
template <auto kCheck>
void Check(benchmark::State& state) {
  const std::vector<uint8_t> block = Block(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(kCheck(block));
  state.SetBytesProcessed(state.iterations() * block.size());
}

BENCHMARK(Check<weight_stream::CheckBytes>)->Name("check_bytes")->Apply(Sizes);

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

// A block's codes, from its dictionary's ranks: each byte's literal from a table made once.
void BlockCodes(benchmark::State& state) {
  std::array<uint8_t, 256> rank;
  std::iota(rank.begin(), rank.end(), 0);
  std::shuffle(rank.begin(), rank.end(), std::mt19937(3));
  const weight_stream::PrefixCode& form = weight_stream::kShortRunCode;
  for (auto _ : state) {
    benchmark::DoNotOptimize(weight_stream::BlockCodes(form, rank));
  }
}

BENCHMARK(BlockCodes)->Name("block_codes");

// The whole stream of a block, without a dictionary.
void Compress(benchmark::State& state) {
  const std::vector<uint8_t> block = Block(state.range(0));
  CompressContext context;
  std::vector<uint8_t> out;
  CompressBlock(context, block, StreamForm::kShortRun, true, out);
  for (auto _ : state) {
    out.clear();
    benchmark::DoNotOptimize(CompressBlock(context, block, StreamForm::kShortRun, false, out));
  }
  state.SetBytesProcessed(state.iterations() * block.size());
}

BENCHMARK(Compress)->Name("compress_block")->Apply(Sizes);

// The 8-bit blocks of an unfolded convolution of 256 channels, 1 x 1, 3 x 3 and 5 x 5 (range 0).
OpNode ConvLayer(int32_t kernel) {
  OpNode node("conv", OpType::kConvolution);
  node.m_calc_type = CalcType::k8Bit;
  node.m_input_channel = node.m_output_channel = 256;
  node.m_kernel_h = node.m_kernel_w = kernel;
  std::mt19937 random(kernel);
  node.m_quant_weight.resize(size_t{256} * 256 * kernel * kernel);
  for (uint16_t& weight : node.m_quant_weight) weight = random() & 0xFF;
  node.m_quant_bias.assign(256, 0);
  return node;
}

void ConvLayout(benchmark::State& state) {
  const OpNode node = ConvLayer(state.range(0));
  const BlockSink sink = [](std::span<const uint8_t> block, size_t) {
    benchmark::DoNotOptimize(block.data());
    return kOk;
  };
  for (auto _ : state) benchmark::DoNotOptimize(LayOutConv(node, 0, sink));
  state.SetItemsProcessed(state.iterations() * node.m_quant_weight.size());
}

BENCHMARK(ConvLayout)->Name("conv_layout")->Arg(1)->Arg(3)->Arg(5);

// The CRC of a buffer of 4 KiB, 1 MiB (in the cache) and 32 MiB (from memory; resnet50's file).
template <auto kCrc>
void Crc(benchmark::State& state) {
  std::vector<uint8_t> bytes(state.range(0));
  std::mt19937 random(7);
  for (uint8_t& byte : bytes) byte = static_cast<uint8_t>(random());
  for (auto _ : state) benchmark::DoNotOptimize(kCrc(bytes, 0));
  state.SetBytesProcessed(state.iterations() * bytes.size());
}

BENCHMARK(Crc<CalcCrc32>)->Name("crc32")->Arg(4096)->Arg(1 << 20)->Arg(32 << 20);

}  // namespace
}  // namespace tarlen

BENCHMARK_MAIN();
