// Deletes neighbouring Permutes, or Reshapes, that together leave the data as it was.

#include <algorithm>
#include <span>

#include "opgraph/data_movers.h"
#include "optimize/post/post_optimize.h"

namespace tarlen {
namespace {

using Chain = std::span<OpNode* const>;

// The accelerator's two orders rotate c, h and w by one place, in opposite directions.
bool PermutesCancel(Chain chain) {
  int rotation = 0;
  for (const OpNode* node : chain) rotation += node->IsPermute0231() - node->IsPermute0312();
  return rotation % 3 == 0;
}

// The bit modes are settled before the chains go, and the source stores its map once, in the mode
// of its first reader, for all its readers. The chain's reader takes the chain's place among them,
// so it must read the mode that the others read, and, where the source stores what it loads
// unconverted, the mode in which it loads.
bool ReaderSharesTheSourcesMode(const OpNode& first, const OpNode& reader) {
  const OpNode& source = *first.m_prev_nodes.front();
  const DataBitMode mode = reader.m_data_bit_mode;
  if (WritesAsItReads(source) && source.m_data_bit_mode != mode) return false;
  return std::ranges::all_of(source.m_next_nodes, [&](const OpNode* other) {
    return other == &first || other->m_data_bit_mode == mode;
  });
}

bool CanDeleteChain(Chain chain) {
  const auto has_one_consumer = [](const OpNode* node) { return node->m_next_nodes.size() == 1; };
  if (chain.size() < 2 || !std::ranges::all_of(chain, has_one_consumer)) return false;
  const OpNode& first = *chain.front();
  if (first.m_prev_nodes.empty()) return false;
  const OpNode& reader = *chain.back()->m_next_nodes.front();
  if (reader.m_bond_type != first.m_bond_type || reader.IsOneOf(OpType::kUpsample)) return false;
  if (reader.IsOneOf(OpType::kReportop) && first.m_prev_nodes.front()->IsOneOf(OpType::kPreprocess))
    return false;
  return InputExtent(first) == OutputExtent(*chain.back()) && PermutesCancel(chain) &&
         ReaderSharesTheSourcesMode(first, reader);
}

void BypassChain(Chain chain) {
  const Top source = SourceOf(*chain.front());
  OpNode& reader = *chain.back()->m_next_nodes.front();
  const size_t bottom = BottomReading({chain.back()}, reader);
  MoveReader(reader, bottom, source);
  TakePlaceOfReader(source, *chain.front(), reader);
  RebuildNextNodes(*source.node);
  source.node->m_aligned_output_data_size = reader.m_aligned_input_data_size;
  chain.front()->m_prev_nodes.clear();
  chain.front()->m_input_blobs.front().m_producer_nodes.clear();

  // The bottom keeps its name: that of a report node is the output's name in the model file.
  reader.m_input_names[bottom] = chain.back()->m_output_names.front();
  reader.m_input_names.push_back(source.GetName());
}

// The node that ends a chain starts none, and a chain at the end of the list stays.
void DeleteChains(OpType op_type, NodeList& nodes) {
  for (size_t start = 0; start < nodes.size(); ++start) {
    if (!nodes[start]->IsOneOf(op_type)) continue;
    const auto is_link = [&](size_t index) {
      const NodeList& consumers = nodes[index - 1]->m_next_nodes;
      return nodes[index]->IsOneOf(op_type) && !consumers.empty() &&
             consumers.front() == nodes[index];
    };
    size_t end = start + 1;
    while (end < nodes.size() && is_link(end)) ++end;

    const Chain chain = Chain(nodes).subspan(start, end - start);
    if (end < nodes.size() && CanDeleteChain(chain)) {
      BypassChain(chain);
      nodes.erase(nodes.begin() + start, nodes.begin() + end);
    } else {
      start = end;
    }
  }
}

}  // namespace

void PostOptimize::DeletePermuteReshape() {
  DeleteChains(OpType::kPermute, m_nodes);
  DeleteChains(OpType::kReshape, m_nodes);
}

}  // namespace tarlen
