#include "memory/plan/output_sizes.h"

#include <algorithm>

#include "global/log.h"
#include "memory/plan/free_list.h"
#include "memory/plan/node_kinds.h"

namespace tarlen {
namespace {

constexpr uint64_t kWordBytes = 4;
constexpr uint64_t kRecurrentStreams = 16;
constexpr uint64_t kFcBatchItems = 256;
constexpr uint64_t kNormalizeAlign = 1024;
// The work buffer of a Normalize holds its sums of squares in groups of sixteen.
constexpr uint64_t kNormalizeSumGroup = 16;

// The 8-bit engine takes channels four at a time, and a matrix product reads rows four at a time.
constexpr uint64_t kEngineChannels8Bit = 4;
constexpr uint64_t kMatMulRowGroup = 4;

// Non-maximum suppression keeps a work byte for every sixteen bytes of the box words it reads.
constexpr uint64_t kNmsBytesPerWorkByte = 16;

// An inner product keeps 32 bytes of partial sums for every four outputs.
constexpr uint64_t kPartialSumOutputs = 4;
constexpr uint64_t kPartialSumBytes = 32;

// The gates' work buffer of a recurrent layer, counted in states.
constexpr uint64_t kLstmWorkStates = 42;
constexpr uint64_t kRnnWorkStates = 12;

uint64_t ElementBytes(const OpNode& node) { return BytesPerElement(node.m_data_bit_mode); }

uint64_t PartialSumBytes(uint64_t outputs) {
  return AlignUp(outputs, kPartialSumOutputs) / kPartialSumOutputs * kPartialSumBytes;
}

uint64_t RoiChannels(const OpNode& node, uint64_t channels) {
  return AlignUp(channels, node.m_calc_type == CalcType::k8Bit ? kEngineChannels8Bit : 1);
}

// Behind detection, a node that a Reshape flattens gathers the boxes of all classes.
Status GatherClasses(const OpNode& node, const char* what, const OpNode* class_source,
                     uint64_t& bytes) {
  if (!class_source || node.m_next_nodes.empty())
    return LOG_FAILURE(kOutOfTempBuffer, "%s is not behind decbbox/sort/nms/filter.\n", what);
  if (node.m_next_nodes.front()->GetOpType() == OpType::kReshape)
    bytes *= class_source->m_detection.class_num;
  return kOk;
}

MemoryRequest FromTail(uint64_t bytes, const char* message) {
  return {.bytes = bytes, .from_tail = true, .tail_bytes = bytes, .tail_message = message};
}

MemoryRequest AssignMemoryRecurrentBatchNext(const OpNode& node, uint64_t bytes,
                                             const SizeRules& rules) {
  const auto found = std::ranges::find_if(node.m_next_nodes,
                                          [](const OpNode* next) { return IsFcBatchLayer(*next); });
  if (found == node.m_next_nodes.end()) return {.bytes = bytes};
  const OpNode& consumer = **found;
  if (!consumer.IsRecurrentOp()) {
    return FromTail(bytes * rules.PicturesFor(consumer),
                    "Memory not enough for allocate when common layer before batch layer, caused "
                    "by bigger batch num or deeper network.\n");
  }
  if (consumer.IsBatchNode() || rules.all_in_batch) bytes *= kRecurrentStreams;
  if (consumer.m_prev_nodes.front() == &node) bytes *= rules.recurrent_tmax;
  return FromTail(bytes,
                  "Memory not enough for allocate when common layer before LSTM/RNN, caused by "
                  "bigger batch num or deeper network.\n");
}

uint64_t InnerProductBytes(const OpNode& node, const SizeRules& rules) {
  if (!node.m_prev_nodes.empty() && node.m_prev_nodes.front()->IsRecurrentOp())
    return node.m_output_height * rules.recurrent_tmax * PartialSumBytes(node.m_output_width);
  const uint64_t items = rules.batch_num;
  return std::min(items, kFcBatchItems) * PartialSumBytes(node.m_output_channel) +
         (items > kFcBatchItems ? AlignUp(items, kFcBatchItems) : items) *
             node.m_aligned_output_data_size;
}

// The work buffer, a word for each sum of squares, follows the output.
MemoryRequest AllocMemoryNormalize(const OpNode& node, const SizeRules& rules) {
  const bool gathers_batch = std::ranges::any_of(node.m_next_nodes, &OpNode::IsBatchNode);
  const uint64_t output = AlignUp(node.m_aligned_output_data_size, kNormalizeAlign) *
                          (gathers_batch ? rules.batch_num : rules.Pictures());
  const uint64_t sums = node.m_norm.across_spatial
                            ? node.m_input_channel
                            : uint64_t{1} * node.m_input_height * node.m_input_width;
  const uint64_t work = kWordBytes * std::max(AlignUp(sums, kNormalizeSumGroup), kNormalizeAlign);

  const uint64_t bytes = output + AlignUp(work, kNormalizeAlign);
  const bool from_tail = gathers_batch && rules.batch_num > 1 && !rules.all_in_batch;
  return {.bytes = bytes,
          .work_offset = output,
          .from_tail = from_tail,
          .tail_bytes = from_tail ? bytes : output,
          .tail_message =
              "Normalize memory not enough, caused by bigger batch_num or deeper network.\n"};
}

uint64_t PsRoiBytes(const OpNode& node, const SizeRules& rules) {
  return AlignUp(kWordBytes * RoiChannels(node, node.m_roi.output_dim), rules.stride) *
         node.m_roi.group_size * node.m_roi.group_size * rules.roi_count;
}

uint64_t RoiPoolingBytes(const OpNode& node, const SizeRules& rules) {
  const uint64_t position =
      RoiChannels(node, node.m_output_channel) * ElementBytes(*node.m_next_nodes.back());
  return AlignUp(position, rules.stride) * node.m_output_width * node.m_output_height *
         rules.roi_count;
}

uint64_t MatMulBytes(const OpNode& node, const SizeRules& rules) {
  return AlignUp(kWordBytes * node.m_output_width, rules.stride) * node.m_output_height;
}

}  // namespace

// A top that is read has the size in which its first consumer reads it. Once a consumer takes the
// whole batch, the later tops are sized for it too. A top that nothing reads is still written, in
// the slice's own layout: c x h rows of the width, so that a top of three axes, n x c x h, is c x h
// rows of one element, as every block reads such a map.
std::vector<uint64_t> SliceSizes(const OpNode& slice, const SizeRules& rules) {
  std::vector<uint64_t> sizes;
  uint64_t pictures = rules.Pictures();
  for (const Blob& top : slice.m_output_blobs) {
    const NodeList& consumers = top.m_consumer_nodes;
    if (std::ranges::any_of(consumers, &OpNode::IsBatchNode)) pictures = rules.batch_num;
    sizes.push_back(pictures * (consumers.empty() ? top.MapBytes(ElementBytes(slice), top.m_align)
                                                  : consumers[0]->m_aligned_input_data_size));
  }
  return sizes;
}

Status AllocMemoryDefault(const OpNode& node, const SizeRules& rules, uint64_t& bytes) {
  bytes = node.m_aligned_output_data_size;
  const bool is_permute = node.GetOpType() == OpType::kPermute;
  if (is_permute && node.IsPermute0312()) bytes *= rules.batch_num;
  if (!node.IsVarLengthOutput()) return kOk;
  if (is_permute && node.IsPermute0231()) {
    const OpNode* producer = node.m_prev_nodes.empty() ? nullptr : node.m_prev_nodes.front();
    return GatherClasses(node, "0231 permute", producer, bytes);
  }
  if (node.GetOpType() == OpType::kConcat && !IsNonInstConcat(node))
    return GatherClasses(node, "concat-H", &node, bytes);
  return kOk;
}

MemoryRequest ForConsumers(const OpNode& node, uint64_t bytes, const SizeRules& rules) {
  if (node.GetOpType() == OpType::kPermute && node.IsPermute0312()) return {.bytes = bytes};
  MemoryRequest request = AssignMemoryRecurrentBatchNext(node, bytes, rules);

  // A matrix product reads its input in groups of rows, past the last row of an incomplete group,
  // and so past the picture that it reads where the input holds one for each item of a batch.
  // Whichever reader comes first, the input keeps room for those rows behind its last picture, or
  // the product would read the bytes of whatever lies after it; and it keeps room for the batch,
  // or its last pictures would overwrite them.
  const auto is_product = [](const OpNode* consumer) {
    return consumer->GetOpType() == OpType::kMatMul;
  };
  if (const auto product = std::ranges::find_if(node.m_next_nodes, is_product);
      product != node.m_next_nodes.end()) {
    const uint64_t groups = AlignUp(node.m_output_width * ElementBytes(**product), rules.stride) *
                            AlignUp(node.m_output_height, kMatMulRowGroup) * node.m_output_channel;
    const uint64_t picture = node.m_aligned_output_data_size;
    if (groups > picture) request.bytes += groups - picture;
  }

  const auto counts_the_batch = [](const OpNode* consumer) {
    return IsFcBatchLayer(*consumer) || IsNonInstConcat(*consumer);
  };
  if (rules.all_in_batch && std::ranges::none_of(node.m_next_nodes, counts_the_batch))
    request.bytes *=
        rules.net_type == QarnNetType::kRecurrent ? rules.recurrent_tmax : rules.batch_num;
  return request;
}

std::optional<MemoryRequest> AllocMemoryProcessPartial(const OpNode& node, const SizeRules& rules) {
  switch (node.GetOpType()) {
    case OpType::kInnerProduct:
      return MemoryRequest{InnerProductBytes(node, rules)};
    case OpType::kNormalize:
      return AllocMemoryNormalize(node, rules);
    case OpType::kPSROI:
      return MemoryRequest{PsRoiBytes(node, rules)};
    case OpType::kROIPooling:
      return MemoryRequest{RoiPoolingBytes(node, rules)};
    case OpType::kMatMul:
      return MemoryRequest{MatMulBytes(node, rules)};
    case OpType::kDecBbox:
      return MemoryRequest{node.m_aligned_output_data_size};
    default:
      return std::nullopt;
  }
}

// Every top is followed by two states and the gates' work buffer; the first top holds every time
// step, and so does each top of the simulator.
std::vector<MemoryRequest> RecurrentRequests(const OpNode& node, const SizeRules& rules) {
  const RecurrentParams& layer = node.m_recurrent;
  const uint64_t state = AlignUp(kWordBytes * layer.hidden_h, rules.stride) * layer.hidden_c *
                         layer.hidden_w * (node.IsBatchNode() ? kRecurrentStreams : 1);
  const uint64_t work_states = node.GetOpType() == OpType::kLSTM ? kLstmWorkStates : kRnnWorkStates;

  std::vector<MemoryRequest> requests;
  for (const Blob& top : node.m_output_blobs) {
    uint64_t steps = top.MapBytes(ElementBytes(*node.m_next_nodes.front()), rules.stride);
    if (requests.empty() || rules.all_in_batch) steps *= rules.recurrent_tmax;
    const uint64_t work_offset = AlignTo256(steps + 2 * state);
    requests.push_back({work_offset + work_states * state, work_offset});
  }
  return requests;
}

uint64_t DetectionWorkBytes(const OpNode& node) {
  constexpr uint64_t kSortRunBoxes = 8192;
  constexpr uint64_t kSortBoxBytes = 32;
  const uint64_t boxes = node.m_input_width;
  if (node.GetOpType() == OpType::kNMS)
    return CountGroups(kWordBytes * boxes, kNmsBytesPerWorkByte);
  const uint64_t classes = node.m_detection.multi_class_sorting ? node.m_input_channel : 1;
  return AlignUp(boxes * classes, kSortRunBoxes) * kSortBoxBytes;
}

}  // namespace tarlen
