// Questions about the links between nodes, and the one way to take a node out from between others.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "opgraph/op_node.h"

namespace tarlen {

// Name a node's bottoms or tops, and make room for their blobs.
void SetBottoms(OpNode& node, std::vector<std::string> bottoms);
void SetTops(OpNode& node, std::vector<std::string> tops);

// Whether the node's first top is its first bottom.
bool IsInPlace(const OpNode& node);

// Whether one of the node's bottoms has that name.
bool Reads(const OpNode& node, const std::string& name);

inline bool IsInputNode(const OpNode* node) { return node->IsOneOf(OpType::kPreprocess); }
inline bool IsCpuNode(const OpNode* node) { return node->m_cpu_flag; }

// One bottom of a node and the top that feeds it.
struct Link {
  OpNode* producer;
  size_t top;
  OpNode* consumer;
  size_t bottom;
};

// The links into the wired nodes of the list, in list and bottom order. A bottom whose name several
// layers write has a link from each, the latest first.
std::vector<Link> CollectLinks(const NodeList& nodes);

// Makes the consumers of a node with one bottom read that bottom instead, as the last consumers of
// its producer. The caller takes the node out of the node list.
void BypassNode(OpNode& node);

}  // namespace tarlen
