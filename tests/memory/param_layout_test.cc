#include "memory/weights/param_layout.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <random>

#include "memory/weights/compress_index.h"
#include "memory/weights/param_block.h"
#include "support/workspace.h"

namespace tarlen {
namespace {

constexpr uint32_t kCompressModeCoded = 0;
constexpr uint32_t kCompressModeRaw = 1;

struct ConvCase {
  OpType type;
  CalcType calc_type;
  int32_t inputs, outputs, kernel;
  StrideMode stride_mode = StrideMode::kNone;
};

// A layer whose weights all have distinct codes, none of them the code of an absent weight. The
// seed mixes them, so that the prefix codes have something to do.
OpNode MakeLayer(const ConvCase& layer, uint32_t seed) {
  OpNode node("conv", layer.type);
  node.m_calc_type = layer.calc_type;
  node.m_input_channel = layer.inputs;
  node.m_output_channel = layer.outputs;
  node.m_kernel_h = node.m_kernel_w = layer.kernel;
  node.m_stride_h = node.m_stride_w = 2;
  node.m_stride_mode = layer.stride_mode;
  const size_t count = size_t{1} * layer.inputs * layer.outputs * layer.kernel * layer.kernel;
  const uint16_t absent = layer.calc_type == CalcType::k8Bit ? kAbsent8 : kAbsent16;
  for (uint16_t code = 1; node.m_quant_weight.size() < count; ++code)
    if (code != absent) node.m_quant_weight.push_back(code);
  std::shuffle(node.m_quant_weight.begin(), node.m_quant_weight.end(), std::mt19937(seed));
  node.m_quant_bias.assign(layer.outputs, 0);
  return node;
}

// The blocks of a parameter area, found through the compress index and decoded one after another
// with the dictionary that the streams carry along.
std::vector<std::vector<uint8_t>> DecodeArea(std::span<const uint8_t> area,
                                             const std::vector<uint32_t>& index) {
  std::vector<std::vector<uint8_t>> blocks;
  CompressContext context;
  for (size_t entry = 0; entry + 1 < index.size(); entry += 2) {
    const uint32_t offset = index[entry], length = index[entry + 1];
    if (length == 0) continue;  // the padding of a row
    EXPECT_LE(offset + length, area.size());
    const bool crosses_a_unit = offset / 256 != (offset + length - 1) / 256;
    EXPECT_TRUE(!crosses_a_unit || offset % 256 == 0) << "item at " << offset;
    std::vector<uint8_t>& block = blocks.emplace_back();
    EXPECT_TRUE(IsDecoded(DecompressBlock(context, area.subspan(offset, length), block)))
        << "item at " << offset;
  }
  return blocks;
}

struct LaidOut {
  std::vector<std::vector<uint8_t>> blocks;
  size_t area_bytes;
};

LaidOut LayOut(std::deque<OpNode>& nodes, uint32_t compress_mode) {
  NodeList list;
  for (OpNode& node : nodes) list.push_back(&node);
  ParamLayout layout({.compressMode = compress_mode});
  EXPECT_EQ(layout.GenCompPara(list), kOk);
  std::vector<uint32_t> index;
  EXPECT_EQ(HandleCompressedInfo(list, 16, index), kOk);
  const std::span<const uint8_t> area = layout.GetArea();
  EXPECT_EQ(area.size() % 256, 0u);
  return {DecodeArea(area, index), area.size()};
}

class ParamLayoutTest : public testing::TestWithParam<ConvCase> {
 protected:
  Workspace m_workspace;
};

// The compressed area decodes to the raw one, and the raw one holds each weight exactly once; the
// rest of it is the record line of each block and the code of absent weights.
TEST_P(ParamLayoutTest, HoldsEveryWeightOnceAndCompressionLosesNothing) {
  const ConvCase& layer = GetParam();
  std::deque<OpNode> nodes = {MakeLayer(layer, 1), MakeLayer(layer, 2)};
  const auto [raw, raw_bytes] = LayOut(nodes, kCompressModeRaw);
  const auto [coded, coded_bytes] = LayOut(nodes, kCompressModeCoded);
  EXPECT_EQ(coded, raw);
  EXPECT_LT(coded_bytes, raw_bytes);  // the padding of absent weights codes short

  const bool wide = layer.calc_type != CalcType::k8Bit;
  const size_t width = wide ? 2 : 1;
  const uint16_t absent = wide ? kAbsent16 : kAbsent8;
  std::map<uint16_t, int> seen;
  for (const auto& block : raw) {
    ASSERT_EQ(block.size() % kParamLineBytes, 0u);
    for (size_t at = kParamLineBytes; at < block.size(); at += width) {
      const uint16_t code = wide ? block[at] | block[at + 1] << 8 : block[at];
      if (code != absent) ++seen[code];
    }
  }
  std::map<uint16_t, int> expected;
  for (const OpNode& node : nodes)
    for (const uint16_t code : node.m_quant_weight) ++expected[code];
  EXPECT_EQ(seen, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, ParamLayoutTest,
    testing::Values(ConvCase{OpType::kConvolution, CalcType::k8Bit, 4, 6, 3},
                    ConvCase{OpType::kConvolution, CalcType::k8Bit, 3, 5, 3, StrideMode::kBoth},
                    ConvCase{OpType::kDeconvolution, CalcType::k8Bit, 4, 3, 4},
                    ConvCase{OpType::kConvolution, CalcType::k16Bit, 20, 9, 3},
                    ConvCase{OpType::kDeconvolution, CalcType::k16Bit, 7, 5, 3}));

}  // namespace
}  // namespace tarlen
