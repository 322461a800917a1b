// Restores the rule that a node stands before its consumers.

#include <algorithm>

#include "optimize/post/order/batch_order.h"
#include "optimize/post/status_codes.h"
#include "optimize/post/trace.h"
#include "optimize/post/walks.h"

namespace tarlen {
namespace {

void NumberByPosition(const NodeList& nodes) {
  int32_t id = 0;
  for (OpNode* node : nodes) node->m_id = id++;
}

// The nodes that stand behind one that depends on them, as met on the way up from each node.
NodeList CollectWrongSequenceNodes(const NodeList& nodes) {
  NodeList wrong_nodes;
  NodeSet seen;
  for (const OpNode* node : nodes) {
    const auto is_new = [&](const OpNode* ancestor) { return seen.insert(ancestor).second; };
    for (OpNode* ancestor : Walk(node->m_prev_nodes, &OpNode::m_prev_nodes, is_new))
      if (ancestor->m_id > node->m_id) wrong_nodes.push_back(ancestor);
  }
  return wrong_nodes;
}

// A consumer that is itself waiting to be placed counts with its old position.
Status InsertBeforeFirstConsumer(OpNode& node, NodeList& order) {
  if (node.m_next_nodes.empty())
    return LOG_FAILURE(
        kSequenceRearrangeError,
        "Error at node seq rearrange process. Node in wrong sequence, %s, has no next.\n",
        node.GetName().c_str());
  const int32_t position = std::ranges::min(node.m_next_nodes, {}, &OpNode::m_id)->m_id;
  POST_TRACE("insert node %s to sequence %d. (original sequence ID %d)\n", node.GetName().c_str(),
             position, node.m_id);
  order.insert(order.begin() + std::min<ptrdiff_t>(position, std::ssize(order)), &node);
  NumberByPosition(order);
  return kOk;
}

}  // namespace

Status RearrangeNodeSequences(NodeList& nodes) {
  POST_TRACE_START();
  NumberByPosition(nodes);
  const NodeList wrong_nodes = CollectWrongSequenceNodes(nodes);
  if (wrong_nodes.empty()) {
    POST_TRACE("Node processing sequence is OK!\n");
    return kOk;
  }

  NodeList order = nodes;
  for (OpNode* node : wrong_nodes) std::erase(order, node);
  NumberByPosition(order);
  POST_TRACE("%zu node(s) in wrong processing sequence.\n", wrong_nodes.size());
  for (OpNode* node : wrong_nodes) RETURN_IF_FAILED(InsertBeforeFirstConsumer(*node, order));

  if (order.size() != nodes.size())
    return LOG_FAILURE(kSequenceRearrangeError,
                       "Error at node seq rearrange process. Missing of node after rearrange.\n");
  nodes = std::move(order);
  return kOk;
}

}  // namespace tarlen
