/*
 * Answers questions about a node's neighbours by following the graph's links, and changes nothing.
 * Questions about readers go forward through the consumers, the others back through the producers.
 * The delta searches treat m_prev_nodes, m_input_blobs and m_input_deltas as parallel lists with
 * one index for each input, and give nullopt when no input matches.
 */
#include "instblocknode/framework/graph_queries.h"

#include <algorithm>

#include "global/public_functions/ceil.h"

namespace tarlen {
namespace {

bool AllReadBlobs(const OpNode& node, auto matches) {
  for (const OpNode* consumer : node.m_next_nodes) {
    for (const Blob& blob : consumer->m_input_blobs) {
      // A consumer may read other nodes' blobs too, so only those whose first producer is `node`,
      // compared by address, are tested.
      const bool from_node = !blob.m_producer_nodes.empty() && blob.m_producer_nodes[0] == &node;
      if (from_node && !matches(blob)) return false;
    }
  }
  return true;
}

}  // namespace

bool IsNextNodeBatch(const Blob& output) {
  // One batch consumer is enough, even if others read the same blob picture by picture.
  return std::ranges::any_of(output.m_consumer_nodes, &OpNode::IsBatchNode);
}

bool IsPrevNodeBatch(const Blob& input) {
  if (input.m_producer_nodes.empty()) return false;
  const OpNode& producer = *input.m_producer_nodes.front();
  // A recurrent producer is judged by the m_is_t of the output alone. An output of any other
  // non-batch producer counts as soon as one of its consumers is a batch node, so all readers of
  // one output get the same answer.
  if (producer.IsBatchNode() && !producer.IsRecurrentOp()) return true;
  if (input.m_output_index >= producer.m_output_blobs.size()) return false;
  const Blob& output = producer.m_output_blobs[input.m_output_index];
  return producer.IsRecurrentOp() ? output.m_is_t : IsNextNodeBatch(output);
}

bool CheckNextBlobShape(const OpNode& node, const std::vector<int32_t>& shape) {
  return AllReadBlobs(node, [&](const Blob& blob) { return blob.Shape() == shape; });
}

bool CheckNextBondType(const OpNode& node, BondType bond_type) {
  return AllReadBlobs(node, [&](const Blob& blob) { return blob.m_bond_type == bond_type; });
}

std::optional<int32_t> FindInputDelta(const OpNode& consumer, const OpNode& producer) {
  // The shorter length bounds the search, so an input without a delta is never looked up.
  const size_t inputs = std::min(consumer.m_prev_nodes.size(), consumer.m_input_deltas.size());
  for (size_t i = 0; i < inputs; ++i)
    if (consumer.m_prev_nodes[i]->m_id == producer.m_id) return consumer.m_input_deltas[i];
  return std::nullopt;
}

std::optional<int32_t> FindInputDelta(const OpNode& consumer, const OpNode& producer, size_t top) {
  const size_t inputs = std::min({consumer.m_prev_nodes.size(), consumer.m_input_blobs.size(),
                                  consumer.m_input_deltas.size()});
  for (size_t i = 0; i < inputs; ++i)
    if (consumer.m_prev_nodes[i]->m_id == producer.m_id &&
        consumer.m_input_blobs[i].m_output_index == top)
      return consumer.m_input_deltas[i];
  return std::nullopt;
}

std::optional<int32_t> FindLastInputDelta(const OpNode& consumer, const OpNode& producer) {
  const size_t inputs = std::min(consumer.m_prev_nodes.size(), consumer.m_input_deltas.size());
  // The test comes before the decrement, so the unsigned index runs from `inputs - 1` down to 0,
  // and an empty list is skipped.
  for (size_t i = inputs; i-- > 0;)
    if (consumer.m_prev_nodes[i]->m_id == producer.m_id) return consumer.m_input_deltas[i];
  return std::nullopt;
}

bool FollowsItsOnlyProducer(const OpNode& node) {
  if (node.m_prev_nodes.size() != 1) return false;
  const OpNode& producer = *node.m_prev_nodes.front();
  // Ids count in run order: 7 followed by 8 qualifies, while 7 and 9 have another node between
  // them.
  return producer.m_next_nodes.size() <= 1 && producer.m_id + 1 == node.m_id;
}

bool IsWindowLayer(const OpNode& node) {
  using enum OpType;
  return node.IsOneOf(kConvolution, kDeconvolution, kPoolingAve, kPoolingMax, kDepthwiseConv,
                      kPassthrough);
}

uint32_t PictureEntryBytes(const OpNode& input) {
  constexpr uint32_t kAddrBytes = 8;
  constexpr uint32_t kLastTwoPlaneType = 5;
  const uint32_t image_type = input.m_preprocess.image_type;
  // Three channels of the default type round up to four addresses, 32 bytes. A single channel
  // falls through to one address, 8 bytes; the types above the default up to 5 have two, 16 bytes.
  if (image_type == kImageTypeDefault && input.m_input_channel != 1)
    return CeilAlign(input.m_input_channel, 2) * kAddrBytes;
  return image_type > kImageTypeDefault && image_type <= kLastTwoPlaneType ? 2 * kAddrBytes
                                                                           : kAddrBytes;
}

}  // namespace tarlen
