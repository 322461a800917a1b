#include "memory/weights/param_layout.h"

#include <algorithm>

#include "global/log.h"
#include "memory/weights/conv_layout.h"
#include "memory/weights/count_order.h"
#include "memory/weights/depthwise_layout.h"
#include "memory/weights/fc_layout.h"

namespace tarlen {
namespace {

constexpr uint32_t kCompressModeRaw = 1;
constexpr size_t kItemAlignBytes = 16;
constexpr size_t kPackUnitBytes = 256;

bool IsTernaryCode(uint8_t code) {
  return code == kZeroCode || code == kPlusOneCode || code == kMinusOneCode;
}

float Rate(size_t compressed, size_t uncompressed) {
  return static_cast<float>(compressed) / static_cast<float>(uncompressed);
}

// Room for the area of all the nodes' items, reserved before the first: two bytes a weight, four a
// bias and a unit a node, more than the area takes in the zoo's networks (resnet50's 27 MB against
// 51), and should it take more it grows as a vector does. Grown by doubling from the start, it was
// copied at each step into fresh memory, which the kernel faulted in and cleared: about twice its
// final size. Room beyond its end is never touched, so it costs no memory.
size_t RoomFor(const NodeList& weighted) {
  size_t bytes = 0;
  for (const OpNode* node : weighted) {
    bytes += node->m_quant_weight.size() * sizeof(uint16_t) +
             node->m_quant_bias.size() * sizeof(int32_t) + kPackUnitBytes;
  }
  return bytes;
}

}  // namespace

Status CollectWeightedNodes(const NodeList& nodes, NodeList& weighted) {
  using enum OpType;
  for (OpNode* node : nodes) {
    if (node == nullptr) return LOG_FAILURE(kParamDataMissing, "null point error!\n");
    if (node->IsOneOf(kConvolution, kDeconvolution, kDepthwiseConv, kInnerProduct))
      weighted.push_back(node);
    if (node->IsRecurrentOp() && node->m_recurrent_sub_nodes.empty())
      return LOG_FAILURE(kParamListEmpty, "node vector is empty!\n");
    for (const auto& sub_node : node->m_recurrent_sub_nodes) {
      if (sub_node == nullptr) return LOG_FAILURE(kParamDataMissing, "null point error!\n");
      weighted.push_back(sub_node.get());
    }
  }
  return kOk;
}

ParamLayout::ParamLayout(const CompileConfig& config)
    : m_arch_num(config.archNum), m_store_raw(config.compressMode == kCompressModeRaw) {}

Status ParamLayout::GenCompPara(const NodeList& nodes) {
  if (nodes.empty()) return LOG_FAILURE(kParamListEmpty, "vector is empty!\n");
  LOG_TRACE(m_trace, "======================= begin param compress =======================\n");
  NodeList weighted;
  RETURN_IF_FAILED(CollectWeightedNodes(nodes, weighted));
  m_area.reserve(RoomFor(weighted));
  for (OpNode* node : weighted) RETURN_IF_FAILED(LayOutNode(*node));
  m_area.resize(AlignUp(m_area.size(), kPackUnitBytes));
  SetNodeAddr();
  if (m_trace) ParamLog();
  return kOk;
}

Status ParamLayout::LayOutNode(OpNode& node) {
  const bool is_fc = node.GetOpType() == OpType::kInnerProduct;
  const bool ternary = is_fc && node.m_binary_ternary_weight && node.m_calc_type == CalcType::k8Bit;
  NodeArea& area = m_nodes.emplace_back(NodeArea{&node});
  std::vector<int32_t> stored_lengths;
  const BlockSink store = [&](std::span<const uint8_t> block, size_t bias_bytes) {
    // The trail of a failure names the sink, which is where the block failed.
    // NOLINTNEXTLINE(bugprone-lambda-function-name)
    RETURN_IF_FAILED(CompressWrite(block, bias_bytes, ternary));
    stored_lengths.push_back(m_item.size());
    area.uncompressed_bytes += block.size();
    area.item_starts.push_back(PackItem());
    return kOk;
  };

  m_new_table = true;
  RETURN_IF_FAILED(is_fc ? LayOutFc(node, store)
                   : node.GetOpType() == OpType::kDepthwiseConv
                       ? LayOutDepthwise(node, store)
                       : LayOutConv(node, m_arch_num, store));
  node.SetParamSegments(stored_lengths);
  return kOk;
}

// Leaves the item in m_item. The ternary form cannot hold biases, so they go ahead of it, raw.
Status ParamLayout::CompressWrite(std::span<const uint8_t> block, size_t bias_bytes, bool ternary) {
  m_item.clear();
  if (ternary && bias_bytes > 0) {
    CompressBlock(m_compressor, block.first(bias_bytes), StreamForm::kRaw, false, m_item);
    m_item.resize(AlignUp(m_item.size(), kPackUnitBytes), kAbsent8);
    block = block.subspan(bias_bytes);
  }
  if (ternary && !std::ranges::all_of(block, IsTernaryCode)) return kFailure;

  const StreamForm written =
      CompressBlock(m_compressor, block, ChooseForm(block, ternary), m_new_table, m_item);
  // Only the short-run form carries a whole dictionary.
  if (written == StreamForm::kShortRun) m_new_table = false;
  return kOk;
}

StreamForm ParamLayout::ChooseForm(std::span<const uint8_t> block, bool ternary) const {
  if (m_store_raw) return StreamForm::kRaw;
  if (ternary) return StreamForm::kTernary;
  const size_t zeros = CountOf(block, kZeroCode);
  return zeros * 5 / 4 > block.size() ? StreamForm::kLongRun : StreamForm::kShortRun;
}

// Appends m_item and returns its start. No item crosses the end of a unit unless it starts one.
size_t ParamLayout::PackItem() {
  const size_t length = AlignUp(m_item.size(), kItemAlignBytes);
  const size_t unit_end = AlignUp(m_area.size(), kPackUnitBytes);
  const size_t start = m_area.size() + length <= unit_end ? m_area.size() : unit_end;
  m_area.resize(start);
  m_area.insert(m_area.end(), m_item.begin(), m_item.end());
  m_area.resize(start + length);
  return start;
}

// The padding behind a node's last item counts as the node's.
void ParamLayout::SetNodeAddr() {
  for (size_t i = 0; i < m_nodes.size(); ++i) {
    const auto& [node, uncompressed_bytes, starts] = m_nodes[i];
    const size_t end = i + 1 < m_nodes.size() ? m_nodes[i + 1].item_starts.front() : m_area.size();
    node->m_para_len = end - starts.front();
    for (size_t item = 0; item < starts.size(); ++item)
      node->m_param_segments[item].offset = starts[item] - starts.front();
  }
}

void ParamLayout::ParamLog() const {
  size_t total = 0;
  for (const NodeArea& area : m_nodes) {
    const OpNode& node = *area.node;
    const float rate = Rate(node.m_para_len, area.uncompressed_bytes);
    LOG_INFO("paramout: layer_id:%d, org_size:%zu, cmp_size:%d, compress_rate:%f\n", node.m_id,
             area.uncompressed_bytes, node.m_para_len, rate);
    LOG_TRACE(rate > 1,
              "paramout: layer_id:%d, bypass mode, cmp_size is bigger than org size because of "
              "dict head and align.\n",
              node.m_id);
    total += area.uncompressed_bytes;
  }
  LOG_TRACE(total > 0, "paramout: total_org_size:%zu, total_cmp_size:%zu, compress_rate:%f\n",
            total, m_area.size(), Rate(m_area.size(), total));
}

}  // namespace tarlen
