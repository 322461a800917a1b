/*
 * Keeps the two ways in which nodes are connected, by blob names and by lists of neighbours, in
 * step. SetBottoms and SetTops size the blobs along with the names, which CollectLinks relies on
 * when it turns names and producers into pairs of top and bottom. BypassNode edits both the names
 * and the lists, but leaves the blobs alone.
 */
#include "netbuild/links.h"

#include <algorithm>
#include <optional>
#include <string_view>
#include <unordered_map>

namespace tarlen {
namespace {

// Finds tops by name. The Slice before a grouped convolution has a thousand of them.
class TopIndex {
 public:
  // Indexes a node's tops at the first question about it. The keys point into the node's own
  // names, so these must not change while the index is in use.
  std::optional<size_t> Find(const OpNode& node, const std::string& name) {
    auto& tops = m_tops[&node];
    if (tops.empty()) {
      // Stops at the shorter list, so that a top found here has both a name and a blob.
      const size_t count = std::min(node.m_output_names.size(), node.m_output_blobs.size());
      // Of two tops with the same name, the first one counts.
      for (size_t top = 0; top < count; ++top) tops.emplace(node.m_output_names[top], top);
    }
    const auto found = tops.find(name);
    return found == tops.end() ? std::nullopt : std::optional(found->second);
  }

 private:
  std::unordered_map<const OpNode*, std::unordered_map<std::string_view, size_t>> m_tops;
};

}  // namespace

void SetBottoms(OpNode& node, std::vector<std::string> bottoms) {
  // The size is read before the names are moved away.
  node.m_input_blobs.resize(bottoms.size());
  node.m_input_names = std::move(bottoms);
}

void SetTops(OpNode& node, std::vector<std::string> tops) {
  node.m_output_blobs.resize(tops.size());
  node.m_output_data.resize(tops.size());
  node.m_output_names = std::move(tops);
}

bool IsInPlace(const OpNode& node) {
  return node.m_input_names.front() == node.m_output_names.front();
}

bool Reads(const OpNode& node, const std::string& name) {
  return std::ranges::find(node.m_input_names, name) != node.m_input_names.end();
}

std::vector<Link> CollectLinks(const NodeList& nodes) {
  std::vector<Link> links;
  TopIndex tops;
  for (OpNode* consumer : nodes) {
    const NodeList& producers = consumer->m_prev_nodes;
    // With equal counts, producer i belongs to bottom i. Otherwise each bottom is looked up by
    // name in all producers.
    const bool one_per_bottom = producers.size() == consumer->m_input_names.size();
    for (size_t bottom = 0; bottom < consumer->m_input_names.size(); ++bottom) {
      const auto link_from = [&](OpNode* producer) {
        if (const auto top = tops.Find(*producer, consumer->m_input_names[bottom]))
          links.push_back({producer, *top, consumer, bottom});
      };
      if (one_per_bottom) {
        link_from(producers[bottom]);
        continue;
      }
      for (auto producer = producers.begin(); producer != producers.end(); ++producer)
        if (std::find(producers.begin(), producer, *producer) == producer) link_from(*producer);
    }
  }
  return links;
}

// Needs at least one producer and one bottom; the first of each takes the node's place. From a ->
// n -> b, c the readers of a become b and c. The node keeps its own lists, and the caller removes
// it from the graph.
void BypassNode(OpNode& node) {
  OpNode* producer = node.m_prev_nodes.front();
  for (OpNode* consumer : node.m_next_nodes) {
    std::ranges::replace(consumer->m_prev_nodes, &node, producer);
    for (const std::string& top : node.m_output_names)
      std::ranges::replace(consumer->m_input_names, top, node.m_input_names.front());
  }

  NodeList& readers = producer->m_next_nodes;
  readers.insert(readers.end(), node.m_next_nodes.begin(), node.m_next_nodes.end());
  for (OpNode* previous : node.m_prev_nodes) std::erase(previous->m_next_nodes, &node);
}

}  // namespace tarlen
