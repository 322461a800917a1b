// The producers of a Concat write into its buffer. One whose result is also needed elsewhere gets a
// bridge, a 1 x 1 max pooling that makes the copy for the Concat.

#include <algorithm>
#include <span>
#include <unordered_map>
#include <unordered_set>

#include "global/log.h"
#include "opgraph/axes.h"
#include "optimize/graph_edits.h"
#include "optimize/pre/pre_optimize.h"

namespace tarlen {
namespace {

bool JoinsMaps(const OpNode& node) {
  return node.IsOneOf(OpType::kConcat) && node.m_bond_type != BondType::kBond0 && !node.m_cpu_flag;
}

bool IsShared(const OpNode& node) { return node.m_next_nodes.size() > 1; }

// Whether another input of the Concat is computed from `producer`. No ancestor has a larger id, and
// the bridges, whose id is 0, end the search. The inputs are searched one by one, as the nearest
// inputs of a shared producer usually answer at once.
bool FeedsAnotherInput(const OpNode& producer, const OpNode& concat) {
  std::vector<const OpNode*> open;
  std::unordered_set<const OpNode*> seen = {&producer};
  const auto enter = [&](const OpNode* node) {
    if (node->m_id >= producer.m_id && seen.insert(node).second) open.push_back(node);
  };
  for (const OpNode* input : concat.m_prev_nodes) {
    for (enter(input); !open.empty();) {
      const OpNode& node = *open.back();
      open.pop_back();
      if (std::ranges::count(node.m_prev_nodes, &producer) > 0) return true;
      for (const OpNode* prev : node.m_prev_nodes) enter(prev);
    }
  }
  return false;
}

// The bottoms of the Concat by the producer that they read.
std::unordered_map<const OpNode*, std::vector<size_t>> BottomsByProducer(const OpNode& concat) {
  std::unordered_map<const OpNode*, std::vector<size_t>> bottoms;
  for (size_t bottom = 0; bottom < concat.m_prev_nodes.size(); ++bottom)
    bottoms[concat.m_prev_nodes[bottom]].push_back(bottom);
  return bottoms;
}

// Of the bottoms that read `producer` still, the one that reads its lowest top.
size_t FirstBottomFrom(const OpNode& producer, const OpNode& concat,
                       std::span<const size_t> bottoms) {
  std::vector<std::pair<size_t, size_t>> links;
  for (const size_t bottom : bottoms) {
    const Top source = SourceOf(concat, bottom);
    if (source.node == &producer) links.emplace_back(source.index, bottom);
  }
  return std::ranges::min(links).second;
}

// The bottoms of the Concat that read a top of a host layer of several tops which the Concat reads
// more than once. The device gets such a top as one input of its segment, placed once, so each
// place in the Concat's buffer needs a copy of its own.
std::vector<size_t> RepeatedHostTops(const OpNode& concat) {
  std::vector<Top> sources;
  for (size_t bottom = 0; bottom < concat.m_prev_nodes.size(); ++bottom)
    sources.push_back(SourceOf(concat, bottom));
  std::vector<size_t> repeated;
  for (size_t bottom = 0; bottom < sources.size(); ++bottom) {
    const OpNode& producer = *sources[bottom].node;
    if (producer.m_cpu_flag && producer.m_output_blobs.size() > 1 &&
        std::ranges::count(sources, sources[bottom]) > 1)
      repeated.push_back(bottom);
  }
  return repeated;
}

}  // namespace

void PreOptimize::AddPoolingToConcat() {
  const auto is_input = [](const OpNode* node) { return node->IsOneOf(OpType::kPreprocess); };
  size_t count = 0;
  std::unordered_map<const OpNode*, NodeList> bridges;
  for (OpNode* concat : Select(m_nodes, JoinsMaps)) {
    if (std::ranges::all_of(concat->m_prev_nodes, is_input)) continue;
    const auto bottoms = BottomsByProducer(*concat);
    for (const OpNode* producer : NodeList(concat->m_prev_nodes)) {
      if (!IsShared(*producer) || !FeedsAnotherInput(*producer, *concat)) continue;
      const size_t bottom = FirstBottomFrom(*producer, *concat, bottoms.at(producer));
      LOG_TRACE(IsTracing(DebugModule::kPreprocess),
                "Layer[%s]'s output[%s] -> layer[%s]'s input[%s] add pooling bridge.\n",
                producer->GetName().c_str(), SourceOf(*concat, bottom).GetName().c_str(),
                concat->GetName().c_str(), concat->m_input_names[bottom].c_str());
      bridges[concat].push_back(
          &InsertBridge(*concat, bottom, NumberedName(concat->GetName() + "_bridge", count++)));
    }
  }
  ListBeforeEach(bridges, m_nodes);
}

void PreOptimize::AddPoolingBetweenConcatSplit() {
  using enum OpType;
  size_t count = 0;
  std::unordered_map<const OpNode*, NodeList> bridges;
  for (OpNode* concat : Select(m_nodes, JoinsMaps)) {
    if (concat->m_concat.axis_index != kChannelAxis) continue;
    const std::vector<size_t> repeated = RepeatedHostTops(*concat);
    for (size_t bottom = 0; bottom < concat->m_prev_nodes.size(); ++bottom) {
      const OpNode& producer = *concat->m_prev_nodes[bottom];
      if ((producer.m_output_blobs.size() == 1 && IsShared(producer) &&
           !producer.IsOneOf(kInnerProduct, kSPPPooling, kProposal, kMatMul)) ||
          std::ranges::count(repeated, bottom) > 0) {
        bridges[concat].push_back(&InsertBridge(
            *concat, bottom, NumberedName(concat->GetName() + "_bridge_next", count++)));
      }
    }
  }
  ListBeforeEach(bridges, m_nodes);
}

OpNode& PreOptimize::InsertBridge(OpNode& concat, size_t bottom, std::string name) {
  OpNode& bridge = NewNode(std::move(name), OpType::kPoolingMax);
  bridge.m_kernel_h = bridge.m_kernel_w = bridge.m_dilated_kernel_h = bridge.m_dilated_kernel_w = 1;
  bridge.m_align_bytes = m_internal_stride;
  bridge.m_data_bit_mode = m_high_precision ? DataBitMode::k16Bit : DataBitMode::k8Bit;
  bridge.m_calc_type = m_high_precision ? CalcType::k16Bit : CalcType::k8Bit;
  bridge.m_bond_type = concat.m_bond_type;
  bridge.m_net_id = concat.m_net_id;

  const Top source = SourceOf(concat, bottom);
  const Blob map = BlobOf(ExtentOf(source.GetBlob()));
  AddTop(map, bridge);
  InsertOnEdge(concat, bottom, map, bridge);
  RebuildNextNodes(*source.node);
  return bridge;
}

}  // namespace tarlen
