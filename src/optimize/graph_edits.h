// The edits that all rewrites are made of. A link is recorded on both nodes and on both blobs, and
// each edit keeps the four in step. None of them touches a node list, unless it is given one.
#pragma once

#include <cstddef>
#include <string>
#include <unordered_map>

#include "opgraph/op_node.h"

namespace tarlen {

// One output of a node.
struct Top {
  OpNode* node;
  size_t index = 0;

  Blob& GetBlob() const { return node->m_output_blobs[index]; }
  const std::string& GetName() const { return node->m_output_names[index]; }
  bool operator==(const Top&) const = default;
};

// The top that a bottom reads, and the first bottom that reads a top (there must be one).
Top SourceOf(const OpNode& consumer, size_t bottom = 0);
size_t BottomReading(Top source, const OpNode& consumer);

// Appends a top, named after the node unless a name is given. The first sets the output fields.
Top AddTop(Blob blob, OpNode& node);
Top AddTop(Blob blob, std::string name, OpNode& node);

// Appends a bottom that reads `source`, as its last consumer. The first sets the input fields.
// The bottom has the source's shape unless a blob is given.
void Connect(Top source, OpNode& consumer);
void Connect(Top source, Blob blob, OpNode& consumer);

// Makes one bottom, or all that read `from`, the last consumers of another top.
void MoveReader(OpNode& consumer, size_t bottom, Top to);
void MoveReaders(Top from, Top to);

// `successor`, which has just become the last consumer of `source`, takes the place of `reader`
// among its consumers. Later passes go by the first consumer, so the place matters.
void TakePlaceOfReader(Top source, const OpNode& reader, OpNode& successor);

// Put a node that has its top but no bottom yet on the edge into one bottom, in the place of that
// consumer, or between a top and all its readers. `input` becomes its input blob.
void InsertOnEdge(OpNode& consumer, size_t bottom, Blob input, OpNode& node);
void InsertBehind(Top source, Blob input, OpNode& node);

// Lists the node's consumers top by top.
void RebuildNextNodes(OpNode& node);

// Sets the flag of the node and of all its tops.
void SetReportFlag(ReportFlag flag, OpNode& node);

// Copies a merged activation to a node that computes all channels of `from`, or some of them.
void CopyActivation(const OpNode& from, OpNode& to);
void CopyActivation(const OpNode& from, int32_t first_channel, int32_t channels, OpNode& to);

// Put nodes into a list that holds `anchor`.
void ListBefore(const OpNode& anchor, const NodeList& added, NodeList& list);
void ListBehind(const OpNode& anchor, const NodeList& added, NodeList& list);

// Puts each anchor's nodes before it, all in one pass over the list.
void ListBeforeEach(const std::unordered_map<const OpNode*, NodeList>& added, NodeList& list);

// The nodes that meet a condition, as a list that stays put while the first one is edited.
template <typename Condition>
NodeList Select(const NodeList& nodes, Condition condition) {
  NodeList selected;
  for (OpNode* node : nodes)
    if (condition(*node)) selected.push_back(node);
  return selected;
}

inline NodeList Select(const NodeList& nodes, OpType op_type) {
  return Select(nodes, [op_type](const OpNode& node) { return node.IsOneOf(op_type); });
}

}  // namespace tarlen
