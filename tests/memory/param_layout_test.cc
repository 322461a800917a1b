#include "memory/weights/param_layout.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <random>

#include "memory/stored_stream.h"
#include "memory/weights/compress_index.h"
#include "memory/weights/param_block.h"
#include "support/workspace.h"

namespace tarlen {
namespace {

constexpr uint32_t kCompressModeCoded = 0;
constexpr uint32_t kCompressModeRaw = 1;

struct LayerCase {
  OpType type;
  CalcType calc_type;
  int32_t inputs, outputs, kernel;
  StrideMode stride_mode = StrideMode::kNone;
  int32_t input_block = 0, output_block = 0;  // of an inner product; 0 for a single block
  bool codes_shorter = true;  // distinct codes with little padding pay for no dictionary
};

// The producer of every inner product.
OpNode& Producer() {
  static OpNode producer("data", OpType::kPreprocess);
  return producer;
}

// Cuts an inner product into blocks of inputs, and each of them into blocks of outputs.
void Cut(OpNode& node, const LayerCase& layer) {
  const auto last = [](int32_t total, int32_t block) {
    return block ? total - (total - 1) / block * block : total;
  };
  FcSlicing& cut = node.m_fc.slicing;
  cut.data_per_block = layer.input_block;
  cut.last_data_per_block = last(layer.inputs, layer.input_block);
  cut.column_per_para = cut.lb_column_per_para = layer.output_block;
  cut.last_column_per_para = cut.lb_last_column_per_para = last(layer.outputs, layer.output_block);
  node.m_prev_nodes = {&Producer()};
  node.m_has_bias = true;
}

// A layer whose weights all have distinct codes, none of them the code of an absent weight, and
// whose biases and output-unit factors are zero. The seed mixes the codes, so that the prefix codes
// have something to do.
OpNode MakeLayer(const LayerCase& layer, uint32_t seed) {
  OpNode node("layer", layer.type);
  node.m_calc_type = layer.calc_type;
  node.m_input_channel = layer.inputs;
  node.m_output_channel = layer.type == OpType::kDepthwiseConv ? layer.inputs : layer.outputs;
  node.m_kernel_h = node.m_kernel_w = layer.kernel;
  node.m_stride_h = node.m_stride_w = 2;
  node.m_stride_mode = layer.stride_mode;
  size_t count = size_t{1} * layer.inputs * layer.kernel * layer.kernel;
  if (layer.type != OpType::kDepthwiseConv) count *= layer.outputs;
  if (layer.type == OpType::kInnerProduct) {
    node.m_input_height = node.m_input_width = 1;
    Cut(node, layer);
  }
  const uint16_t absent = layer.calc_type == CalcType::k8Bit ? kAbsent8 : kAbsent16;
  for (uint16_t code = 1; node.m_quant_weight.size() < count; ++code)
    if (code != absent) node.m_quant_weight.push_back(code);
  std::shuffle(node.m_quant_weight.begin(), node.m_quant_weight.end(), std::mt19937(seed));
  node.m_quant_bias.assign(node.m_output_channel, 0);
  return node;
}

// The blocks of a parameter area, found through the compress index and decoded one after another
// with the dictionary that the streams carry along.
std::vector<std::vector<uint8_t>> DecodeArea(std::span<const uint8_t> area,
                                             const std::vector<uint32_t>& index) {
  std::vector<std::vector<uint8_t>> blocks;
  CompressContext context;
  WeightDictionary dictionary{};
  for (size_t entry = 0; entry + 1 < index.size(); entry += 2) {
    const uint32_t offset = index[entry], length = index[entry + 1];
    if (length == 0) continue;  // the padding of a row
    EXPECT_LE(offset + length, area.size());
    const bool crosses_a_unit = offset / 256 != (offset + length - 1) / 256;
    EXPECT_TRUE(!crosses_a_unit || offset % 256 == 0) << "item at " << offset;
    SCOPED_TRACE(testing::Message() << "item at " << offset);
    EXPECT_TRUE(IsDecoded(
        DecodeStored(context, dictionary, area.subspan(offset, length), blocks.emplace_back())));
  }
  return blocks;
}

struct LaidOut {
  std::vector<std::vector<uint8_t>> blocks;
  size_t area_bytes;
};

LaidOut LayOut(std::deque<OpNode>& nodes, uint32_t compress_mode, uint32_t arch_num = 0x102) {
  NodeList list;
  for (OpNode& node : nodes) list.push_back(&node);
  ParamLayout layout({.archNum = arch_num, .compressMode = compress_mode});
  EXPECT_EQ(layout.GenCompPara(list), kOk);
  std::vector<uint32_t> index;
  EXPECT_EQ(HandleCompressedInfo(list, 16, index), kOk);
  const std::span<const uint8_t> area = layout.GetArea();
  EXPECT_EQ(area.size() % 256, 0u);
  return {DecodeArea(area, index), area.size()};
}

class ParamLayoutTest : public testing::TestWithParam<LayerCase> {
 protected:
  Workspace m_workspace;
};

// The compressed area decodes to the raw one, and the raw one holds each weight exactly once; the
// rest of it is zero biases and factors, the code of absent weights and 0x80 bytes of filler.
TEST_P(ParamLayoutTest, HoldsEveryWeightOnceAndCompressionLosesNothing) {
  const LayerCase& layer = GetParam();
  std::deque<OpNode> nodes = {MakeLayer(layer, 1), MakeLayer(layer, 2)};
  const auto [raw, raw_bytes] = LayOut(nodes, kCompressModeRaw);
  const auto [coded, coded_bytes] = LayOut(nodes, kCompressModeCoded);
  EXPECT_EQ(coded, raw);
  if (layer.codes_shorter) {
    EXPECT_LT(coded_bytes, raw_bytes);  // absent weights code short
  }

  const bool wide = layer.calc_type != CalcType::k8Bit;
  const size_t width = wide ? 2 : 1;
  const uint16_t absent = wide ? kAbsent16 : kAbsent8;
  const uint16_t filler = kAbsent8 << 8 | kAbsent8;
  std::map<uint16_t, int> seen;
  for (const auto& block : raw) {
    ASSERT_EQ(block.size() % kParamLineBytes, 0u);
    for (size_t at = 0; at < block.size(); at += width) {
      const uint16_t code = wide ? block[at] | block[at + 1] << 8 : block[at];
      if (code != absent && code != filler && code != 0) ++seen[code];
    }
  }
  std::map<uint16_t, int> expected;
  for (const OpNode& node : nodes)
    for (const uint16_t code : node.m_quant_weight) ++expected[code];
  EXPECT_EQ(seen, expected);
}

using enum OpType;
using enum CalcType;

INSTANTIATE_TEST_SUITE_P(
    Kinds, ParamLayoutTest,
    testing::Values(
        LayerCase{kConvolution, k8Bit, 4, 6, 3},
        LayerCase{kConvolution, k8Bit, 3, 5, 3, StrideMode::kBoth},
        LayerCase{kDeconvolution, k8Bit, 4, 3, 4}, LayerCase{kConvolution, k16Bit, 20, 9, 3},
        LayerCase{kDeconvolution, k16Bit, 7, 5, 3}, LayerCase{kDepthwiseConv, k8Bit, 70, 0, 1},
        LayerCase{kDepthwiseConv, k8Bit, 20, 0, 3}, LayerCase{kDepthwiseConv, k16Bit, 21, 0, 3},
        LayerCase{kInnerProduct, k8Bit, 50, 5, 1, StrideMode::kNone, 20, 3, false},
        LayerCase{kInnerProduct, k8Bit, 23, 10, 1, StrideMode::kNone, 0, 0, false},
        LayerCase{kInnerProduct, k16Bit, 100, 9, 1, StrideMode::kNone, 30, 4},
        LayerCase{kInnerProduct, k16Bit, 45, 7, 1}));

// Where the items of each node land in the area, packed as the parameter RAM loads them: an item
// starts right after the one before it when it fits into what is left of the current 256-byte unit,
// and at the next unit otherwise; the zeros that pad the unit count as the item's before it. Nodes
// play no part in it, and the whole area ends on a unit.
struct Packing {
  std::vector<std::vector<size_t>> starts;  // of each item of each node, in the area
  std::vector<size_t> node_bytes;           // the packed items of each node
  size_t area_bytes = 0;
  size_t shared_units = 0, filled_units = 0;  // how often an item followed another, and filled
};

Packing Pack(const std::vector<std::vector<size_t>>& buffer_bytes) {
  Packing packing;
  std::vector<size_t> padded;  // each item's buffer and the padding behind it
  std::vector<size_t> node_of_item;
  size_t rest = 0;  // bytes left in the current unit
  for (size_t node = 0; node < buffer_bytes.size(); ++node) {
    for (const size_t length : buffer_bytes[node]) {
      if (length > rest) {
        if (!padded.empty()) padded.back() += rest;
        rest = (256 - length % 256) % 256;
      } else {
        ++packing.shared_units;
        if (length == rest) ++packing.filled_units;
        rest -= length;
      }
      padded.push_back(length);
      node_of_item.push_back(node);
    }
  }
  if (!padded.empty()) padded.back() += rest;

  packing.starts.resize(buffer_bytes.size());
  packing.node_bytes.assign(buffer_bytes.size(), 0);
  for (size_t item = 0; item < padded.size(); ++item) {
    packing.starts[node_of_item[item]].push_back(packing.area_bytes);
    packing.node_bytes[node_of_item[item]] += padded[item];
    packing.area_bytes += padded[item];
  }
  return packing;
}

// The model above, on the worked examples of the packing rule.
TEST(ParamPacking, ModelPacksTheWorkedExamples) {
  struct Case {
    std::vector<std::vector<size_t>> buffers;
    std::vector<std::vector<size_t>> starts;
    std::vector<size_t> node_bytes;
    size_t area_bytes;
  };
  const Case cases[] = {
      {{{96, 96, 96}}, {{0, 96, 256}}, {512}, 512},
      {{{256, 16}}, {{0, 256}}, {512}, 512},
      {{{304, 208}}, {{0, 304}}, {512}, 512},
      {{{96}, {96}}, {{0}, {96}}, {96, 160}, 256},
      {{}, {}, {}, 0},
  };
  for (const auto& [buffers, starts, node_bytes, area_bytes] : cases) {
    const Packing packing = Pack(buffers);
    EXPECT_EQ(packing.starts, starts);
    EXPECT_EQ(packing.node_bytes, node_bytes);
    EXPECT_EQ(packing.area_bytes, area_bytes);
  }
}

// The bytes of a block before it is stored: four output channels to an 8-bit item and one to a
// 16-bit one, each block a line of output-unit records and the lines of its taps.
std::vector<size_t> BlockBytes(const LayerCase& layer) {
  const size_t taps = size_t(layer.kernel) * layer.kernel, in = layer.inputs;
  const auto ceil = [](size_t a, size_t b) { return (a + b - 1) / b; };
  switch (layer.type) {
    case kConvolution:
    case kDeconvolution:
      if (layer.calc_type == k8Bit)
        return std::vector<size_t>(ceil(layer.outputs, 4), 64 * ceil(in, 16) * taps + 64);
      return std::vector<size_t>(layer.outputs, 64 * ceil(16 * ceil(in, 8) * taps, 64) + 64);
    case kDepthwiseConv:
      if (layer.calc_type == k8Bit) return {ceil(in, 64) * (256 + 64 * taps)};
      return {ceil(in, 8) * (128 + 64 * taps)};
    default:
      ADD_FAILURE() << "no block sizes for this layer";
      return {};
  }
}

// The raw form puts five bytes ahead of a block; a stored item is rounded up to 16 bytes.
constexpr size_t kRawHeadBytes = 5;
size_t BufferBytes(size_t stored) { return (stored + 15) / 16 * 16; }

struct PackedNetwork {
  std::deque<OpNode> nodes;
  std::vector<uint8_t> area;
  std::vector<uint32_t> index;
};

PackedNetwork LayOutPacked(const std::vector<LayerCase>& layers, uint32_t compress_mode) {
  PackedNetwork network;
  NodeList list;
  for (size_t k = 0; k < layers.size(); ++k) {
    network.nodes.push_back(MakeLayer(layers[k], k + 1));
    list.push_back(&network.nodes.back());
  }
  ParamLayout layout({.compressMode = compress_mode});
  EXPECT_EQ(layout.GenCompPara(list), kOk);
  EXPECT_EQ(HandleCompressedInfo(list, 16, network.index), kOk);
  network.area.assign(layout.GetArea().begin(), layout.GetArea().end());
  return network;
}

// Checks a laid-out network against the packing of the stored lengths: each node's items and its
// share of the area, its index entries, the stored bytes where the model puts them, and zeros in
// between.
void ExpectPacked(const PackedNetwork& network, const std::vector<std::vector<size_t>>& stored) {
  std::vector<std::vector<size_t>> buffers = stored;
  for (auto& node : buffers) std::ranges::transform(node, node.begin(), BufferBytes);
  const Packing packing = Pack(buffers);
  ASSERT_EQ(network.area.size(), packing.area_bytes);

  std::vector<bool> stored_byte(network.area.size());
  std::vector<uint32_t> entries;
  size_t node_start = 0;
  CompressContext context;
  WeightDictionary dictionary{};
  for (size_t n = 0; n < network.nodes.size(); ++n) {
    SCOPED_TRACE(testing::Message() << "node " << n);
    const OpNode& node = network.nodes[n];
    EXPECT_EQ(node.m_para_len, packing.node_bytes[n]);
    ASSERT_EQ(node.m_param_segments.size(), stored[n].size());
    for (size_t item = 0; item < stored[n].size(); ++item) {
      const size_t start = packing.starts[n][item];
      EXPECT_EQ(size_t(node.m_param_segments[item].offset), start - node_start) << "item " << item;
      EXPECT_EQ(size_t(node.m_param_segments[item].size), stored[n][item]);
      entries.insert(entries.end(), {uint32_t(start), uint32_t(stored[n][item])});
      std::fill_n(stored_byte.begin() + start, stored[n][item], true);
      std::vector<uint8_t> block;
      SCOPED_TRACE(testing::Message() << "item " << item);
      EXPECT_TRUE(IsDecoded(DecodeStored(
          context, dictionary, std::span(network.area).subspan(start, stored[n][item]), block)));
    }
    node_start += packing.node_bytes[n];
  }
  for (size_t at = 0; at < network.area.size(); ++at) {
    if (!stored_byte[at]) {
      ASSERT_EQ(network.area[at], 0) << "padding at " << at;
    }
  }

  std::vector<uint32_t> indexed;  // the entries that are no padding of a row
  for (size_t entry = 0; entry + 1 < network.index.size(); entry += 2)
    if (network.index[entry + 1] != 0)
      indexed.insert(indexed.end(), {network.index[entry], network.index[entry + 1]});
  EXPECT_EQ(indexed, entries);
}

// Stored raw, each item is its block behind the raw form's head, so both its length and its place
// follow from the shapes alone.
TEST(ParamPacking, PutsRawItemsWhereTheUnitsAllowThem) {
  const std::vector<std::vector<LayerCase>> networks = {
      // An item of 336 bytes leaves 176 in its unit, where the next node's 144 fit.
      {{kConvolution, k8Bit, 4, 4, 2}, {kConvolution, k8Bit, 4, 4, 1}},
      // Two items of 144 bytes do not fit into one unit.
      {{kConvolution, k8Bit, 4, 8, 1}},
      // 272 bytes, then 144 in the 240 left; 336 in the 96 left do not fit, nor 208 in 176.
      {{kConvolution, k16Bit, 8, 1, 3},
       {kDeconvolution, k8Bit, 4, 4, 1},
       {kDepthwiseConv, k8Bit, 3, 0, 1},
       {kConvolution, k8Bit, 17, 6, 1}},
      {{kConvolution, k16Bit, 8, 3, 3}, {kDepthwiseConv, k16Bit, 9, 0, 1}},
  };
  const Workspace workspace;
  for (const std::vector<LayerCase>& layers : networks) {
    SCOPED_TRACE(testing::Message()
                 << layers.size() << " layers, the first of " << layers[0].inputs << " inputs");
    std::vector<std::vector<size_t>> stored;
    for (const LayerCase& layer : layers) {
      stored.push_back(BlockBytes(layer));
      for (size_t& bytes : stored.back()) bytes += kRawHeadBytes;
    }
    ExpectPacked(LayOutPacked(layers, kCompressModeRaw), stored);
  }
}

// Compressed items come in all lengths, so that some fill their unit exactly.
TEST(ParamPacking, PutsCompressedItemsWhereTheUnitsAllowThem) {
  std::vector<LayerCase> layers;
  for (int32_t k = 0; k < 24; ++k)
    layers.push_back({kConvolution, k8Bit, 1 + k % 5, 4 + 4 * (k % 3), 1 + k % 2});
  const Workspace workspace;
  const PackedNetwork network = LayOutPacked(layers, kCompressModeCoded);
  std::vector<std::vector<size_t>> stored;
  for (const OpNode& node : network.nodes) {
    std::vector<size_t>& lengths = stored.emplace_back();
    for (const ParamSegment& item : node.m_param_segments) lengths.push_back(item.size);
  }
  ExpectPacked(network, stored);

  std::vector<std::vector<size_t>> buffers = stored;
  for (auto& node : buffers) std::ranges::transform(node, node.begin(), BufferBytes);
  const Packing packing = Pack(buffers);
  EXPECT_GT(packing.shared_units, 0u);
  EXPECT_GT(packing.filled_units, 0u);
}

// A recurrent layer's parameters are those of its inner products, one after the other.
TEST(RecurrentLayout, LaysOutItsInnerProductsInOrder) {
  std::deque<OpNode> nodes = {OpNode("lstm", kLSTM)};
  std::deque<OpNode> inner = {MakeLayer({kInnerProduct, k8Bit, 23, 10, 1}, 1),
                              MakeLayer({kInnerProduct, k16Bit, 45, 7, 1, {}, 20, 3}, 2)};
  for (const OpNode& node : inner)
    nodes.front().m_recurrent_sub_nodes.push_back(std::make_shared<OpNode>(node));
  const Workspace workspace;
  const auto blocks = LayOut(inner, kCompressModeCoded).blocks;
  EXPECT_EQ(blocks.size(), 1u + 3 * 3);  // a single block, and three rows of three
  EXPECT_EQ(LayOut(nodes, kCompressModeCoded).blocks, blocks);

  nodes.front().m_recurrent_sub_nodes.clear();
  NodeList list = {&nodes.front()};
  EXPECT_EQ(ParamLayout({}).GenCompPara(list), kParamListEmpty);
  EXPECT_THAT(workspace.Errors(), testing::HasSubstr("node vector is empty!"));
}

// Each byte of a depthwise block holds the bias or the weight of the channel whose lane reads it,
// worked out from the byte's place.
TEST(DepthwiseLayout, PutsEachChannelInItsLane) {
  for (const CalcType calc_type : {k8Bit, k16Bit}) {
    SCOPED_TRACE(calc_type == k8Bit ? "8 bit" : "16 bit");
    const size_t channels = calc_type == k8Bit ? 65 : 11, taps = 4;
    std::deque<OpNode> nodes = {MakeLayer({kDepthwiseConv, calc_type, int32_t(channels), 0, 2}, 3)};
    OpNode& node = nodes.front();
    for (size_t c = 0; c < channels; ++c) node.m_quant_bias[c] = 0x1000 * (c + 1) + 7;
    const auto [blocks, bytes] = LayOut(nodes, kCompressModeRaw);
    ASSERT_EQ(blocks.size(), 1u);
    const std::vector<uint8_t>& block = blocks.front();

    // From a byte's place to the channel that it holds, as the engine reads a group.
    const size_t group_channels = calc_type == k8Bit ? 64 : 8;
    const size_t header = calc_type == k8Bit ? 256 : 128, group_bytes = header + 64 * taps;
    ASSERT_EQ(block.size(), (channels + group_channels - 1) / group_channels * group_bytes);
    for (size_t at = 0; at < block.size(); ++at) {
      const size_t group = at / group_bytes, in_group = at % group_bytes;
      size_t channel = SIZE_MAX, tap = 0;
      uint32_t value = 0, absent = 0x80;
      if (in_group < header && calc_type == k8Bit) {
        const size_t e = in_group / 4;
        channel = 16 * (e / 16) + 4 * (e % 4) + e % 16 / 4;
      } else if (in_group < header) {
        if (in_group % 64 < 16) {
          channel = in_group / 64 * 4 + in_group % 64 / 4;
          absent = in_group % 2 ? 0x80 : 0;
        }
      } else {
        tap = (in_group - header) / 64;
        const size_t e = (in_group - header) % 64;
        if (calc_type == k8Bit) channel = e / 16 + 4 * (e % 16);
        if (calc_type == k16Bit && e < 16) channel = e / 2, absent = e % 2 ? 0x80 : 0;
      }
      if (channel != SIZE_MAX) channel += group * group_channels;
      if (channel < channels) {
        value = in_group < header ? node.m_quant_bias[channel] >> 8 * (at % 4)
                                  : node.m_quant_weight[channel * taps + tap] >>
                                        8 * (calc_type == k8Bit ? 0 : at % 2);
      }
      ASSERT_EQ(block[at], channel < channels ? uint8_t(value) : absent) << "byte " << at;
    }
  }
}

struct ConvCase {
  OpType type;
  CalcType calc_type;
  int32_t inputs, outputs, kernel_h, kernel_w;
  StrideMode stride_mode = StrideMode::kNone;
  int32_t stride_h = 1, stride_w = 1;
  bool merged_factors = false;
  uint32_t arch_num = 0x102;  // 0x101 rotates the slopes of a batch for a consumer that reads rows
  BondType consumer_bond = BondType::kBond1;
};

// Every byte of every block of a convolution, worked out from the byte's place: the output
// channel whose column it lies in, the tap, and the input channel or record field that it holds.
TEST(ConvLayout, PutsEachWeightAndRecordWhereTheEngineReadsIt) {
  using enum StrideMode;
  const ConvCase cases[] = {
      {kConvolution, k8Bit, 3, 2, 1, 1},   // one block of 128 bytes, two absent columns
      {kConvolution, k8Bit, 17, 6, 3, 3},  // two groups, the last holding channel 16 alone
      {kConvolution, k8Bit, 40, 5, 1, 1},  // three groups, the last half full
      {kConvolution, k8Bit, 32, 4, 2, 3},  // two full groups, taps of a kernel wider than high
      {kConvolution, k8Bit, 64, 6, 1, 1},  // four full groups, codes above a byte
      {kConvolution, k8Bit, 48, 5, 3, 3},  // three full groups of nine taps
      {kConvolution, k8Bit, 5, 3, 2, 3, kBoth, 1, 1},  // a fold of 1 keeps the kernel's positions
      {kConvolution, k8Bit, 4, 5, 1, 3, kW, 1, 2},
      {kConvolution, k8Bit, 3, 4, 3, 2, kH, 2, 1},
      {kConvolution, k8Bit, 2, 3, 3, 3, kBoth, 2, 2, true},
      {kConvolution, k8Bit, 5, 6, 1, 1, kNone, 1, 1, false, 0x101},
      {kConvolution, k8Bit, 5, 6, 1, 1, kNone, 1, 1, false, 0x101, BondType::kBond0},
      {kDeconvolution, k8Bit, 18, 5, 2, 2},
      {kConvolution, k16Bit, 8, 2, 3, 3},
      {kConvolution, k16Bit, 3, 1, 2, 3, kW, 1, 2, true},  // 16-bit layouts fold no stride
      {kDeconvolution, k16Bit, 11, 2, 2, 2},
  };
  OpNode consumer("next", OpType::kExp);
  for (const ConvCase& layer : cases) {
    consumer.m_bond_type = layer.consumer_bond;
    SCOPED_TRACE(testing::Message()
                 << (layer.type == kConvolution ? "convolution " : "deconv ") << layer.inputs
                 << " to " << layer.outputs << ", " << layer.kernel_h << " x " << layer.kernel_w
                 << ", mode " << int(layer.stride_mode));
    const size_t cin = layer.inputs, cout = layer.outputs, kh = layer.kernel_h, kw = layer.kernel_w,
                 taps = kh * kw;
    std::deque<OpNode> nodes = {MakeLayer(
        {layer.type, layer.calc_type, int32_t(cin * kh * kw), int32_t(cout), 1}, uint32_t(cin))};
    OpNode& node = nodes.front();
    node.m_input_channel = layer.inputs;
    node.m_kernel_h = layer.kernel_h;
    node.m_kernel_w = layer.kernel_w;
    node.m_stride_mode = layer.stride_mode;
    node.m_stride_h = layer.stride_h;
    node.m_stride_w = layer.stride_w;
    node.m_next_nodes = {&consumer};
    node.m_dout_delta_a = 0x0A0B0C0D;
    node.m_dout_delta_b = 0x01020304;
    for (size_t k = 0; k < cout; ++k) {
      node.m_quant_bias[k] = int32_t(0x11223300 + k);
      node.m_relu.prelu_c_values.push_back(int32_t(0x55660000 + k));
      if (!layer.merged_factors) continue;
      node.m_bn.quant_scale.push_back(int32_t(0x33440000 + k));
      node.m_bn.quant_bias.push_back(int32_t(0x44550000 + k));
    }
    node.m_bn.merged = layer.merged_factors;

    // W(k, c, t) in the blob order of each type; a deconvolution's taps run backwards.
    const bool deconv = layer.type == kDeconvolution;
    const auto weight = [&](size_t k, size_t c, size_t t) -> uint16_t {
      if (deconv) return node.m_quant_weight[(c * cout + k) * taps + (taps - 1 - t)];
      return node.m_quant_weight[(k * cin + c) * taps + t];
    };
    const auto record = [&](size_t k, size_t slot_of, size_t field) -> uint32_t {
      switch (field) {
        case 0:
          return node.m_quant_bias[k];
        case 1:
          return layer.merged_factors ? node.m_bn.quant_scale[k] : node.m_dout_delta_a;
        case 2:
          return layer.merged_factors ? node.m_bn.quant_bias[k] : node.m_dout_delta_b;
        default:
          return node.m_relu.prelu_c_values[slot_of];
      }
    };

    const Workspace workspace;
    const auto [blocks, bytes] = LayOut(nodes, kCompressModeRaw, layer.arch_num);
    if (layer.calc_type == k8Bit) {
      // The stride folded into the channels: virtual channels per input channel along each axis,
      // and the taps that remain.
      const StrideMode mode = layer.stride_mode;
      const size_t fh = mode == kH || mode == kBoth ? layer.stride_h : 1;
      const size_t fw = mode == kW || mode == kBoth ? layer.stride_w : 1;
      const size_t cols = (kw + fw - 1) / fw, area = (kh + fh - 1) / fh * cols;
      const size_t groups = mode == kNone ? (cin + 15) / 16 : 1;
      const size_t rest = mode == kNone ? cin - 16 * (groups - 1) : cin * fh * fw;
      ASSERT_EQ(blocks.size(), (cout + 3) / 4);
      for (size_t b = 0; b < blocks.size(); ++b) {
        const std::vector<uint8_t>& block = blocks[b];
        ASSERT_EQ(block.size(), 64 * groups * area + 64);
        const size_t k0 = 4 * b, last = std::min(k0 + 3, cout - 1);
        for (size_t at = 0; at < block.size(); ++at) {
          uint8_t expected = 0x80;
          const size_t slot = at % 64 / 16, k = k0 + slot;
          if (k < cout && at < 64) {
            const bool rotated = layer.arch_num == 0x101 && layer.consumer_bond == BondType::kBond1;
            const size_t slope = !rotated ? k : k == k0 ? last : k - 1;
            expected = uint8_t(record(k, slope, at % 16 / 4) >> 8 * (at % 4));
          } else if (k < cout) {
            const size_t t = (at - 64) / (64 * groups), g = (at - 64) % (64 * groups) / 64;
            const size_t i = at % 16;
            if (g + 1 < groups) {
              expected = uint8_t(weight(k, 16 * g + i, t));
            } else if (i < rest) {
              const size_t c = mode == kNone ? 16 * g + i : i / (fh * fw);
              const size_t dy = i % (fh * fw) / fw, dx = i % fw;
              const size_t row = t / cols * fh + dy, col = t % cols * fw + dx;
              if (row < kh && col < kw) expected = uint8_t(weight(k, c, row * kw + col));
            }
          }
          ASSERT_EQ(block[at], expected) << "block " << b << ", byte " << at;
        }
      }
      continue;
    }

    // 16 bits: one output channel a block; the taps, eight input channels to 16 bytes, dealt in
    // quarters down the four columns of the lines behind the record.
    const size_t groups8 = (cin + 7) / 8, stream = (16 * groups8 * taps + 63) / 64 * 64;
    ASSERT_EQ(blocks.size(), cout);
    for (size_t k = 0; k < cout; ++k) {
      const std::vector<uint8_t>& block = blocks[k];
      ASSERT_EQ(block.size(), stream + 64);
      for (size_t at = 0; at < block.size(); ++at) {
        uint8_t expected = 0;
        if (at < 16) expected = uint8_t(record(k, k, at / 4) >> 8 * (at % 4));
        if (at >= 64) {
          const size_t m = (at - 64) / 64, r = at % 64 / 16;
          const size_t from = 16 * m + stream / 4 * r + at % 16;
          const size_t t = from / (16 * groups8), c = from % (16 * groups8) / 2;
          expected = from % 2 ? 0x80 : 0;  // the code of an absent weight
          if (t < taps && c < cin) expected = uint8_t(weight(k, c, t) >> 8 * (from % 2));
        }
        ASSERT_EQ(block[at], expected) << "block " << k << ", byte " << at;
      }
    }
  }
}

struct Refusal {
  LayerCase layer;
  Status status;
  const char* message;
  int32_t stride = 2;
};

// The parameter RAM holds 40960 bytes a block, and the blocks that fit exactly are taken.
TEST(ParamLayoutRefusals, RefusesWhatTheParameterRamCannotHold) {
  const Refusal refusals[] = {
      {{kConvolution, k8Bit, 1200, 1, 3},
       kParamBlockTooLarge,
       "Layer[layer] para size is GT four ram size!"},
      {{kConvolution, k8Bit, 1136, 1, 3}, kOk, ""},
      {{kConvolution, k8Bit, 9, 1, 3, StrideMode::kW}, kParamBlockTooLarge, "para rest num error!"},
      {{kConvolution, k8Bit, 8, 1, 3, StrideMode::kW}, kOk, ""},  // 16 channels after the fold
      {{kConvolution, k16Bit, 2273, 1, 3},
       kParamBlockTooLarge,
       "Layer[layer] para size is GT four ram size!"},
      {{kConvolution, k16Bit, 2272, 1, 3}, kOk, ""},
      {{kDeconvolution, k8Bit, 1200, 1, 3},
       kParamBlockTooLarge,
       "Layer[layer] para size is GT four ram size!"},
      {{kDepthwiseConv, k8Bit, 4096, 0, 3},
       kParamBlockTooLarge,
       "Layer[layer]'s parasize > para ramsize!\ninput channel = 4096, kernel_height = 3, kernel "
       "width = 3,\nalign64(input_channel) * ( 4 + kernel_height * kernel_width) = 53248 should "
       "not greater than 40960."},
      {{kDepthwiseConv, k8Bit, 3072, 0, 3}, kOk, ""},
      {{kDepthwiseConv, k8Bit, 8192, 0, 1}, kOk, ""},  // 128 groups of 320 bytes fill the RAM
      {{kDepthwiseConv, k8Bit, 8193, 0, 1},
       kParamBlockTooLarge,
       "align64(input_channel) * ( 4 + kernel_height * kernel_width) = 41280 should not greater "
       "than 40960."},
      {{kDepthwiseConv, k16Bit, 512, 0, 3},
       kParamBlockTooLarge,
       "Layer[layer]'s para size > param ram size!\nc[512], h[3], w[3] ,\nalign8(c) * 8 ( 2 + h "
       "* w) = 45056 should not greater than 40960."},
      {{kDepthwiseConv, k16Bit, 464, 0, 3}, kOk, ""},
      // The biases of four outputs and 10224 inputs of each fill 40960 bytes.
      {{kInnerProduct, k8Bit, 10225, 4, 1},
       kParamBlockTooLarge,
       "Layer[layer] para size is GT four ram size!"},
      {{kInnerProduct, k8Bit, 10224, 4, 1}, kOk, ""},
      {{kConvolution, k8Bit, 2, 3, 3, StrideMode::kW}, kFailure, "strideW[0] should not be 0.", 0},
      {{kConvolution, k8Bit, 2, 4, 3, StrideMode::kW}, kFailure, "stride_W[0] should not be 0.", 0},
      {{kConvolution, k8Bit, 2, 4, 3, StrideMode::kBoth},
       kFailure,
       "strideH[0] and strideW[0] should not be 0.",
       0},
  };
  for (const auto& [layer, status, message, stride] : refusals) {
    SCOPED_TRACE(testing::Message() << int(layer.type) << " of " << layer.inputs << " inputs");
    const Workspace workspace;
    OpNode node = MakeLayer(layer, 1);
    node.m_stride_h = node.m_stride_w = stride;
    NodeList list = {&node};
    ParamLayout layout({});
    EXPECT_EQ(layout.GenCompPara(list), status);
    EXPECT_THAT(workspace.Errors(), testing::HasSubstr(message));
  }
}

// A ternary layer's blocks hold nothing but the three codes once their biases are put aside.
TEST(ParamLayoutRefusals, RefusesATernaryBlockWithAnotherCode) {
  const Workspace workspace;
  OpNode node = MakeLayer({kInnerProduct, k8Bit, 20, 3, 1}, 1);
  node.m_binary_ternary_weight = true;
  node.m_quant_weight.assign(node.m_quant_weight.size(), kZeroCode);
  NodeList list = {&node};
  EXPECT_EQ(ParamLayout({}).GenCompPara(list), kOk);
  node.m_quant_weight[7] = 0x20;
  EXPECT_EQ(ParamLayout({}).GenCompPara(list), kFailure);
}

// The first block of a node brings a dictionary. The next ones use it, unless the first one needed
// long runs, which leave it out of date.
TEST(ParamLayoutCompression, BringsADictionaryWithTheFirstBlockOfANode) {
  struct Case {
    int32_t inputs, kernel;
    std::vector<uint8_t> headers;
  };
  const Case cases[] = {{16, 1, {0x11, 0x01, 0x01}}, {1, 3, {0x51, 0x51, 0x51}}};
  for (const auto& [inputs, kernel, headers] : cases) {
    std::deque<OpNode> nodes = {MakeLayer({kConvolution, k8Bit, inputs, 12, kernel}, 1)};
    for (uint16_t& code : nodes.front().m_quant_weight) code = 0x81 + code % 4;
    NodeList list = {&nodes.front()};
    ParamLayout layout({});
    ASSERT_EQ(layout.GenCompPara(list), kOk);
    std::vector<uint8_t> seen;
    for (const ParamSegment& item : nodes.front().m_param_segments)
      seen.push_back(layout.GetArea()[item.offset]);
    EXPECT_EQ(seen, headers);
  }
}

// Long runs pay once more than four fifths of a block's bytes are the code of an absent weight:
// of the 128 bytes of four outputs of 16 inputs, 103 such bytes still give short runs, 104 long.
TEST(ParamLayoutCompression, TakesLongRunsAboveFourFifthsOfAbsentBytes) {
  constexpr int32_t kAbsentWord = int32_t(0x80808080u);  // a record field of four absent bytes
  for (const auto& [absent_weights, header] : {std::pair{39, 0x11}, std::pair{40, 0x51}}) {
    std::deque<OpNode> nodes = {MakeLayer({kConvolution, k8Bit, 16, 4, 1}, 1)};
    OpNode& node = nodes.front();
    node.m_quant_bias.assign(4, kAbsentWord);
    node.m_relu.prelu_c_values.assign(4, kAbsentWord);
    node.m_dout_delta_a = node.m_dout_delta_b = kAbsentWord;
    std::fill_n(node.m_quant_weight.begin(), absent_weights, kAbsent8);
    NodeList list = {&node};
    ParamLayout layout({});
    ASSERT_EQ(layout.GenCompPara(list), kOk);
    ASSERT_EQ(node.m_param_segments.size(), 1u);
    EXPECT_EQ(layout.GetArea()[node.m_param_segments[0].offset], header) << absent_weights;
  }
}

struct IndexNode {
  std::vector<std::pair<int32_t, int32_t>> items;  // offset and stored length
  uint32_t para_len;
  int32_t row_items = 0, tail_items = 0;  // of an inner product
};

std::vector<uint32_t> IndexOf(const std::vector<IndexNode>& layers, uint32_t internal_stride,
                              std::vector<uint32_t>& starts) {
  std::deque<OpNode> nodes;
  NodeList list;
  for (const IndexNode& layer : layers) {
    OpNode& node = nodes.emplace_back("layer", layer.row_items ? kInnerProduct : kConvolution);
    for (const auto& [offset, size] : layer.items)
      node.m_param_segments.push_back({0, false, offset, size});
    node.m_para_len = layer.para_len;
    node.m_fc.slicing.out_block_num = layer.row_items;
    node.m_fc.slicing.tail_out_block_num = layer.tail_items;
    list.push_back(&node);
  }
  std::vector<uint32_t> index;
  EXPECT_EQ(HandleCompressedInfo(list, internal_stride, index), kOk);
  for (const OpNode& node : nodes) starts.push_back(node.m_compress_addr);
  return index;
}

// Rows are padded to the stride, and a node's entries start a line when the rest of one is short.
TEST(CompressIndex, PadsRowsAndStartsANodeThatDoesNotFitOnANewLine) {
  std::vector<uint32_t> starts;
  const std::vector<uint32_t> words =
      IndexOf({{{{0, 100}}, 4096}, {{{0, 200}, {256, 180}, {512, 190}}, 1024}}, 16, starts);
  EXPECT_EQ(words, (std::vector<uint32_t>{0, 100, 0, 0, 4096, 200, 4352, 180, 4608, 190, 0, 0}));
  EXPECT_EQ(starts, (std::vector<uint32_t>{0, 16}));

  // Four rows of three blocks and a tail row of two, with a stride of two entries.
  IndexNode fc{{}, 14 * 16, 3, 2};
  for (int32_t item = 0; item < 14; ++item) fc.items.emplace_back(16 * item, item + 1);
  starts.clear();
  const std::vector<uint32_t> fc_words = IndexOf({fc}, 16, starts);
  ASSERT_EQ(fc_words.size(), 2u * 18);
  for (size_t row = 0; row < 4; ++row) {
    for (size_t t = 0; t < 3; ++t) EXPECT_EQ(fc_words[2 * (4 * row + t) + 1], 3 * row + t + 1);
    EXPECT_EQ(fc_words[2 * (4 * row + 3) + 1], 0u);
  }
  EXPECT_EQ(fc_words[2 * 16 + 1], 13u);
  EXPECT_EQ(fc_words[2 * 17 + 1], 14u);

  // With a stride of four entries: five items take eight, three take four. Then 32 bytes are left
  // of the first line, and the last node needs 64, so four empty entries fill it.
  const auto items = [](int32_t count) {
    IndexNode node{{}, 256};
    for (int32_t item = 0; item < count; ++item) node.items.emplace_back(16 * item, 1);
    return node;
  };
  starts.clear();
  const std::vector<uint32_t> lines =
      IndexOf({items(5), items(3), items(8), items(8), items(8)}, 32, starts);
  EXPECT_EQ(starts, (std::vector<uint32_t>{0, 64, 96, 160, 256}));
  ASSERT_EQ(lines.size(), 64u + 16);
  EXPECT_EQ(std::vector<uint32_t>(lines.begin() + 10, lines.begin() + 16),
            std::vector<uint32_t>(6, 0));
  EXPECT_EQ(std::vector<uint32_t>(lines.begin() + 56, lines.begin() + 64),
            std::vector<uint32_t>(8, 0));
  EXPECT_EQ(lines[64], 4 * 256u);  // the last node's base

  // Four nodes of 64 bytes fill a line exactly, and the fifth starts the next one.
  starts.clear();
  const std::vector<uint32_t> full =
      IndexOf({items(8), items(8), items(8), items(8), items(4)}, 32, starts);
  EXPECT_EQ(starts, (std::vector<uint32_t>{0, 64, 128, 192, 256}));
  EXPECT_EQ(full.size(), 2u * 36);
}

}  // namespace
}  // namespace tarlen
