// Numbers the nodes of a finished segment, and checks what the later passes take for granted.

#include <algorithm>
#include <vector>

#include "optimize/post/post_optimize.h"
#include "optimize/post/status_codes.h"
#include "optimize/post/trace.h"

namespace tarlen {
namespace {

constexpr int32_t kMaxInputs = 32;

// The ids are the positions in `nodes`. A producer that a rewrite took out of the list keeps the
// id of an earlier numbering, which may well be smaller than the reader's.
Status CheckProducerComesFirst(const NodeList& nodes, const OpNode& node, const OpNode& producer) {
  const auto id = static_cast<size_t>(producer.m_id);
  if (producer.m_id < 0 || id >= nodes.size() || nodes[id] != &producer)
    return LOG_FAILURE(kProducerBehindConsumer, "prev %s of curr node %s is not in its segment\n",
                       producer.GetName().c_str(), node.GetName().c_str());
  if (producer.m_id > node.m_id)
    return LOG_FAILURE(kProducerBehindConsumer,
                       "ID[%d] of prev %s is bigger than ID[%d] of curr node %s\n", producer.m_id,
                       producer.GetName().c_str(), node.m_id, node.GetName().c_str());
  return kOk;
}

// Sorted, so that a Concat of thousands of inputs is not a count of each of them over all the
// others.
bool HasRepeatedProducer(const OpNode& node) {
  std::vector<const OpNode*> producers(node.m_prev_nodes.begin(), node.m_prev_nodes.end());
  std::ranges::sort(producers);
  return std::ranges::adjacent_find(producers) != producers.end();
}

Status RefuseUnknownTop(const OpNode& node) {
  return LOG_FAILURE(kUnknownTop,
                     "Cannot find the curr node[%s] in the next node of previous node of next "
                     "node\n",
                     node.GetName().c_str());
}

// Where a producer feeds several bottoms of one node, its consumer lists cannot tell them apart,
// so the bottom's name says which top it reads.
Status SetPrevTopIdByName(const OpNode& node, size_t bottom, const OpNode& producer, Blob& input) {
  if (producer.m_output_blobs.empty() || bottom >= node.m_input_names.size())
    return RefuseUnknownTop(node);
  const auto top = std::ranges::find(producer.m_output_names, node.m_input_names[bottom]);
  if (top == producer.m_output_names.end()) return RefuseUnknownTop(node);
  input.m_output_index = static_cast<uint32_t>(top - producer.m_output_names.begin());
  return kOk;
}

Status SetPrevTopId(const NodeList& nodes, OpNode& node, size_t bottom, bool repeated_producer) {
  Blob& input = node.m_input_blobs[bottom];
  const OpNode& producer = *input.m_producer_nodes.front();
  RETURN_IF_FAILED(CheckProducerComesFirst(nodes, node, producer));
  if (repeated_producer) return SetPrevTopIdByName(node, bottom, producer, input);

  const auto top = std::ranges::find_if(producer.m_output_blobs, [&](const Blob& blob) {
    return std::ranges::count(blob.m_consumer_nodes, &node) > 0;
  });
  if (top == producer.m_output_blobs.end()) return RefuseBrokenLink(producer, node);
  input.m_output_index = static_cast<uint32_t>(top - producer.m_output_blobs.begin());
  return kOk;
}

}  // namespace

Status PostOptimize::RewriteId() {
  POST_TRACE_START();
  int32_t id = 0;
  int32_t input_count = 0;
  for (OpNode* node : m_nodes) {
    node->m_id = id++;
    node->m_net_id = static_cast<int32_t>(m_segment_index);
    if (node->IsOneOf(OpType::kPreprocess)) node->m_input_index = input_count++;
  }
  if (input_count > kMaxInputs)
    return LOG_FAILURE(kTooManyInputs, "Number of input node is more than %d\n", kMaxInputs);
  return kOk;
}

Status PostOptimize::RewriteShapePrevTopId() {
  POST_TRACE_START();
  for (OpNode* node : m_nodes) {
    const bool repeated_producer = HasRepeatedProducer(*node);
    for (size_t bottom = 0; bottom < node->m_input_blobs.size(); ++bottom)
      if (!node->m_input_blobs[bottom].m_producer_nodes.empty())
        RETURN_IF_FAILED(SetPrevTopId(m_nodes, *node, bottom, repeated_producer));
    if (node->m_aligned_output_data_size == 0)
      return LOG_FAILURE(kEmptyOutput, "Aligned output data size of %s is 0\n",
                         node->GetName().c_str());
  }
  return kOk;
}

}  // namespace tarlen
