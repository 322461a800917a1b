/*
 * Rewires the op graph through one primitive, Link, which fills a bottom's slots and appends the
 * consumer to its source's lists. Appending edits first grow the slots, while moving edits first
 * drop the consumer's entries at the old source. Inserting a node combines the two, and the order
 * of the steps decides which readers end up where. The node lists are edited apart from this, by
 * the functions at the end.
 */
#include "optimize/graph_edits.h"

#include <algorithm>
#include <utility>

#include "optimize/extent.h"

namespace tarlen {
namespace {

// Removes one entry per call: a consumer that reads a top through two bottoms is listed twice, and
// the other entry must stay.
void EraseFirst(const OpNode& node, NodeList& list) {
  if (const auto found = std::ranges::find(list, &node); found != list.end()) list.erase(found);
}

// Records the link into a bottom that exists.
void Link(Top source, OpNode& consumer, size_t bottom) {
  consumer.m_input_names[bottom] = source.GetName();
  consumer.m_prev_nodes[bottom] = source.node;
  consumer.m_input_blobs[bottom].m_producer_nodes = {source.node};
  consumer.m_input_blobs[bottom].m_output_index = static_cast<uint32_t>(source.index);
  source.GetBlob().m_consumer_nodes.push_back(&consumer);
  source.node->m_next_nodes.push_back(&consumer);
}

// A list of one value serves all channels.
template <typename Value>
void KeepChannels(size_t first, size_t count, std::vector<Value>& values) {
  // With first 4 and count 4, a list of 12 is cut to 8 and then loses its first 4, which leaves
  // values 4 to 7. A list of one value is shorter than 8 and stays whole.
  if (values.size() < first + count) return;
  values.resize(first + count);
  values.erase(values.begin(), values.begin() + first);
}

}  // namespace

Top SourceOf(const OpNode& consumer, size_t bottom) {
  return {consumer.m_prev_nodes[bottom], consumer.m_input_blobs[bottom].m_output_index};
}

size_t BottomReading(Top source, const OpNode& consumer) {
  size_t bottom = 0;
  while (SourceOf(consumer, bottom) != source) ++bottom;
  return bottom;
}

Top AddTop(Blob blob, OpNode& node) { return AddTop(std::move(blob), node.GetName(), node); }

Top AddTop(Blob blob, std::string name, OpNode& node) {
  // Reads the shape here because the next line moves the blob away.
  if (node.m_output_blobs.empty()) SetOutputExtent(ExtentOf(blob), node);
  node.m_output_blobs.push_back(std::move(blob));
  node.m_output_names.push_back(std::move(name));
  node.m_output_data.emplace_back();
  return {&node, node.m_output_blobs.size() - 1};
}

void Connect(Top source, OpNode& consumer) {
  Connect(source, Blob(source.GetBlob().Shape()), consumer);
}

void Connect(Top source, Blob blob, OpNode& consumer) {
  if (consumer.m_input_blobs.empty()) SetInputExtent(ExtentOf(blob), consumer);
  consumer.m_input_blobs.push_back(std::move(blob));
  consumer.m_input_names.emplace_back();
  consumer.m_prev_nodes.emplace_back();
  Link(source, consumer, consumer.m_input_blobs.size() - 1);
}

void MoveReader(OpNode& consumer, size_t bottom, Top to) {
  // Must be read first, since Link overwrites the slots that name the old source.
  const Top from = SourceOf(consumer, bottom);
  EraseFirst(consumer, from.GetBlob().m_consumer_nodes);
  EraseFirst(consumer, from.node->m_next_nodes);
  Link(to, consumer, bottom);
}

void MoveReaders(Top from, Top to) {
  // Loops over a copy, as MoveReader erases from the original. A reader listed twice is handled
  // twice, and the second search finds its next bottom.
  for (OpNode* reader : NodeList(from.GetBlob().m_consumer_nodes))
    MoveReader(*reader, BottomReading(from, *reader), to);
}

void TakePlaceOfReader(Top source, const OpNode& reader, OpNode& successor) {
  for (NodeList* consumers : {&source.GetBlob().m_consumer_nodes, &source.node->m_next_nodes}) {
    // For consumers A, B and the new N, dropping the last entry and overwriting A turns A, B, N
    // into N, B. The reader must be listed, and is left without an entry until it is linked
    // elsewhere.
    consumers->pop_back();
    *std::ranges::find(*consumers, &reader) = &successor;
  }
}

void InsertOnEdge(OpNode& consumer, size_t bottom, Blob input, OpNode& node) {
  const Top source = SourceOf(consumer, bottom);
  Connect(source, std::move(input), node);
  TakePlaceOfReader(source, consumer, node);
  Link({&node}, consumer, bottom);
}

void InsertBehind(Top source, Blob input, OpNode& node) {
  // The readers move before the node connects; otherwise the node would itself be a reader of the
  // source and be made to read its own top.
  MoveReaders(source, {&node});
  Connect(source, std::move(input), node);
}

void RebuildNextNodes(OpNode& node) {
  node.m_next_nodes.clear();
  // A consumer that reads two tops, or one top twice, appears twice.
  for (const Blob& top : node.m_output_blobs)
    std::ranges::copy(top.m_consumer_nodes, std::back_inserter(node.m_next_nodes));
}

void SetReportFlag(ReportFlag flag, OpNode& node) {
  node.m_report_flag = flag;
  for (Blob& top : node.m_output_blobs) top.m_report_flag = flag;
}

void CopyActivation(const OpNode& from, OpNode& to) {
  to.m_af_type = from.m_af_type;
  to.m_relu = from.m_relu;
}

void CopyActivation(const OpNode& from, int32_t first_channel, int32_t channels, OpNode& to) {
  CopyActivation(from, to);
  KeepChannels(first_channel, channels, to.m_relu.prelu_slopes);
  KeepChannels(first_channel, channels, to.m_relu.prelu_c_values);
}

void ListBefore(const OpNode& anchor, const NodeList& added, NodeList& list) {
  list.insert(std::ranges::find(list, &anchor), added.begin(), added.end());
}

void ListBehind(const OpNode& anchor, const NodeList& added, NodeList& list) {
  // The anchor must be in the list, as there is no position behind end().
  list.insert(std::ranges::find(list, &anchor) + 1, added.begin(), added.end());
}

void ListBeforeEach(const std::unordered_map<const OpNode*, NodeList>& added, NodeList& list) {
  if (added.empty()) return;
  NodeList joined;
  for (OpNode* node : list) {
    // Nodes whose anchor isn't in the list are not added.
    if (const auto entry = added.find(node); entry != added.end())
      joined.insert(joined.end(), entry->second.begin(), entry->second.end());
    joined.push_back(node);
  }
  list = std::move(joined);
}

}  // namespace tarlen
