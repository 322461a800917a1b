#include "layertable/quant_descriptors.h"

#include "global/log.h"
#include "instblocknode/framework/graph_queries.h"

namespace tarlen {
namespace {

// The input quantisation types of the simulator.
enum InQuantType : uint32_t {
  kInLinear8From32 = 0,
  kInLinear8 = 1,
  kInLinear16From32 = 2,
  kInLinear16 = 3,
  kInImage8 = 6,
  kInNone = kNoQuantType,
};

// The output quantisation types.
enum OutQuantType : uint32_t {
  kOutLinear8 = 0,
  kOutLinear16 = 2,
  kOutLrn8 = 4,
  kOutLrn16 = 5,
  kOutNone = kNoQuantType,
};

// Layers that read their input as it is stored, whatever their calculation type.
bool ReadsStoredData(const OpNode& node) {
  return node.IsOneOf(OpType::kLRN, OpType::kMVN, OpType::kEltwise, OpType::kUpsample,
                      OpType::kMaxPoolingMask);
}

uint32_t UnsupportedBitMode(const OpNode& node) {
  LOG_ERROR("data bit mode not supported.\n");
  LOG_ERROR("Op[%s] cal mode[%d] not supported.\n", node.GetName().c_str(),
            static_cast<int>(node.m_calc_type));
  return kInNone;
}

}  // namespace

uint32_t CalcInQuantType(const OpNode& node) {
  const DataBitMode mode = node.m_data_bit_mode;
  if (ReadsStoredData(node) || node.m_calc_type == CalcType::kNone) {
    if (mode == DataBitMode::k8Bit) return node.m_input_op ? kInImage8 : kInLinear8;
    return mode == DataBitMode::k16Bit ? kInLinear16 : kInNone;
  }
  if (node.m_calc_type == CalcType::k8Bit) {
    if (mode == DataBitMode::k32Bit) return kInLinear8From32;
    return mode == DataBitMode::k8Bit ? kInNone : UnsupportedBitMode(node);
  }
  if (mode == DataBitMode::k32Bit) return kInLinear16From32;
  return mode == DataBitMode::k16Bit ? kInNone : UnsupportedBitMode(node);
}

uint32_t CalcOutQuantType(const OpNode& node, Consumers consumers) {
  if (consumers.empty()) {
    LOG_ERROR("Layer[%s] do not has next layer\n", node.GetName().c_str());
    return kOutNone;
  }
  const DataBitMode mode = consumers.front()->m_data_bit_mode;
  const bool lrn = node.GetOpType() == OpType::kLRN;
  if (mode == DataBitMode::k8Bit) return lrn ? kOutLrn8 : kOutLinear8;
  if (mode == DataBitMode::k16Bit) return lrn ? kOutLrn16 : kOutLinear16;
  return kOutNone;
}

Status CalcOutFlag(Consumers consumers, uint32_t& flag) {
  if (consumers.empty())
    return LOG_FAILURE(kNoNextLayer, "we must report to user when there is no next layer.\n");
  flag = 0;
  for (const OpNode* consumer : consumers) {
    if (consumer->m_report_flag == ReportFlag::kNone) continue;
    flag = consumers.size() == 1 ? 1 : 2;
    break;
  }
  return kOk;
}

uint32_t CalcOutDelta(const OpNode& node, Consumers consumers) {
  if (consumers.empty()) {
    LOG_ERROR("Layer[%s] do not has next layer\n", node.GetName().c_str());
    return kNoOutputDelta;
  }
  const OpNode& consumer = *consumers.front();
  if (!consumer.IsOneOf(OpType::kEltwise, OpType::kMatMul))
    return static_cast<uint32_t>(consumer.m_data_delta);
  for (size_t i = 0; i < consumer.m_prev_nodes.size(); ++i) {
    if (consumer.m_prev_nodes[i]->m_id != node.m_id) continue;
    if (i < consumer.m_input_deltas.size())
      return static_cast<uint32_t>(consumer.m_input_deltas[i]);
    break;
  }
  LOG_ERROR("Mismatching Op ID!\n");
  return kNoOutputDelta;
}

uint32_t CalcOutDelta(const OpNode& node, Consumers consumers, size_t top) {
  if (consumers.empty() || !consumers.front()->IsOneOf(OpType::kEltwise, OpType::kMatMul))
    return CalcOutDelta(node, consumers);
  const std::optional<int32_t> delta = FindInputDelta(*consumers.front(), node, top);
  return delta ? static_cast<uint32_t>(*delta) : CalcOutDelta(node, consumers);
}

uint32_t GetMemUnitSize(DataBitMode mode) {
  if (mode != DataBitMode::k8Bit && mode != DataBitMode::k16Bit && mode != DataBitMode::k32Bit) {
    LOG_ERROR("Not support data bit mode[%d]\n", static_cast<int>(mode));
    return 1;
  }
  return BytesPerElement(mode);
}

uint32_t GetCalcUnitSize(CalcType type) {
  return type == CalcType::k8Bit ? 1 : type == CalcType::k16Bit ? 2 : 4;
}

}  // namespace tarlen
