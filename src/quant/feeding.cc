/*
 * Judges by operator types and output ranks whether samples can pass through a network one by one.
 * ChooseFeeding scans the nodes and stops at the first that calls for a batch. For
 * Feeding::kPerSample, SetImgNum cuts a node's shapes to one sample, while CheckBatchSize bounds
 * the sample count of a batch.
 */
#include "quant/feeding.h"

#include <algorithm>

#include "global/log.h"

namespace tarlen {
namespace {

constexpr Status kTooManyImages{0x5000C};

bool IsVectorOrMap(const Blob& blob) { return blob.Rank() == 2 || blob.Rank() == 4; }

// The test for several inputs must come first, since both blobs are indexed after it.
bool CombinesBatches(const OpNode& node) {
  return node.IsOneOf(OpType::kScale, OpType::kBias) && node.HasMultipleInputs() &&
         (node.m_input_blobs[0].Num() > 1 || node.m_input_blobs[1].Num() > 1);
}

void WarnOfBatch(const OpNode& node) {
  const Blob& first = node.m_input_blobs[0];
  const Blob& second = node.m_input_blobs[1];
  LOG_WARNING(
      "Layer[%s] input shape0(%d, %d, %d, %d), input shape1(%d, %d, %d,%d), process it as "
      "recurnet.",
      node.GetName().c_str(), first.Num(), first.Channels(), first.Height(), first.Width(),
      second.Num(), second.Channels(), second.Height(), second.Width());
}

// `num` becomes 1 even without blobs. A shape of (8, 3, 224, 224) becomes (1, 3, 224, 224).
Status SetImgNum(std::vector<Blob>& blobs, int32_t& num) {
  num = 1;
  for (Blob& blob : blobs) {
    if (blob.Num() == 1) continue;
    std::vector<int32_t> shape = blob.Shape();
    shape.front() = 1;
    RETURN_IF_FAILED(blob.Reshape(shape));
  }
  return kOk;
}

// Input nodes count without their first dimension, outputs with it as currently shaped. The result
// is 0 if there is nothing to measure.
int32_t GetMaxImageSize(const NodeList& nodes, const NodeList& input_nodes) {
  int32_t size = 0;
  for (const OpNode* node : input_nodes)
    size = std::max(size, node->m_input_channel * node->m_input_height * node->m_input_width);
  for (const OpNode* node : nodes) {
    for (const Blob& blob : node->m_output_blobs) size = std::max(size, blob.Count());
  }
  return size;
}

}  // namespace

Feeding ChooseFeeding(const NodeList& nodes, const NodeList& input_nodes, uint32_t net_type) {
  // A batch pass through such a network would measure the first sample alone.
  const bool takes_one_sample =
      net_type != kNetTypeRecurrent &&
      std::ranges::all_of(input_nodes, [](const OpNode* node) { return node->m_input_num == 1; });

  Feeding feeding = Feeding::kPerSample;
  for (const OpNode* node : nodes) {
    if (node->IsRecurrentOp()) return Feeding::kBatch;
    if (CombinesBatches(*node)) {
      WarnOfBatch(*node);
      return Feeding::kBatch;
    }
    // In a shape of another rank, the first dimension need not count samples.
    if (std::ranges::all_of(node->m_output_blobs, IsVectorOrMap)) continue;
    if (!takes_one_sample) return Feeding::kBatch;
    // The scan goes on, because a later node may still require a batch.
    feeding = Feeding::kPerSampleAsDeclared;
  }
  return feeding;
}

Status SetImgNum(OpNode& node) {
  RETURN_IF_FAILED(SetImgNum(node.m_input_blobs, node.m_input_num));
  return SetImgNum(node.m_output_blobs, node.m_output_num);
}

Status CheckBatchSize(const NodeList& nodes, const NodeList& input_nodes, uint32_t sample_count) {
  const int32_t size = GetMaxImageSize(nodes, input_nodes);
  // Also keeps the division below from dividing by zero.
  if (size < 1) return LOG_FAILURE(kFailure, "Check [%s] failed. \n", "maxImageSize > 0");
  // Dividing the limit avoids a product that could overflow. For a size of 150528, 14266 samples
  // pass and 14267 are refused.
  if (int64_t{sample_count} > INT32_MAX / size)
    return LOG_FAILURE(kTooManyImages, "image num is GT max_count(INT_MAX/(c*h*w)) ERROR!\n");
  return kOk;
}

}  // namespace tarlen
