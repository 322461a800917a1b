// Every field of a layer's entry, read back by the table's reader, against the op node field that
// the format names for it. The networks are chosen so that the fields of one entry hold different
// values: two fields that traded places would then show.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <functional>
#include <map>
#include <set>
#include <span>
#include <string>

#include "instblocknode/detection/detection_networks.h"
#include "layer_table_reader.h"
#include "support/compile.h"

namespace tarlen {
namespace {

using ::testing::IsEmpty;
using ::testing::Not;

// The value that a field must hold, of which the field keeps its low bytes.
using Expected = std::map<std::string, int64_t>;
// The expected value of a field that gives where a block starts.
constexpr int64_t kByTiling = -2;

int64_t Q12(double value) { return static_cast<int64_t>(value * 4096.0); }

bool IsInList(OpType type, std::initializer_list<OpType> types) {
  return std::ranges::find(types, type) != types.end();
}

int64_t BitMode(const OpNode& node) { return static_cast<int64_t>(node.m_data_bit_mode); }

// The input's quantisation: the vector layers and those without a calculation type follow the
// data's width; the others give 0 or 2 for 32-bit data, and 7 otherwise.
int64_t InputQuantType(const OpNode& node) {
  const int64_t mode = BitMode(node);
  const bool by_width = IsInList(node.GetOpType(), {OpType::kLRN, OpType::kMVN, OpType::kEltwise,
                                                    OpType::kUpsample, OpType::kMaxPoolingMask}) ||
                        node.m_calc_type == CalcType::kNone;
  if (by_width) return mode == 0 ? (node.m_input_op ? 6 : 1) : mode == 1 ? 3 : 7;
  if (mode != 2) return 7;
  return node.m_calc_type == CalcType::k8Bit ? 0 : 2;
}

using Consumers = std::span<OpNode* const>;

// The output's quantisation follows the first consumer's width; LRN has codes of its own. A layer
// of several outputs describes each over the consumers of that output.
int64_t OutputQuantTypeOver(const OpNode& node, Consumers consumers) {
  if (consumers.empty()) return 7;
  const int64_t mode = BitMode(*consumers.front());
  if (node.GetOpType() == OpType::kLRN) return mode == 0 ? 4 : mode == 1 ? 5 : 7;
  return mode == 0 ? 0 : mode == 1 ? 2 : 7;
}

int64_t OutputQuantType(const OpNode& node) { return OutputQuantTypeOver(node, node.m_next_nodes); }

// 1 for a single consumer that reports, 2 where a reporting consumer is one of several.
int64_t OutputFlagOver(Consumers consumers) {
  for (const OpNode* next : consumers)
    if (next->m_report_flag != ReportFlag::kNone) return consumers.size() == 1 ? 1 : 2;
  return 0;
}

int64_t OutputFlag(const OpNode& node) { return OutputFlagOver(node.m_next_nodes); }

// The consumer's delta; an Eltwise or MatMul keeps one for each of its inputs.
int64_t OutputDeltaOver(const OpNode& node, Consumers consumers) {
  if (consumers.empty()) return 0xFFFF;
  const OpNode& next = *consumers.front();
  if (!IsInList(next.GetOpType(), {OpType::kEltwise, OpType::kMatMul})) return next.m_data_delta;
  for (size_t i = 0; i < next.m_prev_nodes.size(); ++i)
    if (next.m_prev_nodes[i]->m_id == node.m_id) return next.m_input_deltas.at(i);
  return 0xFFFF;
}

int64_t OutputDelta(const OpNode& node) { return OutputDeltaOver(node, node.m_next_nodes); }

// The low bytes of a value that a field of `width` bytes keeps.
uint32_t Low(int64_t value, uint32_t width) {
  return static_cast<uint32_t>(value & (width == 4 ? 0xFFFFFFFF : (int64_t{1} << (8 * width)) - 1));
}

int64_t WeightUnit(const OpNode& node) {
  return node.m_calc_type == CalcType::k8Bit ? 1 : node.m_calc_type == CalcType::k16Bit ? 2 : 4;
}

bool IsMerged(const OpNode& node) { return node.m_bn.merged || node.m_scale.merged; }

int64_t Dim(const Blob& blob, size_t d) { return blob.Dim(d); }

// The first of a node's addresses; a data layer has no input address.
int64_t First(const std::vector<uint64_t>& addresses) {
  return addresses.empty() ? -1 : static_cast<int64_t>(addresses.front());
}

// What the fields that several families share must hold.
Expected SharedFields(const OpNode& node) {
  const OpNode* next = node.m_next_nodes.empty() ? nullptr : node.m_next_nodes.front();
  const std::vector<int32_t>& slopes = node.m_relu.prelu_c_values;
  const bool merged = IsMerged(node);
  return {
      {"op type", static_cast<int64_t>(node.GetOpType())},
      {"layer id", node.m_id},
      {"batch number", node.m_batch_num},
      {"input height", node.m_input_height},
      {"input width", node.m_input_width},
      {"input channels", node.m_input_channel},
      {"output height", node.m_output_height},
      {"output width", node.m_output_width},
      {"output channels", node.m_output_channel},
      {"data delta", node.m_data_delta},
      {"output delta", OutputDelta(node)},
      {"input address", First(node.m_input_addrs)},
      {"output address", First(node.m_output_addrs)},
      {"data bit mode", BitMode(node)},
      {"bond type", static_cast<int64_t>(node.m_bond_type)},
      {"input quantisation type", InputQuantType(node)},
      {"next data bit mode", next ? BitMode(*next) : 0},
      {"next bond type", next ? static_cast<int64_t>(next->m_bond_type) : 0},
      {"output quantisation type", OutputQuantType(node)},
      {"output flag", OutputFlag(node)},
      {"output beta", node.m_dout_beta},
      {"activation type", static_cast<int64_t>(node.m_af_type)},
      {"channel shared", node.m_relu.channel_shared},
      {"PReLU flag", node.GetOpType() == OpType::kPReLUAF},
      {"PReLU coefficient", slopes.empty() ? node.m_relu.prelu_c : slopes.front()},
      {"slope bytes", 4 * std::ssize(slopes)},
      {"group", node.m_group},
      {"kernel height", node.m_kernel_h},
      {"kernel width", node.m_kernel_w},
      {"stride height", node.m_stride_h},
      {"stride width", node.m_stride_w},
      {"pad top", node.m_pad_up},
      {"pad bottom", node.m_pad_down},
      {"pad left", node.m_pad_left},
      {"pad right", node.m_pad_right},
      {"dilation height", node.m_dilation_h},
      {"dilation width", node.m_dilation_w},
      {"bias flag", node.m_has_bias},
      {"merged flag", merged},
      {"output delta A", merged ? 4096 : node.m_dout_delta_a},
      {"output delta B", merged ? 0 : node.m_dout_delta_b},
      {"multiplier bytes", merged ? 4 * node.m_output_channel : 0},
      {"addend bytes", merged ? 4 * node.m_output_channel : 0},
      {"weight bytes", WeightUnit(node) * node.m_weight_count},
      {"bias bytes", 4 * node.m_bias_count},
  };
}

// The fields of each family that the shared ones do not cover.
using Extra = std::function<void(const OpNode& node, Expected& expected)>;

const Extra kNothing = [](const OpNode&, Expected&) {};

void ExpLogCodes(const OpNode& node, Expected& e) {
  if (node.GetOpType() == OpType::kExp) {
    const ExpLogParams& p = node.m_exp;
    const double ln = p.base == -1.0 ? 1.0 : std::log(p.base);
    e["exponent slope"] = static_cast<int64_t>(static_cast<float>(ln * p.scale) * 4096.0f);
    e["exponent offset"] = static_cast<int64_t>(static_cast<float>(ln * p.shift) * 4096.0f);
    return;
  }
  const ExpLogParams& p = node.m_log;
  const auto k = static_cast<float>(p.base == -1.0 ? 1.0 : 1.0 / std::log(p.base));
  e["base factor"] = static_cast<int64_t>(k * 4096.0f);
  e["scale"] = Q12(p.scale);
  e["shift"] = Q12(p.shift);
}

void InnerProductFields(const OpNode& node, Expected& e) {
  e["op type"] = 5;
  e["transpose"] = node.m_fc.transpose;
  e["data per block"] = node.m_fc.slicing.data_per_block;
  e["last data per block"] = node.m_fc.slicing.last_data_per_block;
}

void PoolingFields(const OpNode& node, Expected& e) {
  e["pooling method"] = node.GetOpType() == OpType::kPoolingAve;
  e["global pooling"] = node.m_pooling.global_pooling;
  e["PReLU coefficient"] = node.m_relu.prelu_c;
  e["output delta A"] = node.m_dout_delta_a;
  e["output delta B"] = node.m_dout_delta_b;
}

void EltwiseFields(const OpNode& node, Expected& e) {
  const std::vector<double>& coeffs = node.m_eltwise.coeffs;
  e["operation"] = static_cast<int64_t>(node.m_eltwise.operation);
  e["ReLU"] = node.m_af_type == ActivationType::kReLU;
  for (const int i : {0, 1}) {
    const std::string input = "input " + std::to_string(i);
    const Blob& blob = node.m_input_blobs.at(i);
    e[input + " height"] = Dim(blob, 2);
    e[input + " width"] = Dim(blob, 3);
    e[input + " channels"] = Dim(blob, 1);
    e["input delta " + std::to_string(i)] = node.m_input_deltas.at(i);
    e["coefficient " + std::to_string(i)] = coeffs.size() == 2 ? Q12(coeffs[i]) : 4096;
  }
  e["input address 1"] = static_cast<int64_t>(node.m_input_addrs.at(1));
  e["input 1 data bit mode"] = e["data bit mode"];
  e["input 1 bond type"] = e["bond type"];
  e["input 1 quantisation type"] = e["input quantisation type"];
}

void LrnFields(const OpNode& node, Expected& e) {
  const LrnParams& p = node.m_lrn;
  e["local size"] = p.local_size;
  e["k"] = Q12(p.k);
  e["alpha term"] = static_cast<int64_t>(
      std::sqrt(p.alpha / static_cast<double>(static_cast<float>(p.local_size))) * 1048576.0);
  // Beta as the output unit's 16-bit code: its magnitude with 7 fraction bits, reduced once by 16
  // at 16 or more, truncated, then shifted up by two bits, and the sign in the top bit; 0.75 gives
  // 0x180. Then the shift that brings the input and the scale's power to the output's delta, each
  // delta a code of 13 bits with 7 fraction bits, its sign that of the code.
  double beta = std::abs(p.beta) * 128.0;
  if (beta >= 2048.0) beta -= 2048.0;
  e["beta code"] = static_cast<int64_t>(beta) * 4 + (p.beta < 0 ? 0x8000 : 0);
  e["input delta"] = p.input_delta;
  e["scale delta"] = p.scale_delta;
  const auto f = [](int64_t code) {
    const auto magnitude = static_cast<float>(
        static_cast<double>(std::abs(static_cast<int32_t>(code)) & 0x1FFF) / 128);
    return code < 0 ? -magnitude : magnitude;
  };
  const auto power = static_cast<float>(static_cast<double>(f(p.scale_delta)) * p.beta);
  const float t = (f(OutputDelta(node)) - f(p.input_delta)) + power;
  e["output shift"] = static_cast<int64_t>(std::clamp(t * 128.0f, -4096.0f, 4096.0f));
}

// The segment lists the norm type of each image input, and 0 for the other inputs; the entry
// also gives the input's own norm type, whatever its image type. `norm_type` is the configured one.
Extra DataFields(uint32_t norm_type) {
  return [=](const OpNode& node, Expected& e) {
    const PreprocessParams& p = node.m_preprocess;
    const std::vector<int32_t>& means = p.mean_values;
    e["segment normalisation type"] = p.image_type == kImageTypeFeatureMap ? 0 : norm_type;
    e["normalisation type"] = norm_type;
    e["more than two dimensions"] = node.GetOutputDimType(0) != 1;
    for (size_t i = 0; i < 3; ++i) e["mean " + std::to_string(i)] = i < means.size() ? means[i] : 0;
    e["RGB order"] = static_cast<int64_t>(p.rgb_order);
    e["RPN input kind"] = static_cast<int64_t>(p.input_data_kind);
    e["fixed data scale"] = p.fixed_data_scale;
  };
}

void NormalizeFields(const OpNode& node, Expected& e) {
  const std::vector<double>& scales = node.m_norm.scale;
  e["sqrt a"] = Q12(node.m_norm.sqrt_a);
  e["shared scale"] = scales.size() == 1 ? Q12(scales.front()) : 0;
  e["scale bytes"] = 4 * std::ssize(scales);
}

void MvnFields(const OpNode& node, Expected& e) {
  e["normalize variance"] = node.m_mvn.normalize_variance;
  e["across channels"] = node.m_mvn.across_channels;
  e["pre-scale"] = Q12(node.m_norm.sqrt_a);
  e["inverse pre-scale"] = Q12(1 / node.m_norm.sqrt_a);
}

// A Scale or Bias whose operand arrives as a second input, or whose values the block holds.
bool IsOnline(const OpNode& node) { return node.m_input_blobs.size() > 1; }

void ScaleFields(const OpNode& node, Expected& e) {
  const ScaleParams& p = node.m_scale;
  const bool online = IsOnline(node);
  e["online"] = online;
  e["bias term"] = p.bias_term;
  e["axis"] = p.axis;
  e["number of axes"] = p.num_axes;
  e["operand bond type"] = static_cast<int64_t>(node.m_bond_type);
  const Blob& operand = node.m_input_blobs.at(online ? 1 : 0);
  const bool bonded = node.m_bond_type == BondType::kBond1;
  int64_t mode = 0, height = 1, width = 1, channels = 1;
  if (online) {
    mode = static_cast<int64_t>(node.m_prev_nodes.at(1)->m_bond_type);
    height = operand.Dim(2), width = operand.Dim(3), channels = operand.Dim(1);
  } else if (bonded && p.num_axes == -1) {
    mode = 1, height = operand.Dim(2), width = operand.Dim(3), channels = operand.Dim(1);
  } else if (bonded) {
    channels = operand.Dim(1);
  }
  e["operand mode"] = mode;
  e["operand height"] = height;
  e["operand width"] = width;
  e["operand channels"] = channels;
  e["operand address"] = online ? First(node.m_prev_nodes.at(1)->m_output_addrs) : 0;
}

void BiasFields(const OpNode& node, Expected& e) {
  const bool online = IsOnline(node);
  e["online"] = online;
  e["axis"] = node.m_bias.axis;
  e["number of axes"] = node.m_bias.num_axes;
  e["operand bond type"] = static_cast<int64_t>(node.m_bond_type);
  e["bias bytes"] = online ? 0 : 4 * std::ssize(node.m_scale.bias_data);
  if (online) {
    const OpNode& operand = *node.m_prev_nodes.at(1);
    const bool single = operand.m_input_height == 1 && operand.m_input_width == 1;
    e["operand mode"] = single ? 0 : static_cast<int64_t>(operand.m_bond_type);
    e["operand location"] = First(operand.m_output_addrs);
  } else {
    e["operand mode"] = node.m_bond_type == BondType::kBond1 && node.m_bias.num_axes == -1;
    e["operand location"] = kByTiling;
  }
}

void ReductionFields(const OpNode& node, Expected& e) {
  e["axis"] = node.m_reduction.axis;
  e["operation"] = static_cast<int64_t>(node.m_reduction.operation);
  e["coefficient"] = Q12(node.m_reduction.coeff);
}

void MatMulFields(const OpNode& node, Expected& e) {
  for (const int i : {0, 1}) {
    const OpNode& input = *node.m_prev_nodes.at(i);
    const std::string name = "input " + std::to_string(i);
    e[name + " height"] = input.m_input_height;
    e[name + " width"] = input.m_input_width;
    e["input delta " + std::to_string(i)] = node.m_input_deltas.at(i);
  }
  e["input address 1"] = static_cast<int64_t>(node.m_input_addrs.at(1));
  e["input 1 data bit mode"] = e["data bit mode"];
  e["input 1 bond type"] = e["bond type"];
  e["input 1 quantisation type"] = e["input quantisation type"];
  e["output delta A"] = node.m_dout_delta_a;
  e["output delta B"] = node.m_dout_delta_b;
}

// The data and the mask of an unpooling: the mask comes from a max pooling's positions.
void UpsampleFields(const OpNode& node, Expected& e) {
  size_t data = 0, mask = 0;
  if (node.m_input_names.size() == 2) {
    const bool mask_first = node.m_prev_nodes.at(0)->GetOpType() == OpType::kMaxPoolingMask;
    data = mask_first ? 1 : 0;
    mask = mask_first ? 0 : 1;
  }
  const OpNode& input = *node.m_prev_nodes.at(data);
  const OpNode& positions = *node.m_prev_nodes.at(mask);
  const bool two = node.m_input_names.size() == 2;
  e["kind"] = 3;
  e["data input height"] = input.m_output_height;
  e["data input width"] = input.m_output_width;
  e["data input channels"] = input.m_output_channel;
  e["mask height"] = two ? positions.m_output_height : 0;
  e["mask width"] = two ? positions.m_output_width : 0;
  e["mask channels"] = two ? positions.m_output_channel : 0;
  e["window height"] = e["window width"] = e["stride height"] = e["stride width"] = 2;
  e["data delta"] = input.m_data_delta;
  e["upsampling scale"] = node.m_upsample.scale;
  e["input address"] = static_cast<int64_t>(node.m_input_addrs.at(data));
  e["data input from preprocess"] = input.GetOpType() == OpType::kPreprocess;
  e["mask input address"] = static_cast<int64_t>(node.m_input_addrs.at(mask));
  e["mask data bit mode"] = 0;
  e["mask bond type"] = static_cast<int64_t>(node.m_bond_type);
  e["mask quantisation type"] = 1;
  e["mask input from preprocess"] = positions.GetOpType() == OpType::kPreprocess;
}

void SplitFields(const OpNode& node, Expected& e) {
  const Blob& first = node.m_output_blobs.at(0);
  e["output count"] = std::ssize(node.m_output_blobs);
  e["output height"] = first.Dim(2);
  e["output width"] = first.Dim(3);
  e["output channels"] = first.Dim(1);
}

void ReshapeFields(const OpNode& node, Expected& e) {
  e["input rank"] = node.m_input_blobs.at(0).Rank();
  e["output rank"] = node.m_output_blobs.at(0).Rank();
}

// The order (0, 2, 3, 1) moves the channels last, and the data as they are.
void PermuteFields(const OpNode& node, Expected& e) {
  const std::vector<int32_t>& order = node.m_permute.order;
  const bool channels_last = node.IsPermute0231();
  e["after ROI pooling"] = node.m_prev_nodes.at(0)->GetOpType() == OpType::kROIPooling;
  for (size_t i = 0; i < 4; ++i)
    e["permute order " + std::to_string(i)] = order.size() >= 4 ? order[i] : 0;
  if (channels_last) e["input quantisation type"] = e["output quantisation type"] = 7;
  e["output delta A"] = node.m_dout_delta_a;
  e["output delta B"] = node.m_dout_delta_b;
  e["not order 0231"] = !channels_last;
}

// The concat axis as an index into the dims: a height axis over vectors reads their channels.
int64_t ConcatAxis(const OpNode& node) {
  const int32_t axis = node.m_concat.axis_index;
  return axis == 2 && node.m_input_blobs.at(0).Rank() == 2 ? 1 : axis;
}

void ConcatFields(const OpNode& node, Expected& e) {
  const Blob& first = node.m_input_blobs.at(0);
  const auto inputs = std::ssize(node.m_prev_nodes);
  e["concat axis"] = ConcatAxis(node);
  e["input count"] = inputs;
  e["input height"] = first.Dim(2);
  e["input width"] = first.Dim(3);
  e["input channels"] = first.Dim(1);
  e["input records size"] = 10 * inputs;
  e["extents size"] = 4 * inputs;
  e["giant concat"] = node.m_concat.giant;
  e["output delta A"] = node.m_dout_delta_a;
  e["output delta B"] = node.m_dout_delta_b;
}

// A record of 10 bytes for each input, then the inputs' extents along the axis.
void ExpectConcatBlock(const LayerTable& table, const TableEntry& entry, const OpNode& node) {
  ASSERT_EQ(entry.blocks.size(), 1u);
  const uint32_t start = entry.blocks.front().offset;
  const size_t inputs = node.m_prev_nodes.size();
  const auto axis = static_cast<size_t>(ConcatAxis(node));
  for (size_t i = 0; i < inputs; ++i) {
    SCOPED_TRACE(i);
    const uint32_t at = start + 10 * static_cast<uint32_t>(i);
    EXPECT_EQ(table.params.Get(at, 4), static_cast<uint32_t>(node.m_input_addrs.at(i)));
    EXPECT_EQ(table.params.Get(at + 4, 1), static_cast<uint32_t>(BitMode(node)));
    EXPECT_EQ(table.params.Get(at + 5, 1), static_cast<uint32_t>(node.m_bond_type));
    EXPECT_EQ(table.params.Get(at + 6, 1), static_cast<uint32_t>(InputQuantType(node)));
    EXPECT_EQ(table.params.Get(at + 7, 1), 0u) << "reserved";
    EXPECT_EQ(table.params.Get(at + 8, 2), Low(node.m_input_deltas.at(i), 2));
    EXPECT_EQ(table.params.Get(start + 10 * static_cast<uint32_t>(inputs) + 4 * i, 4),
              static_cast<uint32_t>(node.m_input_blobs.at(i).Dim(axis)));
  }
}

// A slice that is not made from an Extract describes its first part; one along the heights has
// no quantisation types.
void SliceFields(const OpNode& node, Expected& e) {
  const Blob& first = node.m_output_blobs.at(0);
  e["slice axis"] = node.m_slice.axis;
  e["output count"] = std::ssize(node.m_output_blobs);
  e["output height"] = first.Dim(2);
  e["output width"] = first.Dim(3);
  e["output channels"] = first.Dim(1);
  if (node.m_slice.axis == 2) e["input quantisation type"] = 7;
  e["made from Extract"] = 0;
  e["extract begin"] = e["extract end"] = 0;
}

// A record of 16 bytes for each part: its extent along the axis, delta, address and consumer.
void ExpectSliceRecords(const LayerTable& table, const TableEntry& entry, const OpNode& node) {
  ASSERT_EQ(entry.blocks.size(), 1u);
  const uint32_t start = entry.blocks.front().offset;
  const auto axis = static_cast<size_t>(node.m_slice.axis);
  ASSERT_EQ(entry.blocks.front().bytes, 16 * node.m_output_blobs.size());
  for (size_t i = 0; i < node.m_output_blobs.size(); ++i) {
    SCOPED_TRACE(i);
    const Blob& part = node.m_output_blobs[i];
    const uint32_t at = start + 16 * static_cast<uint32_t>(i);
    EXPECT_EQ(table.params.Get(at, 2), static_cast<uint32_t>(part.Dim(axis)));
    EXPECT_EQ(table.params.Get(at + 2, 2), Low(OutputDeltaOver(node, part.m_consumer_nodes), 2));
    EXPECT_EQ(table.params.Get(at + 8, 4), 0u) << "reserved";
    const OpNode& next = *part.m_consumer_nodes.at(0);
    EXPECT_EQ(table.params.Get(at + 12, 1), static_cast<uint32_t>(BitMode(next)));
    EXPECT_EQ(table.params.Get(at + 13, 1), static_cast<uint32_t>(next.m_bond_type));
    EXPECT_EQ(
        table.params.Get(at + 14, 1),
        static_cast<uint32_t>(axis == 2 ? 7 : OutputQuantTypeOver(node, part.m_consumer_nodes)));
    EXPECT_EQ(table.params.Get(at + 15, 1),
              static_cast<uint32_t>(OutputFlagOver(part.m_consumer_nodes)));
  }
}

// A record of 16 bytes for each output: its delta, the split's one address, and its consumer.
void ExpectSplitRecords(const LayerTable& table, const TableEntry& entry, const OpNode& node) {
  ASSERT_EQ(entry.blocks.size(), 1u);
  const uint32_t start = entry.blocks.front().offset;
  ASSERT_EQ(entry.blocks.front().bytes, 16 * node.m_output_blobs.size());
  for (size_t i = 0; i < node.m_output_blobs.size(); ++i) {
    SCOPED_TRACE(i);
    const Consumers consumers = node.m_output_blobs[i].m_consumer_nodes;
    const uint32_t at = start + 16 * static_cast<uint32_t>(i);
    EXPECT_EQ(table.params.Get(at, 2), Low(OutputDeltaOver(node, consumers), 2));
    EXPECT_EQ(table.params.Get(at + 2, 2), 0u) << "reserved";
    EXPECT_EQ(table.params.Get(at + 4, 4), static_cast<uint32_t>(First(node.m_output_addrs)));
    EXPECT_EQ(table.params.Get(at + 8, 4), 0u) << "reserved";
    const OpNode& next = *consumers.front();
    EXPECT_EQ(table.params.Get(at + 12, 1), static_cast<uint32_t>(BitMode(next)));
    EXPECT_EQ(table.params.Get(at + 13, 1), static_cast<uint32_t>(next.m_bond_type));
    EXPECT_EQ(table.params.Get(at + 14, 1),
              static_cast<uint32_t>(OutputQuantTypeOver(node, consumers)));
    EXPECT_EQ(table.params.Get(at + 15, 1), static_cast<uint32_t>(OutputFlagOver(consumers)));
  }
}

// A no-op requantises nothing.
void NopFields(const OpNode&, Expected& e) {
  e["input quantisation type"] = e["output quantisation type"] = 7;
}

// A pass-through keeps its output unit's own deltas, also with a merged batch norm or scale.
void PassThroughFields(const OpNode& node, Expected& e) {
  e["block width"] = node.m_pass_through.block_width;
  e["block height"] = node.m_pass_through.block_height;
  e["output delta A"] = node.m_dout_delta_a;
  e["output delta B"] = node.m_dout_delta_b;
}

// ROI and PS-ROI pooling: the kind tells the two apart.
void RoiFields(const OpNode& node, Expected& e) {
  e["kind"] = node.GetOpType() == OpType::kROIPooling ? 3 : 2;
  e["maximum ROI count"] = node.m_roi.max_roi_frame_cnt;
  e["spatial scale"] = Q12(node.m_roi.spatial_scale);
}

// The positions of a max pooling: a window of 2 by 2, and its consumer reads them as they are.
void MaskFields(const OpNode&, Expected& e) {
  e["kind"] = 3;
  e["window height"] = e["window width"] = e["stride height"] = e["stride width"] = 2;
  e["mask data bit mode"] = e["mask quantisation type"] = 0;
}

// What a field of `width` bytes holds when every byte is 0xFF.
int64_t NotRead(uint32_t width) { return Low(-1, width); }

// A sub-node of a recurrent layer, where the layer has it.
const OpNode* SubNodeAt(const OpNode& node, size_t index, bool present = true) {
  return present ? node.m_recurrent_sub_nodes.at(index).get() : nullptr;
}

// How a sub-node is cut into slices, its input modes and its output unit; 0xFF in every byte where
// the layer has no such sub-node.
void SubNodeFields(const std::string& of, const OpNode* sub, Expected& e) {
  e[of + " data per block"] = sub ? sub->m_fc.slicing.data_per_block : NotRead(2);
  e[of + " last data per block"] = sub ? sub->m_fc.slicing.last_data_per_block : NotRead(2);
  e[of + " batch number"] = sub ? sub->m_batch_num : NotRead(2);
  e[of + " bias flag"] = sub ? sub->m_has_bias : NotRead(1);
  e[of + " absent"] = sub ? 0 : NotRead(1);
  e[of + " output beta"] = sub ? sub->m_dout_beta : NotRead(1);
  e[of + " output delta A"] = sub ? sub->m_dout_delta_a : NotRead(4);
  e[of + " output delta B"] = sub ? sub->m_dout_delta_b : NotRead(4);
}

void InputDescriptorFields(const std::string& of, const OpNode* sub, Expected& e) {
  e[of + " data bit mode"] = sub ? BitMode(*sub) : NotRead(1);
  e[of + " bond type"] = sub ? static_cast<int64_t>(sub->m_bond_type) : NotRead(1);
  e[of + " quantisation type"] = sub ? InputQuantType(*sub) : NotRead(1);
  e[of + " descriptor end"] = sub ? 0 : NotRead(1);
}

int64_t InputAddressAt(const OpNode& node, size_t index, bool present) {
  return present ? static_cast<int64_t>(node.m_input_addrs.at(index)) : NotRead(4);
}

// What the head of a recurrent entry and its first output hold. The result always counts as
// bonded.
void RecurrentHeadFields(const OpNode& node, bool exposed, bool with_static, Expected& e) {
  e["expose flag"] = exposed;
  e["static flag"] = with_static;
  e["input dimension 1"] = node.m_input_blobs.at(0).Dim(1);
  e["static input dimension 1"] = with_static ? node.m_input_blobs.at(1).Dim(1) : 0;
  e["output dimension 3"] = node.m_output_blobs.at(0).Dim(3);
  e["next bond type"] = 1;
  e["output quantisation type"] =
      OutputQuantTypeOver(node, node.m_output_blobs.at(0).m_consumer_nodes);
}

// The output descriptor of an exposed state, or 0xFF in each byte.
std::array<int64_t, 4> ExposedDescriptor(const OpNode& node, size_t output, bool exposed) {
  if (!exposed) return {0xFF, 0xFF, 0xFF, 0xFF};
  const Consumers& consumers = node.m_output_blobs.at(output).m_consumer_nodes;
  const OpNode& next = *consumers.front();
  return {BitMode(next), static_cast<int64_t>(next.m_bond_type),
          OutputQuantTypeOver(node, consumers), OutputFlagOver(consumers)};
}

int64_t OutputAddressAt(const OpNode& node, size_t index, bool present) {
  return present ? static_cast<int64_t>(node.m_output_addrs.at(index)) : NotRead(4);
}

void RnnFields(const OpNode& node, Expected& e) {
  const bool exposed = node.m_recurrent.expose_hidden;
  const size_t s = node.m_input_names.size() > (exposed ? 2u : 1u) ? 1 : 0;
  const int64_t unit = WeightUnit(node);
  const OpNode& into = *SubNodeAt(node, 0);
  const OpNode* fixed = SubNodeAt(node, 1, s == 1);
  const OpNode& hidden = *SubNodeAt(node, s + 1);
  const OpNode& out = *SubNodeAt(node, s + 2);
  RecurrentHeadFields(node, exposed, s == 1, e);
  e["input-to-hidden data delta"] = into.m_data_delta;
  e["static data delta"] = fixed ? fixed->m_data_delta : NotRead(2);
  e["hidden-to-hidden data delta"] = hidden.m_data_delta;
  e["hidden-to-output data delta"] = out.m_data_delta;
  e["exposed hidden output delta"] =
      exposed ? OutputDeltaOver(node, node.m_output_blobs.at(1).m_consumer_nodes) : NotRead(2);
  for (const auto& [of, sub] : {std::pair<std::string, const OpNode*>{"input-to-hidden", &into},
                                {"static", fixed},
                                {"hidden-to-hidden", &hidden},
                                {"hidden-to-output", &out}})
    SubNodeFields(of, sub, e);
  InputDescriptorFields("sequence input", &into, e);
  InputDescriptorFields("hidden input", &hidden, e);
  InputDescriptorFields("static input", fixed, e);
  e["initial hidden state address"] = InputAddressAt(node, s + 1, exposed);
  e["static input address"] = InputAddressAt(node, 1, s == 1);
  const std::array<int64_t, 4> state = ExposedDescriptor(node, 1, exposed);
  e["exposed hidden data bit mode"] = state[0];
  e["exposed hidden bond type"] = state[1];
  e["exposed hidden quantisation type"] = state[2];
  e["exposed hidden flag"] = state[3];
  e["exposed hidden address"] = OutputAddressAt(node, 1, exposed);
  const auto weights = [&](const OpNode* sub) { return sub ? unit * sub->m_weight_count : 0; };
  e["input-to-hidden weight bytes"] = weights(&into);
  e["hidden-to-hidden weight bytes"] = weights(&hidden);
  e["static weight bytes"] = weights(fixed);
  e["hidden bias bytes"] = 4 * into.m_bias_count;
  e["hidden-to-output weight bytes"] = weights(&out);
  e["output bias bytes"] = 4 * out.m_bias_count;
  e["parameter size"] = weights(&into) + 4 * into.m_bias_count + weights(fixed) + weights(&hidden) +
                        weights(&out) + 4 * out.m_bias_count;
}

// Four bytes of a descriptor as the little-endian word that they make.
int64_t Word(const std::array<int64_t, 4>& bytes) {
  return bytes[0] | bytes[1] << 8 | bytes[2] << 16 | bytes[3] << 24;
}

void LstmFields(const OpNode& node, Expected& e) {
  const bool exposed = node.m_recurrent.expose_hidden;
  const bool with_static = node.m_input_names.size() > (exposed ? 3u : 1u);
  const size_t s = with_static ? 1 : 0;
  const int64_t unit = WeightUnit(node);
  RecurrentHeadFields(node, exposed, with_static, e);
  e["output dimension 3, second copy"] = e["output dimension 3, third copy"] =
      e["output dimension 3"];
  for (size_t k = 0; k < 12; ++k) {
    const OpNode* sub = SubNodeAt(node, k, k < 8 || with_static);
    const std::string of = "sub-node " + std::to_string(k);
    e[of + " data delta"] = sub ? sub->m_data_delta : 0;
    SubNodeFields(of, sub, e);
  }
  e["output delta"] = OutputDeltaOver(node, node.m_output_blobs.at(0).m_consumer_nodes);
  for (const size_t state : {1u, 2u}) {
    const std::string of = "exposed state " + std::to_string(state);
    e[of + " output delta"] =
        exposed ? OutputDeltaOver(node, node.m_output_blobs.at(state).m_consumer_nodes)
                : NotRead(2);
    e[of + " descriptor"] = Word(ExposedDescriptor(node, state, exposed));
    e[of + " address"] = OutputAddressAt(node, state, exposed);
  }
  // The cell state arrives in 32-bit data, unbonded and unquantised.
  e["cell state input descriptor"] = exposed ? Word({2, 0, 7, 1}) : NotRead(4);
  e["cell state input address"] = InputAddressAt(node, s + 2, exposed);
  InputDescriptorFields("sequence input", SubNodeAt(node, 0), e);
  InputDescriptorFields("hidden input", SubNodeAt(node, 4), e);
  InputDescriptorFields("static input", SubNodeAt(node, 8, with_static), e);
  e["initial hidden state address"] = InputAddressAt(node, s + 1, exposed);
  e["static input address"] = InputAddressAt(node, 1, with_static);
  const auto weights = [&](size_t k) {
    return k < 8 || with_static ? unit * node.m_recurrent_sub_nodes.at(k)->m_weight_count : 0;
  };
  const auto biases = [&](size_t k) { return 4 * node.m_recurrent_sub_nodes.at(k)->m_bias_count; };
  int64_t size = 0;
  for (size_t gate = 0; gate < 4; ++gate)
    size += weights(gate) + weights(4 + gate) + weights(8 + gate) + biases(gate);
  e["parameter size"] = size;
  for (size_t gate = 0; gate < 4; ++gate) {
    const std::string group = "gate group " + std::to_string(gate) + " ";
    e[group + "input weight bytes"] = weights(0);
    e[group + "hidden weight bytes"] = weights(4);
    e[group + "static weight bytes"] = weights(8);
    e[group + "bias bytes"] = biases(0);
  }
}

// Box decoding reads the outputs of its producers: boxes and scores for RPN and SSD, one map for
// YOLO. The table numbers the decodings as the description does.
void DecBboxFields(const OpNode& node, Expected& e) {
  const DecBboxCalcMode mode = node.m_decbbox.calc_mode;
  const int64_t table_mode = mode == DecBboxCalcMode::kSsd      ? 4
                             : mode == DecBboxCalcMode::kYoloV1 ? 1
                             : mode == DecBboxCalcMode::kYoloV2 ? 2
                             : mode == DecBboxCalcMode::kYoloV3 ? 3
                                                                : 0;
  const bool two = table_mode == 0 || table_mode == 4;
  const OpNode& first = *node.m_prev_nodes.at(0);
  const OpNode* second = two ? node.m_prev_nodes.at(1) : nullptr;
  const DetectionParams& d = node.m_detection;
  e["coordinate count"] = d.num_coords;
  e["class count"] = d.class_num;
  e["first input height"] = first.m_output_height;
  e["first input width"] = first.m_output_width;
  e["first input channels"] = first.m_output_channel;
  e["second input height"] = second ? second->m_output_height : 0;
  e["second input width"] = second ? second->m_output_width : 0;
  e["second input channels"] = second ? second->m_output_channel : 0;
  e["input address"] = First(first.m_output_addrs);
  e["second input address"] = second ? First(second->m_output_addrs) : 0;
  e["second input data bit mode"] = second ? e["data bit mode"] : 0;
  e["second input bond type"] = second ? e["bond type"] : 0;
  e["second input quantisation type"] = second ? e["input quantisation type"] : 0;
  e["anchor count"] = d.anchor_num;
  e["table mode"] = table_mode;
  e["not SSD"] = node.m_decbbox.non_ssd;
  e["shared location"] = node.m_decbbox.share_location;
  e["shared variance"] = node.m_decbbox.share_variance;
  e["grid width"] = d.grid_width;
  e["grid height"] = d.grid_height;
  e["variance offset"] = node.m_decbbox.share_variance ? kByTiling : 0;
  e["variance count"] = node.m_decbbox.share_variance ? d.num_coords : 0;
  const bool biases = table_mode == 2 || table_mode == 3;
  e["bias offset"] = biases ? kByTiling : 0;
  e["bias count"] = biases ? 2 * d.bboxes_per_grid : 0;
  e["code type"] = node.m_decbbox.code_type;
  e["clip boxes"] = node.m_decbbox.clip_bbox;
  e["background label"] = d.background_label_id;
  e["input all-class"] = first.m_detection.multi_class_output;
  e["all-class"] = d.multi_class_output;
}

void BoxListFields(const OpNode& node, Expected& e) {
  const DetectionParams& d = node.m_detection;
  const OpNode& input = *node.m_prev_nodes.at(0);
  e["multi-class sorting"] = d.multi_class_sorting;
  e["class count"] = d.class_num;
  e["top k"] = d.top_k;
  e["input all-class"] = input.m_detection.multi_class_output;
  e["all-class"] = d.multi_class_output;
  e["input class count"] = d.multi_class_sorting ? input.m_detection.class_num : d.class_num;
}

struct Row {
  const char* text;
  const char* layer;  // whose entry is read
  Extra extra;
  CompileSettings settings{.simulation = true};
  Expected cases{};  // values that the row is there to reach
  // Fields that this network gives one value, beyond those that no network sets apart.
  std::set<std::pair<std::string, std::string>> alike{};
  // Whether fields of one value stand out. The gates of a recurrent layer have one shape, and the
  // sub-nodes that it lacks fill all their fields alike.
  bool guard = true;
};

// A field whose value two fields of one entry may share: flags, modes and the values that the
// format itself gives twice. Beyond these, only 0 and 1 recur, which a network gives to its batch,
// group, dilations and the like alike.
bool MayRecur(const EntryField& field) {
  static const std::set<std::string> kRepeated = {"multiplier bytes",          "addend bytes",
                                                  "input 1 data bit mode",     "input 1 bond type",
                                                  "input 1 quantisation type", "operand bond type"};
  return field.width == 1 || kRepeated.contains(field.name);
}

// Fields that a network cannot set apart: a layer that keeps the shape, and the pads on either
// side, which a description gives once.
const std::set<std::pair<std::string, std::string>> kAlike = {
    {"input height", "output height"},
    {"input width", "output width"},
    {"input channels", "output channels"},
    {"pad top", "pad bottom"},
    {"pad left", "pad right"},
    {"input 0 height", "input 1 height"},
    {"input 0 width", "input 1 width"},
    {"input 0 channels", "input 1 channels"},
    {"input 0 height", "output height"},
    {"input 0 width", "output width"},
    {"input 0 channels", "output channels"},
    // A maximum has no coefficients, and both fields hold 1.0.
    {"coefficient 0", "coefficient 1"}};

// A weighted layer with a merged batch norm or scale opens its block with a multiplier for each
// output channel, then an addend for each.
void ExpectMultipliersThenAddends(const LayerTable& table, const TableEntry& entry,
                                  const OpNode& node) {
  ASSERT_FALSE(entry.blocks.empty());
  const uint32_t start = entry.blocks.front().offset;
  const auto channels = static_cast<size_t>(node.m_output_channel);
  ASSERT_EQ(node.m_bn.quant_scale.size(), channels);
  ASSERT_EQ(node.m_bn.quant_bias.size(), channels);
  EXPECT_NE(node.m_bn.quant_scale, node.m_bn.quant_bias);
  for (size_t i = 0; i < channels; ++i) {
    EXPECT_EQ(table.params.Get(start + 4 * i, 4), static_cast<uint32_t>(node.m_bn.quant_scale[i]))
        << "multiplier " << i;
    EXPECT_EQ(table.params.Get(start + 4 * (channels + i), 4),
              static_cast<uint32_t>(node.m_bn.quant_bias[i]))
        << "addend " << i;
  }
}

// A factor or addend of a Scale as 12 fraction bits; one above 1.0 whose code keeps no bit in its
// low word keeps the sign bit there.
int64_t ScaleWord(double value) {
  const int64_t code = Q12(value);
  return Low(code, 4) == 0 && value > 1.0 ? 0x80000000 : code;
}

// The words that a layer's block holds, by its type, where the block is one run of words.
std::vector<int64_t> BlockWords(const OpNode& node) {
  std::vector<int64_t> words;
  const auto q12 = [&](const std::vector<double>& values) {
    for (const double value : values) words.push_back(Q12(value));
  };
  switch (node.GetOpType()) {
    case OpType::kReLUAF:
    case OpType::kPReLUAF:
      if (!node.m_relu.channel_shared)
        words.assign(node.m_relu.prelu_c_values.begin(), node.m_relu.prelu_c_values.end());
      break;
    case OpType::kNormalize:
      if (node.m_norm.scale.size() >= 2) q12(node.m_norm.scale);
      break;
    case OpType::kBN:
      words.assign(node.m_bn.quant_scale.begin(), node.m_bn.quant_scale.end());
      words.insert(words.end(), node.m_bn.quant_bias.begin(), node.m_bn.quant_bias.end());
      break;
    case OpType::kScale:
      for (const double value : node.m_scale.data) words.push_back(ScaleWord(value));
      for (const double value : node.m_scale.bias_data) words.push_back(ScaleWord(value));
      break;
    case OpType::kBias:
      if (!IsOnline(node)) q12(node.m_scale.bias_data);
      break;
    default:
      break;
  }
  return words;
}

void ExpectBlockWords(const LayerTable& table, const TableEntry& entry, const OpNode& node) {
  const std::vector<int64_t> words = BlockWords(node);
  if (words.empty()) return;
  ASSERT_EQ(entry.blocks.size(), 1u);
  const ParamBlock& block = entry.blocks.front();
  if (!block.open_ended) {
    EXPECT_EQ(block.bytes, 4 * words.size());
  }
  for (size_t i = 0; i < words.size(); ++i)
    EXPECT_EQ(table.params.Get(block.offset + 4 * i, 4), Low(words[i], 4)) << "word " << i;
}

// The entry of a node. Segments number their layers each from 0, so where ids repeat the node's
// type tells the entries apart.
const TableEntry* EntryFor(const LayerTable& table, const OpNode& node) {
  const TableEntry* found = nullptr;
  for (const TableSegment& segment : table.segments)
    for (const TableEntry& entry : segment.entries) {
      if (entry.id != static_cast<uint32_t>(node.m_id)) continue;
      if (entry.type == static_cast<uint32_t>(node.GetOpType())) return &entry;
      if (!found) found = &entry;
    }
  return found;
}

void ExpectFieldsOfNode(const LayerTable& table, const OpNode& node, const Row& row) {
  const TableEntry* entry = EntryFor(table, node);
  ASSERT_NE(entry, nullptr) << node.GetName();
  ASSERT_THAT(entry->fields, Not(IsEmpty())) << "type " << entry->type;
  Expected expected = SharedFields(node);
  row.extra(node, expected);
  for (const auto& [name, value] : row.cases) {
    const auto field = std::ranges::find(entry->fields, name, &EntryField::name);
    ASSERT_NE(field, entry->fields.end()) << name;
    EXPECT_EQ(field->value, value) << name;
  }
  std::map<uint32_t, std::string> holders;  // of each value of the entry's wider fields
  for (const EntryField& field : entry->fields) {
    SCOPED_TRACE(field.name);
    const auto value = expected.find(field.name);
    if (field.name == "parameter offset" || (value != expected.end() && value->second == kByTiling))
      continue;  // the reader checks that the blocks tile the parameter area
    ASSERT_NE(value, expected.end()) << "no expected value";
    EXPECT_EQ(field.value, Low(value->second, field.width));
    if (!row.guard || MayRecur(field) || field.value <= 1) continue;
    const auto [holder, first] = holders.emplace(field.value, field.name);
    const std::pair<std::string, std::string> pair{holder->second, field.name};
    EXPECT_TRUE(first || kAlike.contains(pair) || row.alike.contains(pair))
        << "the network gives " << field.value << " to both " << holder->second << " and "
        << field.name << ", so a swap of the two would pass";
  }
  if (IsMerged(node)) ExpectMultipliersThenAddends(table, *entry, node);
  if (node.GetOpType() == OpType::kConcat) ExpectConcatBlock(table, *entry, node);
  if (node.GetOpType() == OpType::kSlice) ExpectSliceRecords(table, *entry, node);
  if (node.GetOpType() == OpType::kSplit) ExpectSplitRecords(table, *entry, node);
  ExpectBlockWords(table, *entry, node);
}

const CompileSettings kSimulation{.simulation = true};

// The node that a part of a segment head names, where the network has one of that name.
const OpNode* NamedNode(const CompiledNetwork& net, const TableBytes& head, size_t at) {
  const std::string_view field = head.bytes.substr(at, 32);
  const std::string name(field.substr(0, field.find('\0')));
  try {
    return &net.Node(name);
  } catch (const std::exception&) {
    return nullptr;
  }
}

// The input parts of a segment head give the shape, norm type, bonding and id of each input; the
// output parts the shape of what each reports. A network's inputs have the configured norm type,
// and the data between segments none.
void ExpectSegmentHeadShapes(const CompiledNetwork& net, const LayerTable& table,
                             uint32_t norm_type) {
  for (const TableSegment& segment : table.segments) {
    const TableBytes& head = segment.head;
    for (size_t i = 0; i < segment.inputs; ++i) {
      const size_t at = 32 + 48 * i;
      // An input between segments is named after the data that it carries.
      const OpNode* input = NamedNode(net, head, at + 16);
      if (!input || input->GetOpType() != OpType::kPreprocess) continue;
      SCOPED_TRACE(input->GetName());
      EXPECT_EQ(head.Get(at, 4), static_cast<uint32_t>(input->m_input_height));
      EXPECT_EQ(head.Get(at + 4, 4), static_cast<uint32_t>(input->m_input_width));
      EXPECT_EQ(head.Get(at + 8, 4), static_cast<uint32_t>(input->m_input_channel));
      EXPECT_EQ(head.Get(at + 12, 1), input->m_input_op ? norm_type : 0u);
      EXPECT_EQ(head.Get(at + 13, 1), input->m_bond_type == BondType::kBond0 ? 1u : 0u);
      EXPECT_EQ(head.Get(at + 14, 2), static_cast<uint32_t>(input->m_id));
    }
    for (size_t o = 0; o < segment.outputs; ++o) {
      const size_t at = 32 + 48 * segment.inputs + 64 * o;
      const OpNode* reported = NamedNode(net, head, at + 16);
      if (!reported) continue;
      SCOPED_TRACE(reported->GetName());
      EXPECT_EQ(head.Get(at, 4), static_cast<uint32_t>(reported->m_output_height));
      EXPECT_EQ(head.Get(at + 4, 4), static_cast<uint32_t>(reported->m_output_width));
      EXPECT_EQ(head.Get(at + 8, 4), static_cast<uint32_t>(reported->m_output_channel));
    }
  }
}

// Detection layers as accelerator nodes, on the simulation road.
CompileSettings Detection() {
  CompileSettings settings = DetectionSettings();
  settings.simulation = true;
  return settings;
}

// Box decoding, then a sort, a suppression and a filter of what it decodes.
constexpr const char* kBoxLists =
    "detection_output_param { param_type: Sort top_k: 12 }"
    "detection_output_param { param_type: Nms top_k: 9 }"
    "detection_output_param { param_type: FilterBox top_k: 7 top: 'boxes_report' }";
const std::string kProposals =
    std::string(
        "Input deltas 1x2x4x16; Input scores 1x2x1x16;"
        "Proposal p deltas scores | num_anchors: 16 num_classes: 2 num_coords: 4 "
        "detection_output_param { calc_mode: 0 }") +
    kBoxLists;
// YOLO decodes one map of a grid of 6 by 2 cells, with a width and height for each anchor, into a
// box for each column of the map.
const std::string kYolo = Yolo("calc_mode: 2 bias: [1, 1.5, 2, 0.5]", 7, 6, 2);
// A sort over all classes makes one list of the boxes of all classes, from the decoding on.
const std::string kSsdAllClasses =
    "Input deltas 1x1x4x16; Input scores 1x5x1x16;"
    "DetectionOutput p deltas scores | num_anchors: 16 num_classes: 5 num_coords: 4 "
    "detection_output_param { calc_mode: 4 share_location: true }"
    "detection_output_param { param_type: Sort top_k: 12 multi_class_sorting: true }"
    "detection_output_param { param_type: Nms top_k: 9 top: 'boxes_report' }";
const std::string kSsd =
    std::string(
        "Input deltas 1x1x4x16; Input scores 1x3x1x16;"
        "DetectionOutput p deltas scores | num_anchors: 16 num_classes: 3 num_coords: 4 "
        "detection_output_param { calc_mode: 4 share_location: true share_variance: true "
        "variance: [0.1, 0.1, 0.2, 0.25] }") +
    kBoxLists;

// A Normalize that reads positions holds its map's shape in another order.
const std::set<std::pair<std::string, std::string>> kPositionsFirst = {
    {"input width", "output height"},
    {"input channels", "output width"},
    {"input height", "output channels"}};
// A product's shape is made of its inputs', whose data give one delta.
const std::set<std::pair<std::string, std::string>> kProductShapes = {
    {"input 1 height", "output width"},
    {"input 0 height", "output height"},
    {"input 0 width", "input 1 width"},
    {"input delta 0", "input delta 1"}};
// An upsampling without a mask: the mask fields repeat the data's, the window is fixed and the
// delta kept.
const std::set<std::pair<std::string, std::string>> kUnpoolingAlone = {
    {"data input width", "output width"},   {"data input height", "output channels"},
    {"window height", "window width"},      {"window height", "stride height"},
    {"window height", "stride width"},      {"data delta", "output delta"},
    {"input address", "mask input address"}};

// An unpooling keeps the values, and places them by a mask of the data's shape, in windows of 2
// by 2.
const std::set<std::pair<std::string, std::string>> kUnpooling = {
    {"window height", "window width"},    {"window height", "stride height"},
    {"window height", "stride width"},    {"data input width", "mask width"},
    {"mask height", "output height"},     {"data input width", "output width"},
    {"mask channels", "output channels"}, {"data delta", "output delta"}};
// The windows of a pyramid level tile their bins: each window is as long as its stride, and the
// bins as many down as across. The maximum keeps the values, which a concat joins.
const std::set<std::pair<std::string, std::string>> kBins = {{"kernel height", "stride height"},
                                                             {"kernel width", "stride width"},
                                                             {"output height", "output width"},
                                                             {"data delta", "output delta"}};
// A pooling of proposals keeps the values that it picks.
const std::set<std::pair<std::string, std::string>> kKeepsValues = {{"data delta", "output delta"}};
// Box decoding holds a box for each anchor and a plane of scores for each class.
const std::set<std::pair<std::string, std::string>> kBoxesByAnchor = {
    {"class count", "second input channels"},    {"class count", "output channels"},
    {"first input width", "second input width"}, {"first input width", "output width"},
    {"first input width", "anchor count"},       {"first input height", "variance count"}};
// A list of boxes is sorted or thinned in place, to at most its top k, in rows of the boxes.
const std::set<std::pair<std::string, std::string>> kBoxesInPlace = {
    {"class count", "input channels"},
    {"class count", "output channels"},
    {"class count", "input class count"},
    {"input address", "output address"},
    {"output width", "top k"},
    {"input height", "layer id"}};
// A list of the boxes of all classes holds a row for each class.
std::set<std::pair<std::string, std::string>> RowPerClass(
    std::set<std::pair<std::string, std::string>> alike, std::pair<std::string, std::string> rows) {
  alike.insert(std::move(rows));
  return alike;
}
// Proposals have two classes, as many as the planes of their boxes, and the layer behind the two
// inputs has the id 2.
std::set<std::pair<std::string, std::string>> ProposalsAlike() {
  std::set<std::pair<std::string, std::string>> alike = kBoxesByAnchor;
  alike.insert({{"class count", "first input channels"}, {"class count", "layer id"}});
  return alike;
}

TEST(LayerTableEntries, HoldEveryFieldOfTheirOpNodes) {
  const Row rows[] = {
      {"Input data 1x10x21x23; Convolution c num_output: 12 kernel_h: 3 kernel_w: 7 stride_h: 2 "
       "stride_w: 4 pad_h: 1 pad_w: 6; ReLU r inplace",
       "c", kNothing},
      {"Input data 1x6x17x19; Convolution c num_output: 8 kernel_h: 4 kernel_w: 5 dilation: 2 "
       "dilation: 3 bias_term: false; PReLU p inplace",
       "c", kNothing},
      // Behind a layer with a block of its own, and with a slope for each channel.
      {"Input data 1x3x5x3; Convolution a num_output: 11 kernel_size: 1;"
       "Deconvolution d num_output: 10 kernel_h: 7 kernel_w: 9 stride_h: 6 stride_w: 8 "
       "bias_term: false; PReLU p inplace",
       "d",
       kNothing,
       {.simulation = true},
       {{"slope bytes", 40}}},
      // A batch norm merged into the convolution, whose factors lead its parameter block.
      {"Input data 1x6x14x11; Convolution c num_output: 5 kernel_h: 3 kernel_w: 2;"
       "BatchNorm b inplace; PReLU p inplace channel_shared: true",
       "c",
       kNothing,
       {.simulation = true},
       {{"merged flag", 1}}},
      // Behind a convolution, so that the addresses and deltas are not 0; the bytes of the
      // activation, its sharing and the transpose then hold 2, 1 and 0.
      {"Input data 1x3x13x11; Convolution c num_output: 5 kernel_size: 1;"
       "InnerProduct fc num_output: 10; PReLU p inplace channel_shared: true",
       "fc", InnerProductFields},
      // Behind values far from 1, whose deltas are not 0.
      {"Input data 1x3x13x11; Scale s = [37, 41, 43]; PReLU p", "p", kNothing},
      {"Input data 1x3x13x11; Sigmoid s",
       "s",
       kNothing,
       {.simulation = true},
       {{"output flag", 1}}},
      {"Input data 1x3x13x11; TanH t", "t", kNothing},
      {"Input data 1x3x13x11; AbsVal a", "a", kNothing},
      {"Input data 1x3x13x11; BNLL b", "b", kNothing},
      {"Input data 1x3x13x11; ELU e alpha: 0.3", "e",
       [](const OpNode& n, Expected& e) { e["alpha"] = Q12(n.m_elu.alpha); }},
      {"Input data 1x3x13x11; Exp x base: 2 scale: 0.75 shift: 0.5", "x", ExpLogCodes},
      {"Input data 1x3x13x11; Log l base: 10 scale: 0.75 shift: 2", "l", ExpLogCodes},
      {"Input data 1x3x13x11; Power p power: 2 scale: 0.75 shift: 3", "p",
       [](const OpNode& n, Expected& e) {
         e["power code"] = static_cast<int64_t>(2 * n.m_power.power);
         e["scale"] = Q12(n.m_power.scale);
         e["shift"] = Q12(n.m_power.shift);
       }},
      {"Input data 1x3x13x11; Threshold t threshold: 0.25", "t",
       [](const OpNode& n, Expected& e) { e["threshold"] = Q12(n.m_threshold.threshold); }},
      {"Input data 1x5x13x11; LRN n local_size: 3 alpha: 0.0002 beta: 0.75 k: 2", "n", LrnFields},
      // A beta with bits below the code's last, which the truncation drops before the shift.
      {"Input data 1x5x13x11; LRN n local_size: 3 alpha: 0.0002 beta: 0.76 k: 2", "n", LrnFields},
      // In 16-bit data LRN has output codes of its own.
      {"Input data 1x5x13x11; LRN n local_size: 3 alpha: 0.0002 beta: 0.75 k: 2;"
       "Convolution c num_output: 2 kernel_size: 1",
       "n",
       LrnFields,
       {.compile_mode = 1, .simulation = true},
       {{"output quantisation type", 5}}},
      {"Input data 1x4x13x11; Convolution p num_output: 4 kernel_size: 1;"
       "Convolution q data num_output: 4 kernel_size: 1; Eltwise a p q coeff: 0.375 coeff: -2;"
       "ReLU r inplace",
       "a", EltwiseFields},
      {"Input data 1x4x13x11; Convolution p num_output: 4 kernel_size: 1;"
       "Convolution q data num_output: 4 kernel_size: 1; Eltwise a p q operation: MAX",
       "a", EltwiseFields},
      {"Input data 1x10x13x24; Convolution c num_output: 10 kernel_size: 1;"
       "Pooling m pool: MAX kernel_h: 3 kernel_w: 5 stride_h: 2 stride_w: 4 pad_h: 1;"
       "ReLU r inplace",
       "m",
       PoolingFields,
       kSimulation,
       {},
       {{"stride height", "layer id"}}},
      {"Input data 1x10x13x34; Pooling m pool: AVE kernel_h: 3 kernel_w: 4 stride_h: 2 "
       "stride_w: 5",
       "m", PoolingFields},
      {"Input data 1x20x3x5; Convolution c num_output: 7 kernel_size: 1; Softmax s;"
       "Convolution d num_output: 2 kernel_size: 1",
       "s", [](const OpNode& n, Expected& e) { e["axis"] = n.m_softmax.axis; }},
      {"Input data 1x4x3x5; Convolution c num_output: 6 kernel_size: 1; Normalize n "
       "across_spatial: false;"
       "Convolution d num_output: 2 kernel_size: 1",
       "n",
       NormalizeFields,
       kSimulation,
       {},
       kPositionsFirst},
      {"Input data 1x4x3x5; Convolution c num_output: 6 kernel_size: 1;"
       "Normalize n across_spatial: false channel_shared: false; Convolution d num_output: 2 "
       "kernel_size: 1",
       "n",
       NormalizeFields,
       kSimulation,
       {},
       kPositionsFirst},
      {"Input data 1x4x3x5; Convolution c num_output: 6 kernel_size: 1; MVN m across_channels: "
       "true normalize_variance: false;"
       "Convolution d num_output: 2 kernel_size: 1",
       "m",
       MvnFields,
       kSimulation,
       {},
       {{"pre-scale", "inverse pre-scale"}}},
      {"Input data 1x3x13x11; BatchNorm b", "b",
       [](const OpNode& n, Expected& e) {
         e["multiplier bytes"] = e["addend bytes"] = 4 * n.m_output_channel;
       }},
      {"Input data 1x3x13x11; Scale s bias_term: true",
       "s",
       ScaleFields,
       kSimulation,
       {},
       {{"input channels", "operand channels"}}},
      // Its factors as a second input.
      {"Input data 1x6x13x11; Input f 1x6; Convolution c data num_output: 6 kernel_size: 1;"
       "Scale s c f axis: 0; Convolution d num_output: 2 kernel_size: 1",
       "s",
       ScaleFields,
       kSimulation,
       {{"online", 1}},
       {{"input channels", "operand channels"}}},
      {"Input data 1x6x13x11; Convolution p num_output: 6 kernel_size: 1;"
       "Convolution q data num_output: 6 kernel_size: 1; Eltwise e p q; Bias b",
       "b", BiasFields},
      {"Input data 1x2x5x33; Convolution c num_output: 3 kernel_size: 1; Reduction r axis: 3 "
       "operation: SUMSQ coeff: 0.75",
       "r", ReductionFields},
      {"Input a 1x1x4x16; Input b 1x1x8x16; MatMul x a b dim_1: 8 dim_2: 16 dim_3: 4",
       "x",
       MatMulFields,
       kSimulation,
       {},
       kProductShapes},
      {"Input data 1x4x8x16; Convolution c num_output: 6 kernel_size: 1; Upsample u scale: 2;"
       "Convolution d num_output: 2 kernel_size: 1",
       "u",
       UpsampleFields,
       kSimulation,
       {},
       kUnpoolingAlone},
      {"Input data 1x5x14x11; DepthwiseConv w num_output: 5 kernel_h: 3 kernel_w: 2 pad_w: 4", "w",
       kNothing},
      {"Input data 1x4x7x9; Convolution a num_output: 6 kernel_size: 1; Split sp a -> s t;"
       "Convolution b s num_output: 2 kernel_size: 1; Convolution c t num_output: 3 kernel_size: 1",
       "sp", SplitFields},
      // The second output goes to the host as well, so that the records' consumers differ.
      {"Input data 1x4x7x9; Convolution a num_output: 6 kernel_size: 1; Split sp a -> s t_report;"
       "Convolution b s num_output: 2 kernel_size: 1",
       "sp", SplitFields},
      {"Input data 1x2x40x1000; Convolution c num_output: 3 kernel_size: 1; Reshape r 0x8x500x30;"
       "Convolution d num_output: 3 kernel_size: 1",
       "r", ReshapeFields},
      {"Input data 1x3x3x4; Convolution c num_output: 5 kernel_size: 1;"
       "Permute p order: 0 order: 2 order: 3 order: 1; Convolution d num_output: 2 kernel_size: 1",
       "p",
       PermuteFields,
       kSimulation,
       {},
       {{"input height", "output channels"},
        {"input width", "output height"},
        {"input channels", "output width"},
        {"data delta", "output delta"}}},
      {"Input data 1x10x8x16; Convolution c num_output: 10 kernel_size: 1;"
       "Permute p order: 0 order: 3 order: 1 order: 2; Convolution d num_output: 2 kernel_size: 1",
       "p",
       PermuteFields,
       kSimulation,
       {},
       {{"input width", "output channels"},
        {"input channels", "output height"},
        {"input height", "output width"},
        {"data delta", "output delta"}}},
      // Pyramid pooling cuts a side into bins with more of the pad before than after.
      {"Input data 1x7x17x11; Convolution c num_output: 7 kernel_size: 1;"
       "SPP s pyramid_height: 3 pool: MAX",
       "pooling_s2",
       PoolingFields,
       kSimulation,
       {{"pad top", 2}, {"pad bottom", 1}, {"pad left", 1}, {"pad right", 0}},
       kBins},
      // An image in the other channel order, scaled, and the inputs of a box decoding.
      {"Input data 1x3x13x11; Convolution c num_output: 5 kernel_size: 3",
       "data",
       DataFields(3),
       {.image_type = 1,
        .norm_type = 3,
        .simulation = true,
        .config = "[RGB_order] BGR\n[data_scale] 0.5\n"},
       {{"RGB order", 3}, {"fixed data scale", 2048}}},
      {kProposals.c_str(), "deltas", DataFields(0), Detection(), {{"RPN input kind", 1}}},
      {kProposals.c_str(), "scores", DataFields(0), Detection(), {{"RPN input kind", 2}}},
      // A factor for every value of the map, whose operand is as high and wide as the map.
      {"Input data 1x3x5x7; Convolution c num_output: 4 kernel_size: 1;"
       "Scale s num_axes: -1 bias_term: false; Convolution d num_output: 2 kernel_size: 1",
       "s",
       ScaleFields,
       kSimulation,
       {{"operand mode", 1}, {"operand height", 5}, {"operand width", 7}},
       {{"input height", "operand height"},
        {"input width", "operand width"},
        {"input channels", "operand channels"}}},
      // A term for every value of the map.
      {"Input data 1x6x13x11; Convolution p num_output: 6 kernel_size: 1;"
       "Convolution q data num_output: 6 kernel_size: 1; Eltwise e p q; Bias b num_axes: -1",
       "b",
       BiasFields,
       kSimulation,
       {{"number of axes", 0xFF}}},
      // A concat with a ReLU merged into it, and one of 16-bit data.
      {"Input data 1x3x5x7; Convolution a num_output: 4 kernel_size: 1;"
       "Convolution b data num_output: 6 kernel_size: 1; Concat cat a b axis: 1; ReLU r inplace;"
       "Convolution c num_output: 2 kernel_size: 1",
       "cat", ConcatFields},
      {"Input data 1x3x5x7; Convolution a num_output: 4 kernel_size: 1;"
       "Convolution b data num_output: 6 kernel_size: 1; Concat cat a b axis: 1;"
       "Convolution c num_output: 2 kernel_size: 1",
       "cat",
       ConcatFields,
       {.compile_mode = 1, .simulation = true}},
      {"Input data 1x4x3x5; Convolution c num_output: 6 kernel_size: 1; MVN m across_channels: "
       "false normalize_variance: true; Convolution d num_output: 2 kernel_size: 1",
       "m",
       MvnFields,
       kSimulation,
       {{"normalize variance", 1}, {"across channels", 0}},
       {{"pre-scale", "inverse pre-scale"}}},
      // Longer than the concat can take at once along the widths.
      {"Input data 1x2x4x9216; Convolution a num_output: 5 kernel_size: 1;"
       "Convolution b data num_output: 5 kernel_size: 1; Concat cat a b axis: 3;"
       "Convolution c num_output: 5 kernel_size: 1",
       "cat",
       ConcatFields,
       kSimulation,
       {{"giant concat", 1}}},
      {"Input data 1x16x18x10; Convolution first num_output: 16 kernel_size: 3 pad: 1;"
       "PassThrough a num_output: 96 block_height: 3 block_width: 2;"
       "PReLU p inplace channel_shared: true; Convolution b num_output: 4 kernel_size: 1",
       "a",
       PassThroughFields,
       kSimulation,
       {{"channel shared", 1}},
       {{"data delta", "output delta"}}},
      // Data movement whose shapes differ from side to side.
      {"Input data 1x3x5x7; Convolution a num_output: 4 kernel_size: 1;"
       "Convolution b data num_output: 6 kernel_size: 1; Concat cat a b axis: 1;"
       "Convolution c num_output: 2 kernel_size: 1",
       "cat", ConcatFields},
      {"Input data 1x8x7x9; Convolution a num_output: 8 kernel_size: 1;"
       "Slice cut a -> lo mid hi slice_point: 4 slice_point: 6;"
       "Convolution b lo num_output: 2 kernel_size: 1; Convolution c mid num_output: 2 "
       "kernel_size: 1; Convolution d hi num_output: 2 kernel_size: 1",
       "cut", SliceFields},
      {"Input data 1x3x8x6; Convolution a num_output: 5 kernel_size: 1;"
       "Slice cut a -> lo mid hi axis: 2 slice_point: 4 slice_point: 6;"
       "Convolution b lo num_output: 2 kernel_size: 1; Convolution c mid num_output: 2 "
       "kernel_size: 1; Convolution d hi num_output: 2 kernel_size: 1; Concat cat b c d axis: 2",
       "cut", SliceFields},
      // A no-op keeps the values, and so their delta.
      {"Input data 1x4x6x10; Convolution a num_output: 4 kernel_size: 1;"
       "Slice cut a -> lo hi slice_point: 2; Concat cat hi lo axis: 1;"
       "Convolution c num_output: 2 kernel_size: 1",
       "nop_0_0",
       NopFields,
       kSimulation,
       {},
       {{"data delta", "output delta"}}},
      {"Input data 1x16x12x10; Convolution first num_output: 16 kernel_size: 3 pad: 1;"
       "PassThrough a num_output: 96 block_height: 3 block_width: 2;"
       "Convolution b num_output: 4 kernel_size: 1",
       "a",
       PassThroughFields,
       kSimulation,
       {},
       {{"data delta", "output delta"}}},
      // Pooling of proposals, and the positions of a max pooling that an unpooling reads.
      {"Input data 1x8x12x16; Convolution c num_output: 64 kernel_size: 1; Proposal boxes;"
       "ROIPooling a c boxes pooled_h: 3 pooled_w: 2 spatial_scale: 0.125",
       "a",
       RoiFields,
       kSimulation,
       {},
       kKeepsValues},
      // The group size gives the pooled height and width alike.
      {"Input data 1x8x12x16; Convolution c num_output: 392 kernel_size: 1; Proposal boxes;"
       "PSROIPooling a c boxes spatial_scale: 0.5 output_dim: 8 group_size: 7",
       "a",
       RoiFields,
       kSimulation,
       {},
       {{"output height", "output width"}, {"data delta", "output delta"}}},
      {"Input data 1x12x6x10; Convolution c num_output: 12 kernel_size: 1;"
       "Pooling a c -> a a_mask pool: MAX kernel_size: 2 stride: 2;"
       "Convolution d a num_output: 12 kernel_size: 1; Upsample up d a_mask scale: 2",
       "pooling_mask_0_0",
       MaskFields,
       kSimulation,
       {},
       kUnpooling},
      {"Input data 1x12x6x10; Convolution c num_output: 12 kernel_size: 1;"
       "Pooling a c -> a a_mask pool: MAX kernel_size: 2 stride: 2;"
       "Convolution d a num_output: 12 kernel_size: 1; Upsample up d a_mask scale: 2",
       "up",
       UpsampleFields,
       kSimulation,
       {},
       kUnpooling},
      // Recurrent layers with and without a static input and exposed states.
      {"Input data 3x1x4; RNN rnn num_output: 5", "rnn", RnnFields, kSimulation, {}, {}, false},
      {"Input data 1x1x4; Input s 1x1x6; Input h 1x1x5;"
       "RNN rnn data s h -> y hn num_output: 5 expose_hidden: true",
       "rnn",
       RnnFields,
       kSimulation,
       {},
       {},
       false},
      {"Input data 1x1x4; Input s 1x1x6; RNN rnn data s num_output: 5",
       "rnn",
       RnnFields,
       kSimulation,
       {{"static flag", 1}, {"expose flag", 0}},
       {},
       false},
      {"Input data 3x1x4; LSTM lstm num_output: 5", "lstm", LstmFields, kSimulation, {}, {}, false},
      {"Input data 1x1x4; Input h 1x1x5; Input c 1x1x5;"
       "LSTM lstm data h c -> y hn cn num_output: 5 expose_hidden: true",
       "lstm",
       LstmFields,
       kSimulation,
       {{"static flag", 0}, {"expose flag", 1}},
       {},
       false},
      {"Input data 1x1x4; Input s 1x1x6; Input h 1x1x5; Input c 1x1x5;"
       "LSTM lstm data s h c -> y hn cn num_output: 5 expose_hidden: true",
       "lstm",
       LstmFields,
       kSimulation,
       {},
       {},
       false},
      // Detection, decoding boxes by proposals and as SSD does.
      {kProposals.c_str(), "p_decbbox_0", DecBboxFields, Detection(), {}, ProposalsAlike()},
      {kSsd.c_str(), "p_decbbox_0", DecBboxFields, Detection(), {}, kBoxesByAnchor},
      {kProposals.c_str(), "p_sort_1", BoxListFields, Detection(), {}, kBoxesInPlace},
      {kSsd.c_str(), "p_nms_2", BoxListFields, Detection(), {}, kBoxesInPlace},
      {kSsd.c_str(), "boxes", BoxListFields, Detection(), {}, kBoxesInPlace},
      {kSsdAllClasses.c_str(),
       "p_decbbox_0",
       DecBboxFields,
       Detection(),
       {{"input all-class", 0}, {"all-class", 1}},
       RowPerClass(kBoxesByAnchor, {"class count", "output height"})},
      {kSsdAllClasses.c_str(),
       "p_sort_1",
       BoxListFields,
       Detection(),
       {{"multi-class sorting", 1}, {"class count", 1}},
       RowPerClass(kBoxesInPlace, {"input height", "input class count"})},
      {kYolo.c_str(),
       "p_decbbox_0",
       DecBboxFields,
       Detection(),
       {{"table mode", 2}},
       {{"first input width", "output width"}}},
      // A layer whose result goes to the host alone, and one whose result goes there and on.
      {"Input data 1x3x13x11; Convolution c num_output: 5 kernel_size: 3", "data", DataFields(0)},
      {"Input data 1x6x14x11; Convolution c -> c_report num_output: 5 kernel_h: 3 kernel_w: 2;"
       "Convolution d num_output: 2 kernel_size: 1",
       "c",
       kNothing,
       {.simulation = true},
       {{"output flag", 2}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    const CompiledNetwork net(row.text, row.settings);
    ASSERT_EQ(net.status, kOk) << net.workspace.Errors();
    const LayerTable table = ReadLayerTable(net.file);
    EXPECT_THAT(table.problems, IsEmpty());
    ExpectFieldsOfNode(table, net.Node(row.layer), row);
    ExpectSegmentHeadShapes(net, table, row.settings.norm_type);
  }
}

// Each input carries the norm type configured for it, in its data entry and in its segment's head;
// the segment's own list gives it for an image alone, and the data between segments has none. The
// head describes the inputs in the order of their data entries.
TEST(LayerTableEntries, GiveEachInputItsOwnNormType) {
  struct Inputs {
    const char* network;
    uint32_t image_type;
    std::vector<uint32_t> norm_types;  // of a and b
  };
  constexpr char kOneSegment[] =
      "Input a 1x3x13x11; Input b 1x3x13x11; Convolution c a num_output: 4 kernel_size: 3;"
      "Convolution d b num_output: 4 kernel_size: 3; Eltwise e c d";
  // b joins the second segment, which the host's Exp feeds through a data node.
  constexpr char kTwoSegments[] =
      "Input a 1x3x13x11; Input b 1x3x13x11; Convolution c a num_output: 4 kernel_size: 3;"
      "Exp l_cpu c; Convolution d l num_output: 4 kernel_size: 1;"
      "Convolution f b num_output: 4 kernel_size: 3; Eltwise e d f";
  const Inputs rows[] = {{kOneSegment, 1, {2, 5}},
                         {kOneSegment, kImageTypeFeatureMap, {3, 1}},
                         {kTwoSegments, 1, {5, 3}},
                         {kTwoSegments, kImageTypeFeatureMap, {4, 2}}};
  for (const Inputs& row : rows) {
    SCOPED_TRACE(std::string(row.network) + " image type " + std::to_string(row.image_type));
    const CompiledNetwork net(
        row.network,
        {.image_type = row.image_type, .norm_types = row.norm_types, .simulation = true});
    ASSERT_EQ(net.status, kOk) << net.workspace.Errors();
    const LayerTable table = ReadLayerTable(net.file);
    EXPECT_THAT(table.problems, IsEmpty());
    const size_t segments = row.network == kOneSegment ? 1 : 2;
    ASSERT_EQ(table.segments.size(), segments);

    std::vector<std::set<std::string>> seen;  // the inputs of each segment
    for (const TableSegment& segment : table.segments) {
      seen.emplace_back();
      size_t part = 0;
      for (const TableEntry& entry : segment.entries) {
        if (entry.type != static_cast<uint32_t>(OpType::kPreprocess)) continue;
        ASSERT_LT(part, segment.inputs);
        const std::string of = "input " + std::to_string(part++) + " ";
        const std::string name = FindField(segment.head_fields, of + "name")->text;
        SCOPED_TRACE(name);
        EXPECT_EQ(FindField(segment.head_fields, of + "id")->value, entry.id);
        seen.back().insert(name);

        // Anything else is named after the data that it carries from the other segment.
        uint32_t own = 0, listed = 0;
        if (name == "a" || name == "b") {
          own = row.norm_types[name == "a" ? 0 : 1];
          listed = row.image_type == kImageTypeFeatureMap ? 0 : own;
        }
        EXPECT_EQ(FindField(entry.fields, "normalisation type")->value, own);
        EXPECT_EQ(FindField(entry.fields, "segment normalisation type")->value, listed);
        EXPECT_EQ(FindField(segment.head_fields, of + "normalisation type")->value, own);
      }
      EXPECT_EQ(part, segment.inputs);
    }
    const std::vector<std::set<std::string>> inputs =
        segments == 1 ? std::vector<std::set<std::string>>{{"a", "b"}}
                      : std::vector<std::set<std::string>>{{"a"}, {"b", "l"}};
    EXPECT_EQ(seen, inputs);
  }
}

}  // namespace
}  // namespace tarlen
