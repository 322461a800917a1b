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

// The layers that size their result, and lay it out, for their first consumer: its data bit
// mode gives the record's data width (4 bytes, their sums, without a consumer), and a consumer
// that reads rows of four channels gives the bond flag.
bool TakesConsumersFormat(OpType type) {
  switch (type) {
    case OpType::kConvolution:
    case OpType::kDeconvolution:
    case OpType::kPoolingAve:
    case OpType::kPoolingMax:
    case OpType::kPassthrough:
    case OpType::kPSROI:
      return true;
    default:
      return false;
  }
}

uint32_t ConsumersBytes(const OpNode& node) {
  if (node.m_next_nodes.empty()) return 4;
  switch (node.m_next_nodes.front()->m_data_bit_mode) {
    case DataBitMode::k8Bit:
      return 1;
    case DataBitMode::k16Bit:
      return 2;
    default:
      return 4;
  }
}

// Rows of four channels where the consumer reads them so; a consumer fed memory to memory takes
// them in rows of four 8-bit channels, or of one 16-bit one.
bool ConsumerReadsBondFour(const OpNode& node) {
  if (node.m_next_nodes.empty()) return false;
  const OpNode& consumer = *node.m_next_nodes.front();
  if (consumer.m_m2m_flag && node.GetOpType() != OpType::kPassthrough)
    return node.m_calc_type != CalcType::k16Bit;
  return consumer.m_bond_type == BondType::kBond4;
}

// A record names where the layer leaves its result: one of its outputs, or nothing for a report,
// whose result goes to the host. A recurrent layer's fully connected step names the register that
// holds the address.
bool NamesAnOutput(const OpNode& node, const ModelFile::LayerRecord& record) {
  const uint32_t address = record.new_data_addr;
  if (record.is_recurrent_fc) return address < kGprCount;
  if (node.GetOpType() == OpType::kReportop || node.m_output_addrs.empty()) return address == 0;
  return std::ranges::any_of(node.m_output_addrs, [&](uint64_t output) {
    return static_cast<uint32_t>(output) == address;
  });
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
  if (TakesConsumersFormat(node.GetOpType()) && record.data_width != ConsumersBytes(node))
    return "its data width is " + std::to_string(record.data_width) + " for a consumer's " +
           std::to_string(ConsumersBytes(node));
  if (record.is_recurrent_fc &&
      !(node.IsRecurrentOp() && record.layer_type == static_cast<uint8_t>(OpType::kInnerProduct)))
    return "it is a recurrent layer's fully connected step of no such layer";
  if (!NamesAnOutput(node, record))
    return "its data address " + std::to_string(record.new_data_addr) + " is none of the layer's";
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
  if (TakesConsumersFormat(node.GetOpType()) && node.GetOpType() != OpType::kPSROI &&
      record.bond_flag != ConsumerReadsBondFour(node))
    return "its bond flag is " + std::to_string(record.bond_flag) + " where its first consumer " +
           (ConsumerReadsBondFour(node) ? "reads" : "does not read") + " rows of four channels";
  return "";
}

}  // namespace

std::string FindWrongLayerRecord(const ModelFile& model,
                                 std::span<const SegmentProgram* const> programs) {
  size_t next = 0;
  for (size_t segment = 0; segment < programs.size(); ++segment) {
    const SegmentProgram& program = *programs[segment];
    // The layers are numbered from 0 in each segment, the control blocks left out and the layers
    // that run in place of their neighbours (a split, a concat or a slice along the channels)
    // counted although they have no code.
    uint16_t layer = 0;
    size_t block_start = 0;
    for (const auto& block : program.blocks) {
      const size_t start = std::exchange(block_start, block_start + block->GetInstList().size());
      const size_t count = block->GetOpNode().m_debug_infos.size();
      if (IsControlBlock(*block)) continue;
      const uint16_t layer_id = layer++;
      // A layer in parts has a record for each, in the order of its layer-begin pulses.
      std::vector<size_t> begins;
      for (size_t at = 0; at < block->GetInstList().size(); ++at)
        if (IsLayerBegin(*block->GetInstList()[at])) begins.push_back(start + at);
      // A layer that begins on the machine leaves a record of itself.
      if (count == 0 && !begins.empty())
        return block->GetName() + " in segment " + std::to_string(segment) +
               " begins without a layer record";
      if (count == 0) continue;
      const bool in_parts = block->GetOpNode().IsRecurrentOp();
      for (size_t part = 0; part < count; ++part, ++next) {
        const std::string where = "the layer record " + std::to_string(next) + " of " +
                                  block->GetName() + " in segment " + std::to_string(segment);
        if (next >= model.records.size()) return where + " is missing";
        if (in_parts && part >= begins.size()) return where + " has no part of its own";
        const ModelFile::LayerRecord& record = model.records[next];
        const std::string fault =
            CheckRecord(record, *block, in_parts ? begins[part] : start, program);
        if (!fault.empty()) return where + ": " + fault;
        if (record.layer_id != layer_id)
          return where + ": its layer id " + std::to_string(record.layer_id) + " is not " +
                 std::to_string(layer_id);
      }
    }
  }
  if (next != model.records.size()) return "the model file has layer records of no layer";
  return "";
}

}  // namespace tarlen
