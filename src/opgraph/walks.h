// Depth-first walks over the op graph. They keep their own stack, since a network can be deeper
// than the call stack.
#pragma once

#include <unordered_set>

#include "opgraph/op_node.h"

namespace tarlen {

using NodeSet = std::unordered_set<const OpNode*>;

// The nodes that `enter` accepts, in the order of a recursive walk from `starts` along `links`.
// `enter` is asked at every arrival, and the walk goes on only through a node that it accepts.
template <typename Enter>
NodeList Walk(const NodeList& starts, NodeList OpNode::*links, Enter enter) {
  NodeList entered;
  NodeList stack(starts.rbegin(), starts.rend());
  while (!stack.empty()) {
    OpNode* node = stack.back();
    stack.pop_back();
    if (!enter(node)) continue;
    entered.push_back(node);
    stack.insert(stack.end(), (node->*links).rbegin(), (node->*links).rend());
  }
  return entered;
}

template <typename Enter>
NodeList WalkDown(const NodeList& starts, Enter enter) {
  return Walk(starts, &OpNode::m_next_nodes, enter);
}

// The nodes and all that is computed from them, each once.
inline NodeList Downstream(const NodeList& starts) {
  NodeSet seen;
  return WalkDown(starts, [&](const OpNode* node) { return seen.insert(node).second; });
}

// The same nodes, for asking whether a node is among them.
inline NodeSet DownstreamSet(const NodeList& starts) {
  NodeSet seen;
  WalkDown(starts, [&](const OpNode* node) { return seen.insert(node).second; });
  return seen;
}

}  // namespace tarlen
