#include "support/layer_records.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "support/segment_walk.h"

namespace tarlen {
namespace {

bool IsLayerBegin(const InstructionBase& inst) {
  const auto* set = inst.As<FlagSetInst>();
  return set && set->value_flag && set->bit_list == Bits(FLAG_REG_LAYRE_BEGIN);
}

// The parts of a recurrent layer name their vector operation: a sigmoid, a tanh, and the
// element-wise operations of the LSTM and of the RNN, besides the fully connected steps.
bool IsRecurrentPartType(uint8_t type) {
  constexpr OpType kParts[] = {OpType::kSigmoidAF, OpType::kTanHAF, OpType::kLSTM, OpType::kRNN,
                               OpType::kInnerProduct};
  return std::ranges::any_of(kParts,
                             [&](OpType part) { return static_cast<uint8_t>(part) == type; });
}

// Whether the layer's data that the next layer reads is in rows that interleave four channels, as
// its last store through the output unit tells it: the store's two bits of bond hold a bond of 4
// as 0. Empty where the layer stores nothing so.
std::optional<bool> StoresBondFour(const OpBlockNode& block) {
  std::optional<bool> bond_four;
  for (const auto& inst : block.GetInstList()) {
    if (const auto* store = inst->As<DataStoreInst>()) bond_four = store->m_bond == 0;
  }
  return bond_four;
}

std::optional<bool> ExpectedBondFlag(const OpBlockNode& block) {
  const OpNode& node = block.GetOpNode();
  switch (node.GetOpType()) {
    case OpType::kConvolution:
    case OpType::kDeconvolution:
    case OpType::kPoolingAve:
    case OpType::kPoolingMax:
    case OpType::kDepthwiseConv:
    case OpType::kPassthrough:
      return StoresBondFour(block);
    case OpType::kNop:
    case OpType::kReduction:
      return node.m_bond_type == BondType::kBond4;
    default:
      return false;
  }
}

std::string CheckRecord(const ModelFile::LayerRecord& record, const OpBlockNode& block,
                        size_t expected_base, const SegmentProgram& program) {
  const OpNode& node = block.GetOpNode();
  const uint8_t op_type = static_cast<uint8_t>(node.GetOpType());
  if (record.inst_base_addr != expected_base || record.inst_base_addr >= program.stream.size() ||
      !IsLayerBegin(*program.stream[record.inst_base_addr]))
    return "its instruction base " + std::to_string(record.inst_base_addr) +
           " is not the layer-begin pulse at " + std::to_string(expected_base);
  if (record.layer_type != op_type &&
      !(node.IsRecurrentOp() && IsRecurrentPartType(record.layer_type)))
    return "its layer type is " + std::to_string(record.layer_type);
  if (record.data_width != 1 && record.data_width != 2 && record.data_width != 4)
    return "its data width is " + std::to_string(record.data_width);
  for (const uint8_t flag : {record.m2m_flag, record.report_flag, record.batch_flag,
                             record.bond_flag, record.is_recurrent_fc})
    if (flag > 1) return "a flag of it is " + std::to_string(flag);
  const ReportFlag report = node.m_report_flag;
  if ((report == ReportFlag::kToHost && !record.report_flag) ||
      (report == ReportFlag::kNone && record.report_flag))
    return "its report flag is " + std::to_string(record.report_flag) + " for a layer's " +
           std::to_string(static_cast<int32_t>(report));
  if (const std::optional<bool> bond = ExpectedBondFlag(block); bond && record.bond_flag != *bond)
    return "its bond flag is " + std::to_string(record.bond_flag);
  return "";
}

}  // namespace

std::string FindWrongLayerRecord(const ModelFile& model,
                                 std::span<const SegmentProgram* const> programs) {
  size_t next = 0;
  for (size_t segment = 0; segment < programs.size(); ++segment) {
    const SegmentProgram& program = *programs[segment];
    std::optional<uint16_t> last_id;
    size_t block_start = 0;
    for (const auto& block : program.blocks) {
      const size_t start = std::exchange(block_start, block_start + block->GetInstList().size());
      const size_t count = block->GetOpNode().m_debug_infos.size();
      if (IsControlBlock(*block) || count == 0) continue;
      // A layer in parts has a record for each, in the order of its layer-begin pulses.
      std::vector<size_t> begins;
      for (size_t at = 0; at < block->GetInstList().size(); ++at)
        if (IsLayerBegin(*block->GetInstList()[at])) begins.push_back(start + at);
      const bool in_parts = block->GetOpNode().IsRecurrentOp();
      std::optional<uint16_t> id;
      for (size_t part = 0; part < count; ++part, ++next) {
        const std::string where = "the layer record " + std::to_string(next) + " of " +
                                  block->GetName() + " in segment " + std::to_string(segment);
        if (next >= model.records.size()) return where + " is missing";
        if (in_parts && part >= begins.size()) return where + " has no part of its own";
        const ModelFile::LayerRecord& record = model.records[next];
        const std::string fault =
            CheckRecord(record, *block, in_parts ? begins[part] : start, program);
        if (!fault.empty()) return where + ": " + fault;
        if (id.value_or(record.layer_id) != record.layer_id ||
            (!id && last_id && record.layer_id <= *last_id))
          return where + ": its layer id " + std::to_string(record.layer_id) + " is out of order";
        id = record.layer_id;
      }
      last_id = id;
    }
  }
  if (next != model.records.size()) return "the model file has layer records of no layer";
  return "";
}

}  // namespace tarlen
