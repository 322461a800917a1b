// Gives the finished graph what the later passes go by: precisions, batch numbers, report flags,
// and the links and layout of every blob.

#include <algorithm>
#include <cstdint>
#include <map>
#include <tuple>

#include "netbuild/data_shape.h"
#include "netbuild/layer_checks.h"
#include "netbuild/links.h"
#include "netbuild/net_builder.h"
#include "netbuild/status_codes.h"

namespace tarlen {
namespace {

using enum OpType;

constexpr Status kHighPrecisionError{0x40028};

// The layers that compute in 8 or 16 bit. All others run on the vector unit or only move data.
bool HasSelectablePrecision(const OpNode& node) {
  return node.IsOneOf(kConvolution, kDeconvolution, kPoolingAve, kPoolingMax, kDepthwiseConv,
                      kInnerProduct, kLRN, kPSROI, kROIPooling, kLSTM, kRNN, kEltwise, kMatMul,
                      kNormalize, kMVN, kSPPPooling, kUpsample, kPermute, kPassthrough) ||
         (node.IsOneOf(kConcat) && node.m_concat.axis_index == kWidthAxis);
}

void SetPrecision(CalcType calc_type, OpNode& node) {
  node.m_calc_type = calc_type;
  node.m_data_bit_mode = calc_type == CalcType::k16Bit ? DataBitMode::k16Bit : DataBitMode::k8Bit;
  node.m_origin_data_bit_mode = node.m_data_bit_mode;
}

void SetPrecisionByMode(uint32_t compile_mode, OpNode& node) {
  if (!HasSelectablePrecision(node) || node.m_concat.giant) return;
  // A node that is 16 bit by now was made from a layer that has lost its "_hp" already.
  if (compile_mode == kCompileModeMixed && node.m_calc_type == CalcType::k16Bit) return;
  if (compile_mode == kCompileMode16Bit)
    SetPrecision(CalcType::k16Bit, node);
  else if (compile_mode == kCompileMode8Bit || compile_mode == kCompileModeMixed)
    SetPrecision(CalcType::k8Bit, node);
}

void SetBatchNum(int32_t batch_value, OpNode& node) {
  if (node.IsRoiPoolingOp() || node.IsOneOf(kInnerProduct)) node.m_batch_num = kBatchModeNum;
  if (!node.IsRecurrentOp()) return;
  node.m_batch_num = batch_value;
  OpNode& sequence_input = *node.m_prev_nodes.front();
  if (!IsInputNode(&sequence_input)) return;
  sequence_input.m_recurrent_input = true;
  sequence_input.m_batch_num = batch_value;
}

uint32_t DataSize(uint32_t channels, uint32_t height, uint32_t width) {
  return channels * height * width;
}

void SetBlobLinks(const NodeList& layers) {
  for (const auto& [producer, top, consumer, bottom] : CollectLinks(layers)) {
    producer->m_output_blobs[top].m_consumer_nodes.push_back(consumer);
    Blob& input = consumer->m_input_blobs[bottom];
    if (!input.m_producer_nodes.empty()) continue;
    input.m_producer_nodes = {producer};
    input.m_output_index = static_cast<uint32_t>(top);
  }
}

// Makes the node the owner of its blobs, which list their consumers in the node's order.
void AdoptBlobs(OpNode& node) {
  std::unordered_map<const OpNode*, size_t> ranks;
  for (const OpNode* consumer : node.m_next_nodes) ranks.emplace(consumer, ranks.size());
  for (Blob& blob : node.m_input_blobs) blob.m_owner = &node;
  for (Blob& blob : node.m_output_blobs) {
    blob.m_owner = &node;
    std::ranges::sort(blob.m_consumer_nodes, {}, [&](const OpNode* next) { return ranks[next]; });
  }
}

void SetInputBlobInfo(OpNode& node) {
  for (size_t bottom = 0; bottom < node.m_input_blobs.size(); ++bottom) {
    Blob& blob = node.m_input_blobs[bottom];
    // Factors, addends and scores need not have the rank of the data they go with.
    const bool is_operand = bottom == 1 && node.IsOneOf(kScale, kBias, kDecBbox);
    blob.m_bond_type = is_operand ? BondTypeByRank(blob) : node.m_bond_type;
    if (!is_operand || !node.IsOneOf(kDecBbox)) blob.m_align = node.m_align_bytes;
  }
}

void SetOutputBlobInfo(const std::set<std::string>& reported_tops, OpNode& node) {
  for (size_t top = 0; top < node.m_output_blobs.size(); ++top) {
    Blob& blob = node.m_output_blobs[top];
    const bool is_vector = BondTypeByRank(blob) == BondType::kBond0;
    blob.m_bond_type = is_vector ? BondType::kBond0 : node.m_bond_type;
    blob.m_align = node.m_align_bytes;

    // An output without readers is a result, unless it is a part that an Extract layer discards.
    const bool is_unread = blob.m_consumer_nodes.empty() && !node.m_slice.is_extract;
    if (is_unread || reported_tops.contains(node.m_output_names[top])) {
      blob.m_report_flag = ReportFlag::kToHost;
      node.m_report_flag = ReportFlag::kToHost;
    }
  }
  if (node.m_output_blobs.size() == 1 && node.m_output_blobs[0].m_report_flag == ReportFlag::kNone)
    node.m_output_blobs[0].m_report_flag = node.m_report_flag;
}

// How many bottoms of a consumer read a producer, in all and by the producer's top.
class Feeds {
 public:
  explicit Feeds(const NodeList& consumers) {
    for (const OpNode* consumer : consumers) {
      for (const Blob& bottom : consumer->m_input_blobs) {
        if (bottom.m_producer_nodes.empty()) continue;
        const OpNode* producer = bottom.m_producer_nodes.front();
        ++m_counts[{producer, kAnyTop, consumer}];
        ++m_counts[{producer, bottom.m_output_index, consumer}];
      }
    }
  }

  // Drops the last entries of `consumers` that go beyond the bottoms that the top of the producer
  // feeds.
  void KeepReaders(const OpNode& producer, size_t top, NodeList& consumers) const {
    std::map<const OpNode*, ptrdiff_t> listed;
    std::erase_if(consumers, [&](const OpNode* consumer) {
      const auto fed = m_counts.find({&producer, top, consumer});
      return ++listed[consumer] > (fed == m_counts.end() ? 0 : fed->second);
    });
  }
  void KeepReaders(const OpNode& producer, NodeList& consumers) const {
    KeepReaders(producer, kAnyTop, consumers);
  }

 private:
  static constexpr size_t kAnyTop = SIZE_MAX;
  std::map<std::tuple<const OpNode*, size_t, const OpNode*>, ptrdiff_t> m_counts;
};

// A bottom reads the latest writer of its name. The links from earlier writers have kept those from
// counting as results; the later passes expect one producer for each bottom.
void DropShadowedLinks(const Feeds& feeds, OpNode& node) {
  if (node.m_prev_nodes.size() > node.m_input_blobs.size()) {
    node.m_prev_nodes.clear();
    for (const Blob& bottom : node.m_input_blobs)
      node.m_prev_nodes.push_back(bottom.m_producer_nodes.front());
  }
  feeds.KeepReaders(node, node.m_next_nodes);
  for (size_t top = 0; top < node.m_output_blobs.size(); ++top)
    feeds.KeepReaders(node, top, node.m_output_blobs[top].m_consumer_nodes);
}

}  // namespace

Status NetBuilder::SetEntireCalcInfo() {
  RETURN_IF_FAILED(SetCalcFlags());
  SetBondTypeFlags(m_node_list);
  SetShapeDataMode();
  RETURN_IF_FAILED(SplitCustomDataNode());
  return kOk;
}

Status NetBuilder::SetCalcFlags() {
  for (OpNode* node : m_node_list) {
    if (node->m_next_nodes.empty()) node->m_report_flag = ReportFlag::kToHost;
    SetBatchNum(m_batch_value, *node);
    SetPrecisionByMode(m_compile_mode, *node);
    RETURN_IF_FAILED(ParseHighPrecisionFlag(*node));
    node->m_input_data_size =
        DataSize(node->m_input_channel, node->m_input_height, node->m_input_width);
    node->m_output_data_size =
        DataSize(node->m_output_channel, node->m_output_height, node->m_output_width);
  }
  return kOk;
}

Status NetBuilder::ParseHighPrecisionFlag(OpNode& node) const {
  std::string name = node.GetName();
  if (!RemoveMarker(name, kHighPrecisionMarker)) return kOk;
  if (m_compile_mode != kCompileModeMixed)
    return LAYER_FAILURE(kHighPrecisionError, node,
                         "error: The layer name with '_hp' is only supported when the COMPILE_MODE "
                         "is configed correctly!\n");
  if (!HasSelectablePrecision(node))
    return LOG_FAILURE(kHighPrecisionError,
                       "error: layer [%s], this layer is not support high precision with _hp!\n",
                       node.GetName().c_str());
  SetPrecision(CalcType::k16Bit, node);
  node.SetName(std::move(name));
  return kOk;
}

void NetBuilder::SetShapeDataMode() {
  SetBlobLinks(m_node_list);
  for (OpNode* input : m_input_node_list) AdoptBlobs(*input);
  for (OpNode* node : m_node_list) {
    AdoptBlobs(*node);
    SetInputBlobInfo(*node);
    SetOutputBlobInfo(m_report_tops[node], *node);
    if (node->m_report_flag != ReportFlag::kToSegment) continue;
    for (OpNode* consumer : node->m_next_nodes)
      consumer->m_origin_data_bit_mode = consumer->m_data_bit_mode;
  }
  const Feeds feeds(m_node_list);
  for (OpNode* input : m_input_node_list) DropShadowedLinks(feeds, *input);
  for (OpNode* node : m_node_list) DropShadowedLinks(feeds, *node);
}

}  // namespace tarlen
