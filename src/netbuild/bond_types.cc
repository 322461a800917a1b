// Chooses the layout in which each node reads its data. Four interleaved channels need a producer
// that can write them, and siblings that can all read them.

#include <algorithm>
#include <span>
#include <unordered_set>

#include "netbuild/data_shape.h"
#include "netbuild/net_builder.h"
#include "netbuild/status_codes.h"

namespace tarlen {
namespace {

using enum OpType;
using enum BondType;

constexpr int32_t kPackedChannels = 4;

bool CanPack(const OpNode* node) {
  return node->IsOneOf(kConvolution, kDeconvolution, kPoolingAve, kPoolingMax, kDepthwiseConv,
                       kConcat);
}

bool IsConcat(const OpNode* node) { return node->IsOneOf(kConcat); }

using NodeSet = std::unordered_set<const OpNode*>;

bool Is16Bit(const OpNode* node) { return node->m_calc_type == CalcType::k16Bit; }

bool IsUnpackedConcat(const OpNode* node) { return IsConcat(node) && node->m_bond_type != kBond4; }

// The producers of the nodes that pass the test.
NodeSet ProducersOf(const NodeList& nodes, bool (*test)(const OpNode*)) {
  NodeSet producers;
  for (const OpNode* node : nodes)
    if (test(node)) producers.insert(node->m_prev_nodes.begin(), node->m_prev_nodes.end());
  return producers;
}

// Given the producers of all 16-bit nodes, a hit means that some 16-bit node shares a producer
// with this one, found without walking each producer's consumers.
bool ReadsOneOf(const OpNode& node, const NodeSet& producers) {
  return std::ranges::any_of(node.m_prev_nodes,
                             [&](const OpNode* producer) { return producers.contains(producer); });
}

bool HasCalcType16Sibling(const OpNode& node, const NodeSet& feed_16_bit) {
  return Is16Bit(&node) || ReadsOneOf(node, feed_16_bit);
}

// Each part must start on a group of four channels; only the last of three or more may be ragged.
bool CanJoinPacked(const OpNode& concat) {
  // With parts of 8, 4 and 3 channels the last is left out and the rest pass; with two parts of 8
  // and 3 both are tested, and the 3 fails.
  std::span<OpNode* const> parts = concat.m_prev_nodes;
  if (parts.size() > 2) parts = parts.first(parts.size() - 1);
  const auto fills_groups = [](OpNode* part) {
    return part->m_output_channel % kPackedChannels == 0;
  };
  return concat.m_concat.axis_index == kChannelAxis && std::ranges::all_of(parts, fills_groups) &&
         std::ranges::all_of(concat.m_next_nodes, CanPack);
}

BondType ChooseBondTypeForConvNode(const OpNode& node, const NodeSet& feed_16_bit, bool verbose) {
  const bool is_concat = IsConcat(&node);
  if (is_concat && std::ranges::any_of(node.m_next_nodes, IsConcat)) return kBond1;
  const bool can_join_packed = is_concat && CanJoinPacked(node);

  for (const OpNode* producer : node.m_prev_nodes) {
    if (!CanPack(producer) || producer->IsReported() ||
        HasCalcType16Sibling(*producer, feed_16_bit))
      return kBond1;
    // The node takes over the layout already chosen for the concat, so the concat must come
    // earlier in the list. The loop ends here: the concat's other readers and the node's later
    // producers are not looked at.
    if (IsConcat(producer)) return producer->m_bond_type;

    for (const OpNode* reader : producer->m_next_nodes) {
      // The readers include the node itself, so a reported concat gets kBond1 through this test as
      // well.
      if (!CanPack(reader) || (IsConcat(reader) && reader->IsReported())) return kBond1;
      if (reader != &node || !is_concat) continue;
      if (std::ranges::count_if(producer->m_next_nodes, IsConcat) >= 2) {
        if (verbose) LOG_WARNING("too many concat:bond type set to 1!\n");
        return kBond1;
      }
      if (!can_join_packed) return kBond1;
    }
  }
  return kBond4;
}

// The order of the tests matters: a kDecBbox node gets kBond1 even for an input of rank 2, and an
// inner product behind a recurrent node gets kBond0 even for one of rank 4, which BondTypeByRank
// would make kBond1.
BondType ChooseBondType(const OpNode& node, const NodeSet& feed_16_bit, bool verbose) {
  const Blob& input = node.m_input_blobs.front();
  const bool has_producer = !node.m_prev_nodes.empty();
  if (node.IsOneOf(kDecBbox)) return kBond1;
  if (input.Rank() == 2) return kBond0;
  if (node.IsOneOf(kInnerProduct) && has_producer && node.m_prev_nodes.front()->IsRecurrentOp())
    return kBond0;
  if (!CanPack(&node)) return BondTypeByRank(input);
  return has_producer ? ChooseBondTypeForConvNode(node, feed_16_bit, verbose) : kBond1;
}

}  // namespace

// Precisions and report flags must be set before this. The first pass picks a layout for each
// node; the second takes kBond4 back from nodes that share a producer with an unpacked concat.
void NetBuilder::SetBondTypeFlags(const NodeList& nodes) const {
  const NodeSet feed_16_bit = ProducersOf(nodes, Is16Bit);
  for (OpNode* node : nodes) node->m_bond_type = ChooseBondType(*node, feed_16_bit, m_verbose);

  // The producer writes one layout for all its readers.
  NodeSet feed_unpacked_concat = ProducersOf(nodes, IsUnpackedConcat);
  for (OpNode* node : nodes) {
    if (node->m_bond_type != kBond4 || !ReadsOneOf(*node, feed_unpacked_concat)) continue;
    node->m_bond_type = kBond1;
    // A concat lowered here adds its own producers to the set, so nodes later in the list that
    // read one of them are lowered in the same pass.
    if (IsConcat(node))
      feed_unpacked_concat.insert(node->m_prev_nodes.begin(), node->m_prev_nodes.end());
  }
}

}  // namespace tarlen
