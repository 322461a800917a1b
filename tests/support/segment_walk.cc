#include "support/segment_walk.h"

#include <algorithm>
#include <string>

#include "instblocknode/framework/gpr_ram.h"
#include "support/block_walk.h"

namespace tarlen {
namespace {

bool Holds(const OpNode& node, const Transfer& transfer) {
  return std::ranges::any_of(node.m_output_addrs, [&](uint64_t start) {
    return transfer.address >= start && transfer.End() <= start + node.m_output_mem_size;
  });
}

// A YOLOv2 decoder rewrites the class scores of its input with their softmax.
bool StoresInPlace(const OpNode& node) {
  return node.GetOpType() == OpType::kDecBbox &&
         node.m_decbbox.calc_mode == DecBboxCalcMode::kYoloV2;
}

bool IsPlanned(const OpNode& node, const Transfer& transfer) {
  const auto holds = [&](const OpNode* producer) { return Holds(*producer, transfer); };
  return Holds(node, transfer) || ((!transfer.is_store || StoresInPlace(node)) &&
                                   std::ranges::any_of(node.m_prev_nodes, holds));
}

// The bytes of a row in the host's memory; a vector is one row.
uint32_t Pitch(const OpNode& node) {
  const bool is_vector = node.m_bond_type == BondType::kBond0;
  const uint32_t elements = is_vector ? node.m_input_data_size : node.m_input_width;
  return CeilAlign(elements * BytesPerElement(node.m_data_bit_mode), node.m_align_bytes);
}

std::vector<uint32_t> Pitches(const SegmentProgram& program) {
  std::vector<uint32_t> pitches;
  for (const OpType type : {OpType::kPreprocess, OpType::kReportop}) {
    for (const auto& block : program.blocks) {
      if (block->GetOpType() == type) pitches.push_back(Pitch(block->GetOpNode()));
    }
  }
  return pitches;
}

Word RuntimeWord(const std::vector<uint32_t>& pitches, const Step& load, uint32_t ram_word) {
  if (load.inst->As<GPRLoadInst>()->base_type != PIC_LINK_BASE) return std::nullopt;
  const uint32_t index = ram_word - gpr_ram::kInputPitches;
  return index < pitches.size() ? pitches[index] : 0;
}

// Only a report copies data into the host's area, and only a reported layer uploads its results
// beside it: every other store keeps its data in the accelerator's memory.
std::string FindUploadOutsideReports(const SegmentProgram& program,
                                     const std::vector<const OpNode*>& nodes) {
  for (size_t position = 0; position < program.stream.size(); ++position) {
    const InstructionBase& inst = *program.stream[position];
    const auto* store = inst.As<DataStoreInst>();
    const auto* gpr_store = inst.As<GPRStoreInst>();
    if (!(store && store->upload_flag) && !(gpr_store && gpr_store->upload_flag)) continue;
    const OpNode& node = *nodes[position];
    if (node.GetOpType() == OpType::kReportop || node.IsReported()) continue;
    return node.GetName() + ": a store of a layer that is not reported uploads, at [" +
           std::to_string(position) + "]";
  }
  return "";
}

}  // namespace

Walk WalkSegment(const SegmentProgram& program, uint32_t pictures, WalkOptions options) {
  const std::vector<const OpNode*> nodes = NodeOfEachPosition(program);
  const std::vector<uint32_t> pitches = Pitches(program);
  options.gprs[REG_FLX_PIC_CNT] = pictures;
  if (!options.output_plane_bytes) {
    std::vector<const InstBlockNode*> blocks;
    blocks.reserve(program.blocks.size());
    for (const auto& block : program.blocks) blocks.push_back(block.get());
    options.output_plane_bytes = OutputPlaneBytes(blocks);
  }
  options.is_planned = [&](const Transfer& transfer) {
    return IsPlanned(*nodes[transfer.position], transfer);
  };
  options.load_word = [&, given = options.load_word](const Step& load, Word address,
                                                     uint32_t ram_word) {
    const Word word = given ? given(load, address, ram_word) : std::nullopt;
    return word ? word : RuntimeWord(pitches, load, ram_word);
  };

  Walk walk = WalkProgram(program.stream, options);
  const std::string upload = FindUploadOutsideReports(program, nodes);
  if (!walk.fault.empty())
    walk.fault = nodes[walk.fault_position]->GetName() + ": " + walk.fault;
  else if ((walk.flags & Bits(FLAG_REG_TASK_FINISH)).none())
    walk.fault = "the task ends without its finish flag";
  else if (!program.gprs.GetAllUsedGpr().empty())
    walk.fault = "a block has kept a register";
  else if (!upload.empty())
    walk.fault = upload;
  return walk;
}

std::vector<const OpNode*> NodeOfEachPosition(const SegmentProgram& program) {
  std::vector<const OpNode*> nodes;
  for (const auto& block : program.blocks)
    nodes.insert(nodes.end(), block->GetInstList().size(), &block->GetOpNode());
  return nodes;
}

}  // namespace tarlen
