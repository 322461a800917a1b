#include "memory/plan/memory_manager.h"

#include <algorithm>
#include <cinttypes>
#include <numeric>
#include <optional>

#include "global/log.h"
#include "memory/plan/node_kinds.h"
#include "memory/plan/plan_replay.h"

namespace tarlen {
namespace {

// The simulator sizes the layers behind ROI pooling for this many ROIs, whatever is configured.
constexpr uint64_t kSimulatedRoiCount = 300;

Status OutOfMemory(const OpNode& node) {
  return LOG_FAILURE(kOutOfTempBuffer,
                     "Cannot find any available memory for %s, due to big batch number or large "
                     "network!\n",
                     node.GetName().c_str());
}

Status NoAddress(const OpNode& node) {
  return LOG_FAILURE(kFailure, "[%s] No output memory is assigned!\n", node.GetName().c_str());
}

std::unordered_set<const OpNode*> RoiNodesAndTheirSuccessors(const NodeList& nodes) {
  std::unordered_set<const OpNode*> found;
  for (const OpNode* node : nodes) {
    if (node->IsRoiPoolingOp()) found.insert(node);
    if (found.contains(node)) found.insert(node->m_next_nodes.begin(), node->m_next_nodes.end());
  }
  return found;
}

// Most nodes get their input addresses in the order in which the producers are placed. The
// generators of these kinds tell their inputs apart by position.
void HandOver(const OpNode& producer, OpNode& consumer, uint64_t address,
              std::optional<uint32_t> top = std::nullopt) {
  std::vector<uint64_t>& addrs = consumer.m_input_addrs;
  if (!consumer.IsRecurrentOp() && !consumer.IsRoiPoolingOp() &&
      consumer.GetOpType() != OpType::kMatMul) {
    addrs.push_back(address);
    return;
  }
  addrs.resize(consumer.m_prev_nodes.size());
  for (size_t i = 0; i < addrs.size(); ++i) {
    if (consumer.m_prev_nodes[i] != &producer) continue;
    if (!top || consumer.m_input_blobs[i].m_output_index == top) addrs[i] = address;
  }
}

void SetOutputAddr(OpNode& node, uint64_t address) {
  node.m_output_addrs.push_back(address);
  for (OpNode* consumer : node.m_next_nodes) HandOver(node, *consumer, address);
}

void SetTopAddr(OpNode& slice, uint32_t top, uint64_t address) {
  slice.m_output_addrs.push_back(address);
  for (OpNode* consumer : slice.m_output_blobs[top].m_consumer_nodes)
    HandOver(slice, *consumer, address, top);
}

// A channel slice has addresses only for the tops that are read.
size_t AddrIndexOfTop(const OpNode& node, uint32_t top) {
  if (!IsChannelSlice(node)) return top;
  return std::ranges::count_if(std::span(node.m_output_blobs).first(top),
                               [](const Blob& blob) { return !blob.m_consumer_nodes.empty(); });
}

Status OrderInputsByProducer(OpNode& node) {
  const bool is_elementwise =
      node.IsOneOf(OpType::kEltwise, OpType::kUpsample) ||
      (node.IsOneOf(OpType::kScale, OpType::kBias) && node.m_input_names.size() > 1);
  const bool is_copying_concat = node.GetOpType() == OpType::kConcat && !IsNonInstConcat(node);
  if (!is_elementwise && !is_copying_concat) return kOk;

  node.m_input_addrs.clear();
  for (size_t i = 0; i < node.m_prev_nodes.size(); ++i) {
    const OpNode& producer = *node.m_prev_nodes[i];
    const size_t index =
        is_elementwise ? AddrIndexOfTop(producer, node.m_input_blobs[i].m_output_index) : 0;
    if (index >= producer.m_output_addrs.size()) return NoAddress(producer);
    node.m_input_addrs.push_back(producer.m_output_addrs[index]);
  }
  return kOk;
}

Status AllocMemorySliceEvenShape(OpNode& slice) {
  std::vector<int32_t>& points = slice.m_slice.points;
  const int32_t tops = slice.m_output_blobs.size();
  if (points.empty()) {
    if (slice.m_input_channel % tops != 0) {
      return LOG_FAILURE(kUnevenSlice,
                         "Number of top blobs (%d) should evenly divide input slice axis (%d)!\n",
                         tops, slice.m_input_channel);
    }
    for (int32_t top = 1; top < tops; ++top) points.push_back(slice.m_input_channel / tops * top);
  }
  if (std::ssize(points) != tops - 1) {
    return LOG_FAILURE(kSlicePointCount,
                       "slice point vec size should be equal to outputShape num minus 1!\n");
  }
  return kOk;
}

Status CheckChannelConcat(const OpNode& concat) {
  for (const OpNode* consumer : concat.m_next_nodes) {
    if (consumer->GetOpType() == OpType::kInnerProduct || consumer->IsRecurrentOp()) {
      return LOG_FAILURE(
          kBatchLayerBehindChannelConcat,
          "innerproduct followed by concat along channel is not supported currently!\n");
    }
  }
  if (concat.m_bond_type == BondType::kBond0)
    return LOG_FAILURE(kVectorChannelConcat, "concat vector with c should be transfered with w!\n");
  return kOk;
}

std::string TopName(size_t top) { return " top: " + std::to_string(top); }

}  // namespace

MemoryManager::MemoryManager(const CompileConfig& config)
    : m_rules{.stride = config.internalStride,
              .batch_num = config.batchNum,
              .recurrent_tmax = config.recurrentTmax,
              .roi_count = config.maxRoiFrameCnt,
              .all_in_batch = config.isSimulation} {}

Status MemoryManager::StartMemoryManager(const NodeList& nodes, QarnNetType net_type) {
  LOG_TRACE(m_trace, "net2mem: allocate memory with all layers in batch\n");
  m_rules.net_type = net_type;
  if (net_type == QarnNetType::kRoi) m_rules.batch_num = m_rules.roi_count;

  LOG_TRACE(m_trace,
            "==================== begin temp buffer memory allocating ====================\n");
  RETURN_IF_FAILED(MemoryManagerCore(nodes));
  RETURN_IF_FAILED(MemoryManagerPostprocess(nodes));
  LOG_TRACE(m_trace,
            "==================== end temp buffer memory allocating ======================\n");
  return kOk;
}

Status MemoryManager::MemoryManagerCore(const NodeList& nodes) {
  if (nodes.empty()) return LOG_FAILURE(kEmptySegment, "input op node vector size zero!\n");
  m_free_list = FreeList();
  m_releaser.BeginSegment(m_rules.batch_num > 1 && !m_rules.all_in_batch);
  const auto per_roi_nodes = RoiNodesAndTheirSuccessors(nodes);
  for (OpNode* node : nodes) {
    if (m_rules.all_in_batch && !per_roi_nodes.empty())
      m_rules.batch_num = per_roi_nodes.contains(node) ? kSimulatedRoiCount : 1;
    RETURN_IF_FAILED(PlanNode(*node));
    // Such a layer runs once the batch loop before it has run all its pictures.
    if (node->TakesWholeBatch()) RETURN_IF_FAILED(m_releaser.EndBatchLoop(*node));
  }
  return kOk;
}

Status MemoryManager::MemoryManagerPostprocess(const NodeList& nodes) {
  if (m_temp_buf_size < m_request_size) m_temp_buf_size = m_request_size * m_rules.Pictures();
  if (m_temp_buf_size > UINT32_MAX) return OutOfMemory(*nodes.back());
  if (m_trace) CheckAndValidateMemory(nodes);
  return kOk;
}

Status MemoryManager::PlanNode(OpNode& node) {
  if (node.IsReported()) {
    node.m_output_addrs.push_back(0);
    return kOk;
  }
  if (node.m_next_nodes.empty()) {
    return LOG_FAILURE(kResultUnread, "node %s without report flag should has next nodes!\n",
                       node.GetName().c_str());
  }

  if (IsChannelSlice(node)) return AllocMemoryChannelSlice(node);
  if (node.GetOpType() == OpType::kSlice) return AssignMemorySlice(node);
  if (node.IsRecurrentOp()) return AllocMemoryRecurrent(node);
  if (node.IsOneOf(OpType::kSplit, OpType::kFilterBox)) return AllocMemoryInPlace(node);
  if (node.IsOneOf(OpType::kSort, OpType::kNMS)) return AllocMemoryDetection(node);

  const std::optional<MemoryRequest> request = AllocMemoryProcessPartial(node, m_rules);
  if (node.IsRoiPoolingOp()) m_rules.batch_num = m_rules.roi_count;
  return request ? Place(node, *request) : PlanOrdinary(node);
}

Status MemoryManager::PlanOrdinary(OpNode& node) {
  RETURN_IF_FAILED(OrderInputsByProducer(node));
  RETURN_IF_FAILED(AllocMemoryDefault(node, m_rules, m_request_size));
  if (IsNonInstConcat(node)) return AllocMemoryChannelConcat(node);
  for (OpNode* consumer : node.m_next_nodes) {
    if (IsNonInstConcat(*consumer)) return AssignMemoryConcat(node, *consumer);
  }
  return Place(node, ForConsumers(node, m_request_size, m_rules));
}

Status MemoryManager::Place(OpNode& node, const MemoryRequest& request) {
  m_request_size = request.bytes;
  m_work_offset = request.work_offset.value_or(m_work_offset);
  uint64_t address = 0;
  RETURN_IF_FAILED(Allocate(node, request, address));
  node.m_output_mem_size = AlignTo256(request.bytes);
  node.m_extra_buffer_addr = address + m_work_offset;
  SetOutputAddr(node, address);
  LOG_TRACE(m_trace, "net2mem: alloc for %s addr: [0x%" PRIx64 ", 0x%" PRIx64 "), length: 0x%x\n",
            node.GetName().c_str(), address, address + node.m_output_mem_size,
            node.m_output_mem_size);
  return m_releaser.TryMemoryRelease(node);
}

Status MemoryManager::Allocate(const OpNode& node, const MemoryRequest& request,
                               uint64_t& address) {
  if (!m_free_list.TailHolds(request.tail_bytes))
    return LOG_FAILURE(kOutOfTempBuffer, "%s", request.tail_message);
  const std::optional<uint64_t> start = request.from_tail ? m_free_list.TakeFromTail(request.bytes)
                                                          : m_free_list.TakeFirstFit(request.bytes);
  if (!start) return OutOfMemory(node);
  address = *start;
  m_temp_buf_size = std::max(m_temp_buf_size, m_free_list.Tail().start);
  return kOk;
}

void MemoryManager::TraceAlloc(const OpNode& node, const std::string& what, uint64_t address,
                               uint64_t length) const {
  LOG_TRACE(m_trace,
            "net2mem: alloc for %s%s addr: [0x%" PRIx64 ", 0x%" PRIx64 ") length: 0x%" PRIx64 "\n",
            node.GetName().c_str(), what.c_str(), address, address + length, length);
}

Status MemoryManager::AllocMemoryChannelSlice(OpNode& slice) {
  RETURN_IF_FAILED(AllocMemorySliceEvenShape(slice));
  if (slice.m_input_addrs.empty()) return NoAddress(slice);
  const std::vector<uint64_t> sizes = SliceSizes(slice, m_rules);
  uint64_t address = slice.m_input_addrs.front();
  m_request_size = 0;
  for (size_t top = 0; top < sizes.size(); address += sizes[top++]) {
    if (slice.m_output_blobs[top].m_consumer_nodes.empty()) continue;
    SetTopAddr(slice, top, address);
    TraceAlloc(slice, TopName(top), address, sizes[top]);
    m_request_size += sizes[top];
  }
  slice.m_output_mem_size = AlignTo256(m_request_size);
  return kOk;
}

Status MemoryManager::AssignMemorySlice(OpNode& slice) {
  const std::vector<uint64_t> sizes = SliceSizes(slice, m_rules);
  m_request_size = std::reduce(sizes.begin(), sizes.end());
  uint64_t address = 0;
  RETURN_IF_FAILED(Allocate(slice, {m_request_size}, address));
  for (size_t top = 0; top < sizes.size(); address += sizes[top++]) {
    SetTopAddr(slice, top, address);
    LOG_TRACE(m_trace, "net2mem: alloc for %s top: %zu addr: 0x%" PRIx64 " length: 0x%" PRIx64 "\n",
              slice.GetName().c_str(), top, address, sizes[top]);
  }
  slice.m_output_mem_size = m_request_size;
  return m_releaser.TryMemoryRelease(slice);
}

// The tops lie back to back, as the node is given back in one piece.
Status MemoryManager::AllocMemoryRecurrent(OpNode& node) {
  if (node.m_output_blobs.size() != node.m_next_nodes.size()) {
    return LOG_FAILURE(kRecurrentTopUnread,
                       "the number of next nodes should be the same as top size!\n");
  }
  const std::vector<MemoryRequest> tops = RecurrentRequests(node, m_rules);
  uint64_t total = 0, address = 0;
  for (const MemoryRequest& top : tops) total += AlignTo256(top.bytes);
  RETURN_IF_FAILED(Allocate(node, {total}, address));
  node.m_output_mem_size = total;
  node.m_extra_buffer_addr = address + *tops.front().work_offset;

  for (size_t top = 0; top < tops.size(); ++top) {
    m_request_size = tops[top].bytes;
    m_work_offset = tops[top].work_offset.value_or(m_work_offset);
    node.m_output_addrs.push_back(address);
    HandOver(node, *node.m_next_nodes[top], address);
    TraceAlloc(node, TopName(top), address, AlignTo256(m_request_size));
    address += AlignTo256(m_request_size);
  }
  return m_releaser.TryMemoryRelease(node);
}

Status MemoryManager::AllocMemoryInPlace(OpNode& node) {
  if (node.m_input_addrs.empty()) return NoAddress(node);
  const uint64_t address = node.m_input_addrs.front();
  node.m_output_mem_size = node.m_prev_nodes.front()->m_output_mem_size;
  SetOutputAddr(node, address);
  if (node.GetOpType() == OpType::kSplit)
    node.m_output_addrs.resize(node.m_output_blobs.size(), address);
  if (node.GetOpType() != OpType::kFilterBox) TraceAlloc(node, "", address, node.m_output_mem_size);
  return kOk;
}

Status MemoryManager::AllocMemoryDetection(OpNode& node) {
  RETURN_IF_FAILED(AllocMemoryInPlace(node));
  const uint64_t work_bytes = DetectionWorkBytes(node);
  uint64_t address = 0;
  RETURN_IF_FAILED(Allocate(node, {work_bytes}, address));
  node.m_extra_buffer_addr = address;
  TraceAlloc(node, " extra buffer", address, work_bytes);
  return m_releaser.TryMemoryRelease(node, work_bytes);
}

// The first member to be placed allocates the buffer for all of them.
Status MemoryManager::AssignMemoryConcat(OpNode& member, OpNode& concat) {
  m_request_size = 0;
  if (m_laid_out_concats.insert(&concat).second)
    RETURN_IF_FAILED(LayOutConcatBuffer(member, concat));
  for (OpNode* consumer : member.m_next_nodes) {
    if (consumer != &concat) HandOver(member, *consumer, member.m_output_addrs.front());
  }
  return m_releaser.TryMemoryRelease(member);
}

Status MemoryManager::LayOutConcatBuffer(OpNode& first_member, OpNode& concat) {
  RETURN_IF_FAILED(CheckChannelConcat(concat));
  const auto length_of = [&](const OpNode* member) {
    return member->m_aligned_output_data_size * m_rules.Pictures();
  };
  uint64_t total = 0, address = 0;
  for (const OpNode* member : concat.m_prev_nodes) total += length_of(member);
  const MemoryRequest request = ForConsumers(first_member, total, m_rules);
  m_request_size = request.bytes;
  RETURN_IF_FAILED(Allocate(first_member, request, address));

  const uint64_t end = address + AlignTo256(request.bytes);
  for (OpNode* const& member : concat.m_prev_nodes) {
    const bool is_last = &member == &concat.m_prev_nodes.back();
    member->m_output_addrs.push_back(address);
    member->m_output_mem_size = is_last ? end - address : length_of(member);
    concat.m_input_addrs.push_back(address);
    TraceAlloc(*member, "", address, length_of(member));
    address += length_of(member);
  }
  return kOk;
}

Status MemoryManager::AllocMemoryChannelConcat(OpNode& concat) {
  const OpNode& first_member = *concat.m_prev_nodes.front();
  if (first_member.m_output_addrs.empty()) return NoAddress(first_member);
  concat.m_output_mem_size = AlignTo256(concat.m_aligned_output_data_size) * m_rules.Pictures();
  SetOutputAddr(concat, first_member.m_output_addrs.back());
  TraceAlloc(concat, "", concat.m_output_addrs.back(), concat.m_output_mem_size);
  return kOk;
}

}  // namespace tarlen
