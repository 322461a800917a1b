/*
 * Walks the list twice and gathers each broken rule as a line of text. The first pass checks a
 * node's bottoms against the nodes listed before it and notes which node reads which output blob;
 * the second compares the consumer and next links that the graph stores with those notes. It can
 * begin only once the bottoms of the whole list are noted.
 */
#include "support/graph_invariants.h"

#include <algorithm>
#include <map>
#include <set>
#include <unordered_set>

namespace tarlen {
namespace {

using NodeSet = std::multiset<const OpNode*>;

class GraphChecker {
 public:
  std::vector<std::string> Check(const NodeList& graph) {
    for (const OpNode* node : graph) {
      // The bottom of an input node only repeats its top.
      if (!node->IsOneOf(OpType::kPreprocess)) CheckBottoms(*node);
      // Inserted after its bottoms are checked, so that a node that feeds itself is reported too.
      Expect(m_earlier.insert(node).second, *node, "is listed twice");
    }
    for (const OpNode* node : graph) CheckTops(*node);
    return m_violations;
  }

 private:
  bool Expect(bool holds, const OpNode& node, const std::string& otherwise) {
    if (!holds) m_violations.push_back(node.GetName() + " " + otherwise);
    return holds;
  }

  void CheckBottoms(const OpNode& node) {
    const size_t count = node.m_input_names.size();
    if (!Expect(node.m_input_blobs.size() == count && node.m_prev_nodes.size() == count, node,
                "does not have one input blob and one producer for each bottom"))
      return;
    for (size_t bottom = 0; bottom < count; ++bottom) CheckBottom(node, bottom);
  }

  void CheckBottom(const OpNode& node, size_t bottom) {
    const OpNode& producer = *node.m_prev_nodes[bottom];
    const Blob& blob = node.m_input_blobs[bottom];
    const size_t top = blob.m_output_index;
    const std::string link =
        "reads " + node.m_input_names[bottom] + " from " + producer.GetName() + ", ";

    Expect(m_earlier.contains(&producer), node, link + "which does not come before it");
    Expect(!blob.m_producer_nodes.empty() && blob.m_producer_nodes.front() == &producer, node,
           link + "but its blob names another producer");
    // The indexing below needs both lists to reach `top`: with 2 blobs and 1 name, a top of 1
    // stops here.
    if (!Expect(top < std::min(producer.m_output_blobs.size(), producer.m_output_names.size()),
                node, link + "which has no output " + std::to_string(top)))
      return;

    const Blob& source = producer.m_output_blobs[top];
    Expect(producer.m_output_names[top] == node.m_input_names[bottom], node,
           link + "whose top is " + producer.m_output_names[top]);
    // A sort over all classes sees their rows as one.
    Expect(node.m_detection.multi_class_sorting ? blob.Count() == source.Count()
                                                : blob.Shape() == source.Shape(),
           node, link + "whose top has another shape");
    // Noted even after a wrong name or shape, so that the same link is not reported again from the
    // producer's side.
    m_readers[&source].insert(&node);
  }

  void CheckTops(const OpNode& node) {
    Expect(node.m_output_blobs.size() == node.m_output_names.size(), node,
           "does not have one output blob for each top");
    NodeSet all_readers;
    for (const Blob& blob : node.m_output_blobs) {
      // A blob without readers gets an empty set here, so it must name no consumers.
      const NodeSet& readers = m_readers[&blob];
      Expect(NodeSet(blob.m_consumer_nodes.begin(), blob.m_consumer_nodes.end()) == readers, node,
             "has an output blob whose consumers are not its readers");
      // Duplicates count: a node that reads two tops, or one top twice, must stand twice among the
      // next nodes.
      all_readers.insert(readers.begin(), readers.end());
    }
    Expect(NodeSet(node.m_next_nodes.begin(), node.m_next_nodes.end()) == all_readers, node,
           "has next nodes that are not its readers");
  }

  std::unordered_set<const OpNode*> m_earlier;
  std::map<const Blob*, NodeSet> m_readers;  // of each output blob, once per bottom
  std::vector<std::string> m_violations;
};

}  // namespace

std::vector<std::string> GraphViolations(const NodeList& nodes, const NodeList& inputs) {
  NodeList graph = inputs;
  // The inputs go first, since a producer must be listed before its consumers.
  graph.insert(graph.end(), nodes.begin(), nodes.end());
  return GraphChecker().Check(graph);
}

}  // namespace tarlen
