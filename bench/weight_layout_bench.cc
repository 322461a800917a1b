// Lays out and compresses as many 8-bit weights as VGG-16 has, and half as many, in 3 x 3
// convolutions of 512 channels whose codes cluster around zero as trained weights do. The time
// should grow with the weights and no faster.
#include <chrono>
#include <cstdio>
#include <deque>
#include <random>

#include "memory/weights/param_layout.h"

namespace tarlen {
namespace {

constexpr size_t kVgg16Weights = 138'357'544;
constexpr int32_t kChannels = 512;
constexpr int32_t kKernel = 3;

OpNode MakeLayer() {
  OpNode node("conv", OpType::kConvolution);
  node.m_calc_type = CalcType::k8Bit;
  node.m_input_channel = node.m_output_channel = kChannels;
  node.m_kernel_h = node.m_kernel_w = kKernel;
  std::mt19937 random(1);
  std::binomial_distribution<uint16_t> code(255, 0.5);
  node.m_quant_weight.resize(size_t{1} * kChannels * kChannels * kKernel * kKernel);
  for (uint16_t& weight : node.m_quant_weight) weight = code(random);
  node.m_quant_bias.assign(kChannels, 0);
  return node;
}

int Run() {
  const OpNode layer = MakeLayer();
  for (const size_t total : {kVgg16Weights / 2, kVgg16Weights}) {
    std::deque<OpNode> nodes;
    NodeList list;
    for (size_t weights = 0; weights < total; weights += layer.m_quant_weight.size())
      list.push_back(&nodes.emplace_back(layer));
    for (const uint32_t compress_mode : {1U, 0U}) {
      const auto start = std::chrono::steady_clock::now();
      ParamLayout layout({.compressMode = compress_mode});
      if (layout.GenCompPara(list) != kOk) return 1;
      const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - start;
      std::printf("%zu weights, %s: %zu bytes in %.2f s\n",
                  list.size() * layer.m_quant_weight.size(), compress_mode ? "raw" : "compressed",
                  layout.GetArea().size(), seconds.count());
    }
  }
  return 0;
}

}  // namespace
}  // namespace tarlen

int main() { return tarlen::Run(); }
