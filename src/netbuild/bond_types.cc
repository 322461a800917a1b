// Chooses the layout in which each node reads its data. Four interleaved channels need a producer
// that can write them, and siblings that can all read them.

#include <algorithm>
#include <span>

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

// Whether any node that shares a producer with this one, itself included, passes the test.
template <typename Test>
bool AnySibling(const OpNode& node, Test test) {
  return std::ranges::any_of(node.m_prev_nodes, [&](const OpNode* producer) {
    return std::ranges::any_of(producer->m_next_nodes, test);
  });
}

bool HasCalcType16Sibling(const OpNode& node) {
  const auto is_16_bit = [](const OpNode* other) { return other->m_calc_type == CalcType::k16Bit; };
  return is_16_bit(&node) || AnySibling(node, is_16_bit);
}

// Each part must start on a group of four channels; only the last of three or more may be ragged.
bool CanJoinPacked(const OpNode& concat) {
  std::span<OpNode* const> parts = concat.m_prev_nodes;
  if (parts.size() > 2) parts = parts.first(parts.size() - 1);
  const auto fills_groups = [](OpNode* part) {
    return part->m_output_channel % kPackedChannels == 0;
  };
  return concat.m_concat.axis_index == kChannelAxis && std::ranges::all_of(parts, fills_groups) &&
         std::ranges::all_of(concat.m_next_nodes, CanPack);
}

BondType ChooseBondTypeForConvNode(const OpNode& node, bool verbose) {
  const bool is_concat = IsConcat(&node);
  if (is_concat && std::ranges::any_of(node.m_next_nodes, IsConcat)) return kBond1;
  const bool can_join_packed = is_concat && CanJoinPacked(node);

  for (const OpNode* producer : node.m_prev_nodes) {
    if (!CanPack(producer) || producer->IsReported() || HasCalcType16Sibling(*producer))
      return kBond1;
    if (IsConcat(producer)) return producer->m_bond_type;

    for (const OpNode* reader : producer->m_next_nodes) {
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

BondType ChooseBondType(const OpNode& node, bool verbose) {
  const Blob& input = node.m_input_blobs.front();
  const bool has_producer = !node.m_prev_nodes.empty();
  if (node.IsOneOf(kDecBbox)) return kBond1;
  if (input.Rank() == 2) return kBond0;
  if (node.IsOneOf(kInnerProduct) && has_producer && node.m_prev_nodes.front()->IsRecurrentOp())
    return kBond0;
  if (!CanPack(&node)) return BondTypeByRank(input);
  return has_producer ? ChooseBondTypeForConvNode(node, verbose) : kBond1;
}

}  // namespace

void NetBuilder::SetBondTypeFlags(const NodeList& nodes) const {
  for (OpNode* node : nodes) node->m_bond_type = ChooseBondType(*node, m_verbose);

  // The producer writes one layout for all its readers.
  const auto is_unpacked_concat = [](const OpNode* node) {
    return IsConcat(node) && node->m_bond_type != kBond4;
  };
  for (OpNode* node : nodes)
    if (node->m_bond_type == kBond4 && AnySibling(*node, is_unpacked_concat))
      node->m_bond_type = kBond1;
}

}  // namespace tarlen
