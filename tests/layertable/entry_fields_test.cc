// Every field of a layer's entry, read back by the table's reader, against the op node field that
// the format names for it. The networks are chosen so that the fields of one entry hold different
// values: two fields that traded places would then show.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <set>
#include <string>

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

// The output's quantisation follows the first consumer's width; LRN has codes of its own.
int64_t OutputQuantType(const OpNode& node) {
  if (node.m_next_nodes.empty()) return 7;
  const int64_t mode = BitMode(*node.m_next_nodes.front());
  if (node.GetOpType() == OpType::kLRN) return mode == 0 ? 4 : mode == 1 ? 5 : 7;
  return mode == 0 ? 0 : mode == 1 ? 2 : 7;
}

// 1 for a single consumer that reports, 2 where a reporting consumer is one of several.
int64_t OutputFlag(const OpNode& node) {
  for (const OpNode* next : node.m_next_nodes)
    if (next->m_report_flag != ReportFlag::kNone) return node.m_next_nodes.size() == 1 ? 1 : 2;
  return 0;
}

// The consumer's delta; an Eltwise or MatMul keeps one for each of its inputs.
int64_t OutputDelta(const OpNode& node) {
  if (node.m_next_nodes.empty()) return 0xFFFF;
  const OpNode& next = *node.m_next_nodes.front();
  if (!IsInList(next.GetOpType(), {OpType::kEltwise, OpType::kMatMul})) return next.m_data_delta;
  for (size_t i = 0; i < next.m_prev_nodes.size(); ++i)
    if (next.m_prev_nodes[i]->m_id == node.m_id) return next.m_input_deltas.at(i);
  return 0xFFFF;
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
  // Beta with 9 fraction bits, as 0.75 gives 0x180; and the shift that brings the input and the
  // scale's power to the output's delta, each delta with 7 fraction bits.
  e["beta code"] = static_cast<int64_t>(p.beta * 512.0);
  e["input delta"] = p.input_delta;
  e["scale delta"] = p.scale_delta;
  const auto f = [](int64_t code) { return static_cast<float>(static_cast<int16_t>(code)) / 128; };
  const auto power = static_cast<float>(static_cast<double>(f(p.scale_delta)) * p.beta);
  const float t = (f(OutputDelta(node)) - f(p.input_delta)) + power;
  e["output shift"] = static_cast<int64_t>(std::clamp(t * 128.0f, -4096.0f, 4096.0f));
}

void DataFields(const OpNode& node, Expected& e) {
  const std::vector<int32_t>& means = node.m_preprocess.mean_values;
  e["segment normalisation type"] = node.m_preprocess.image_type;
  e["normalisation type"] = node.m_preprocess.image_type;
  e["more than two dimensions"] = node.GetOutputDimType(0) != 1;
  for (size_t i = 0; i < 3; ++i) e["mean " + std::to_string(i)] = i < means.size() ? means[i] : 0;
  e["RGB order"] = static_cast<int64_t>(node.m_preprocess.rgb_order);
  e["RPN input kind"] = static_cast<int64_t>(node.m_preprocess.input_data_kind);
  e["fixed data scale"] = node.m_preprocess.fixed_data_scale;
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

struct Row {
  const char* text;
  const char* layer;  // whose entry is read
  Extra extra;
  CompileSettings settings{.simulation = true};
  Expected cases{};  // values that the row is there to reach
  // Fields that this network gives one value, beyond those that no network sets apart.
  std::set<std::pair<std::string, std::string>> alike{};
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

void ExpectFieldsOfNode(const LayerTable& table, const OpNode& node, const Row& row) {
  const TableEntry* entry = table.EntryOf(node.m_id);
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
    const uint64_t mask = field.width == 4 ? 0xFFFFFFFFu : (1u << (8 * field.width)) - 1;
    EXPECT_EQ(field.value, static_cast<uint64_t>(value->second) & mask);
    if (MayRecur(field) || field.value <= 1) continue;
    const auto [holder, first] = holders.emplace(field.value, field.name);
    const std::pair<std::string, std::string> pair{holder->second, field.name};
    EXPECT_TRUE(first || kAlike.contains(pair) || row.alike.contains(pair))
        << "the network gives " << field.value << " to both " << holder->second << " and "
        << field.name << ", so a swap of the two would pass";
  }
  if (IsMerged(node)) ExpectMultipliersThenAddends(table, *entry, node);
}

const CompileSettings kSimulation{.simulation = true};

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
      // A layer whose result goes to the host alone, and one whose result goes there and on.
      {"Input data 1x3x13x11; Convolution c num_output: 5 kernel_size: 3", "data", DataFields},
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
  }
}

}  // namespace
}  // namespace tarlen
