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

struct Row {
  const char* text;
  const char* layer;  // whose entry is read
  Extra extra;
  CompileSettings settings{.simulation = true};
  Expected cases{};  // values that the row is there to reach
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
    if (field.name == "parameter offset") continue;  // the reader checks that blocks tile
    const auto value = expected.find(field.name);
    ASSERT_NE(value, expected.end()) << "no expected value";
    const uint64_t mask = field.width == 4 ? 0xFFFFFFFFu : (1u << (8 * field.width)) - 1;
    EXPECT_EQ(field.value, static_cast<uint64_t>(value->second) & mask);
    if (MayRecur(field) || field.value <= 1) continue;
    const auto [holder, first] = holders.emplace(field.value, field.name);
    EXPECT_TRUE(first || kAlike.contains({holder->second, field.name}))
        << "the network gives " << field.value << " to both " << holder->second << " and "
        << field.name << ", so a swap of the two would pass";
  }
  if (IsMerged(node)) ExpectMultipliersThenAddends(table, *entry, node);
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
      {"Input data 1x3x13x11; InnerProduct fc num_output: 10; PReLU p inplace", "fc",
       InnerProductFields},
      {"Input data 1x3x13x11; PReLU p", "p", kNothing},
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
       "Convolution q data num_output: 4 kernel_size: 1; Eltwise a p q coeff: 0.375 coeff: -2",
       "a", EltwiseFields},
      {"Input data 1x4x13x11; Convolution p num_output: 4 kernel_size: 1;"
       "Convolution q data num_output: 4 kernel_size: 1; Eltwise a p q operation: MAX",
       "a", EltwiseFields},
      {"Input data 1x10x13x24; Pooling m pool: MAX kernel_h: 3 kernel_w: 5 stride_h: 2 "
       "stride_w: 4 pad_h: 1",
       "m", PoolingFields},
      {"Input data 1x10x13x34; Pooling m pool: AVE kernel_h: 3 kernel_w: 4 stride_h: 2 "
       "stride_w: 5",
       "m", PoolingFields},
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
