#include "netbuild/segments.h"

#include <algorithm>
#include <optional>
#include <set>
#include <unordered_set>

#include "netbuild/links.h"

namespace tarlen {
namespace {

// A first cut by list position: a new id at every CPU node and at every reader of one.
void SetNetIdByCpuLayer(const NodeList& nodes) {
  int32_t net_id = 0;
  for (OpNode* node : nodes) {
    net_id += node->m_cpu_flag ? 1 : std::ranges::count_if(node->m_prev_nodes, IsCpuNode);
    node->m_net_id = net_id;
  }
}

// The accelerator layers with the start's net id that are connected to it, directly or through a
// network input.
NodeList FindConnectedNodes(OpNode& start) {
  NodeList reached = {&start};
  std::unordered_set<const OpNode*> seen = {&start};
  for (size_t i = 0; i < reached.size(); ++i) {
    for (const NodeList* neighbours : {&reached[i]->m_next_nodes, &reached[i]->m_prev_nodes}) {
      for (OpNode* node : *neighbours) {
        const bool passable =
            IsInputNode(node) || (node->m_net_id == start.m_net_id && !node->m_cpu_flag);
        if (passable && seen.insert(node).second) reached.push_back(node);
      }
    }
  }
  std::erase_if(reached, IsInputNode);
  return reached;
}

void SetNetId(const NodeList& group, int32_t net_id) {
  for (OpNode* node : group) node->m_net_id = net_id;
}

// Divides the first cut into connected groups, and numbers them in the order of their first nodes.
std::vector<NodeList> SplitNonConnectionSeg(const NodeList& nodes) {
  std::vector<NodeList> groups;
  std::unordered_set<const OpNode*> placed;
  for (OpNode* node : nodes) {
    if (placed.contains(node)) continue;
    groups.push_back(node->m_cpu_flag ? NodeList{node} : FindConnectedNodes(*node));
    placed.insert(groups.back().begin(), groups.back().end());
  }
  int32_t net_id = 0;
  for (const NodeList& group : groups) SetNetId(group, net_id++);
  return groups;
}

enum class Side { kNext, kPrevious };

// Inputs belong to no segment, and a consumer that also waits for the host must start its own.
bool IsIgnoredNeighbour(const OpNode& node, Side side) {
  if (side == Side::kPrevious) return IsInputNode(&node);
  return node.m_prev_nodes.size() >= 2 && std::ranges::any_of(node.m_prev_nodes, IsCpuNode);
}

// Joins the group to the segment on that side, if there is just one and no CPU node.
bool AdoptNeighbourNetId(const NodeList& group, Side side) {
  std::optional<int32_t> net_id;
  for (const OpNode* node : group) {
    if (node->m_cpu_flag) return false;
    for (const OpNode* neighbour : side == Side::kNext ? node->m_next_nodes : node->m_prev_nodes) {
      if (neighbour->m_cpu_flag) return false;
      if (neighbour->m_net_id == node->m_net_id || IsIgnoredNeighbour(*neighbour, side)) continue;
      if (net_id && net_id != neighbour->m_net_id) return false;
      net_id = neighbour->m_net_id;
    }
  }
  if (net_id) SetNetId(group, *net_id);
  return net_id.has_value();
}

std::vector<int32_t> NetIds(const std::vector<NodeList>& groups) {
  std::vector<int32_t> net_ids;
  net_ids.reserve(groups.size());
  for (const NodeList& group : groups) net_ids.push_back(group.front()->m_net_id);
  return net_ids;
}

}  // namespace

void NumberSegments(const NodeList& nodes) {
  SetNetIdByCpuLayer(nodes);
  const std::vector<NodeList> groups = SplitNonConnectionSeg(nodes);

  // A group between two segments can change sides for ever, so stop at any repetition.
  std::set<std::vector<int32_t>> seen;
  while (seen.insert(NetIds(groups)).second) {
    for (const NodeList& group : groups)
      if (!AdoptNeighbourNetId(group, Side::kNext)) AdoptNeighbourNetId(group, Side::kPrevious);
  }
}

}  // namespace tarlen
