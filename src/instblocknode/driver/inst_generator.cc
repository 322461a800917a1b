/*
 * Turns each segment's nodes into an instruction stream and gathers, over all segments, the
 * parameter rows, the parameter words and the moves that still lack an address. GenInst opens a
 * segment, builds its blocks and generates them in order, and each block's rows and patches join
 * the model-wide lists as it is done. GotoOpt works on the segment added last, so it belongs
 * between that segment's GenInst and the next one. The Update methods come at the end, walking the
 * gathered patches and writing final addresses into the moves they point to.
 */
#include "instblocknode/driver/inst_generator.h"

#include <algorithm>
#include <ranges>

#include "instblocknode/driver/block_node_table.h"
#include "instblocknode/driver/block_sequence.h"
#include "instblocknode/driver/long_jumps.h"

namespace tarlen {
namespace {

// Patches of these kinds are resolved from a base address, not from a row of a model-wide table,
// so AppendTables passes them on with a first index of 0.
constexpr AddrKind kAreaKinds[] = {AddrKind::kCompressIndex, AddrKind::kTanhTable,
                                   AddrKind::kSigmoidTable,  AddrKind::kExpTable,
                                   AddrKind::kLogTable,      AddrKind::kReciprocalTable};

void DumpAllBlockNode(const SegmentProgram& program) {
  LOG_INFO("=================all block node ==================\n");
  for (const auto& block : program.blocks)
    LOG_INFO("InstBlockNode: %s\n", block->GetName().c_str());
}

// A node has a record for each output, except that a recurrent one has a record for each step.
void CompleteDebugInfos(OpNode& node, uint16_t layer_id) {
  for (size_t k = 0; k < node.m_debug_infos.size(); ++k) {
    DebugInfo& info = node.m_debug_infos[k];
    info.m_layer_id = layer_id;
    info.m_output_mem_size = node.m_output_mem_size;
    // Without recurrence, record k describes output k. The records of a recurrent node are steps
    // of one layer, so only record 0 is matched with an output here and the later ones keep the
    // value they had.
    if (k == 0 || !node.IsRecurrentOp()) {
      info.m_feeds_batch_node =
          k < node.m_output_blobs.size() && IsNextNodeBatch(node.m_output_blobs[k]);
    }
  }
}

bool IsLayerBegin(const InstructionBase* inst) {
  const auto* flag_set = inst->As<FlagSetInst>();
  // The bit list must match exactly: an instruction that sets this flag together with others is
  // not taken for a layer start.
  return flag_set && flag_set->value_flag && flag_set->bit_list == Bits(FLAG_REG_LAYRE_BEGIN);
}

Status FindNextLayerStart(const InstStream& stream, uint32_t& position) {
  // The search includes `position` itself, so a caller that wants the following start must first
  // step past the one it found.
  position = std::find_if(stream.begin() + position, stream.end(), IsLayerBegin) - stream.begin();
  if (position == stream.size())
    return LOG_FAILURE(kLayerBeginNotFound, "lstm/rnn layer could not find layer begin flag!\n");
  return kOk;
}

// Relies on the stream being the blocks' lists end to end, so a block starts where the sizes
// before it add up to. Lists of 10, 25 and 5 instructions start at 0, 10 and 35.
Status SetInstBaseAddr(const SegmentProgram& program) {
  uint32_t block_start = 0;
  for (const auto& block : program.blocks) {
    OpNode& node = block->GetOpNode();
    uint32_t cursor = block_start;
    for (DebugInfo& info : node.m_debug_infos) {
      if (node.IsRecurrentOp()) RETURN_IF_FAILED(FindNextLayerStart(program.stream, cursor));
      // Stepping past the flag just found makes the next record find the next step. With flags at
      // 40 and 90, the first record gets 40, the search resumes at 41 and the second gets 90.
      info.m_inst_base_addr = node.IsRecurrentOp() ? cursor++ : block_start;
    }
    block_start += block->GetInstList().size();
  }
  return kOk;
}

void Append(auto& to, const auto& from) { to.insert(to.end(), from.begin(), from.end()); }

}  // namespace

Status InstGenerator::GenInst(QarnNetType net_type, const NodeList& nodes) {
  SegmentProgram& program = m_segments.emplace_back();
  RETURN_IF_FAILED(Convert2InstBlockNode(nodes,
                                         {.net_type = net_type,
                                          .configured_net_type = m_net_type,
                                          .batch_num = m_batch_num,
                                          .max_roi_frame_cnt = m_max_roi_frame_cnt},
                                         program));
  if (m_trace) DumpAllBlockNode(program);
  RETURN_IF_FAILED(GenInstFromBlockNode(program));
  return kOk;
}

Status InstGenerator::GenInstFromBlockNode(SegmentProgram& program) {
  uint16_t layer_id = 0;
  for (const auto& block : program.blocks) {
    OpNode& node = block->GetOpNode();
    if (WorksInPlace(node)) {
      // An in-place node generates nothing but still uses up a layer number, so the layers behind
      // it keep the ids that their place in the network gives them. Control blocks take no number.
      ++layer_id;
      continue;
    }
    LOG_TRACE(m_trace, "-->gen inst for block:%s\n", node.GetName().c_str());
    RETURN_IF_FAILED(block->Generate());
    if (!IsControlBlock(*block)) {
      // This wait has to go in before AppendInstList below, or the stream would lack an
      // instruction that the block's own list has.
      if (m_debug_mode == 1) block->Wait(FLAG_REG_DEBUG);
      AppendTables(*block);
      CompleteDebugInfos(node, layer_id++);
      TraceRecords("DebugInfoParaTable", node.m_debug_infos.size());
      AppendParaVec(*block);
    }
    block->AppendInstList(program.stream);
  }
  // The counter can go back only now, as any block of the segment may sit inside a batch loop that
  // counts with it.
  return program.gprs.FreeGpr(program.loop_gpr);
}

void InstGenerator::AppendTables(const OpBlockNode& block) {
  TraceRecords("IBDParaTable", block.GetIbdTable().size());
  // The table size is read before the block's rows are appended, which makes it the index of the
  // first of them. With 7 rows already there, the block's row 2 becomes row 9.
  AppendPatches(block, AddrKind::kIbdRow, m_ibd_table.size());
  Append(m_ibd_table, block.GetIbdTable());

  TraceRecords("DoutParaTable", block.GetDoutTable().size());
  AppendPatches(block, AddrKind::kDoutRow, m_dout_table.size());
  Append(m_dout_table, block.GetDoutTable());

  for (const AddrKind kind : kAreaKinds) AppendPatches(block, kind, 0);
}

// Returns how many patches of this kind the block has.
size_t InstGenerator::AppendPatches(const OpBlockNode& block, AddrKind kind, uint32_t first_index) {
  const auto is_kind = [kind](const AddrPatch& patch) { return patch.kind == kind; };
  const size_t count = std::ranges::count_if(block.GetPatches(), is_kind);
  if (kind != AddrKind::kParaWords) TraceRecords("inst", count);

  const bool is_row = kind == AddrKind::kIbdRow || kind == AddrKind::kDoutRow;
  std::vector<AddrPatch>& patches = PatchesOf(kind);
  // Each patch is copied, so the block keeps its own row numbers and only the gathered copy counts
  // over the whole model.
  for (AddrPatch patch : block.GetPatches() | std::views::filter(is_kind)) {
    LOG_TRACE(m_trace && is_row, "-->index[%zu]:%d + %d\n", patches.size(), first_index, patch.row);
    patch.row += first_index;
    patches.push_back(patch);
  }
  return count;
}

// Words that no move addresses stay out of the model file.
void InstGenerator::AppendParaVec(const OpBlockNode& block) {
  if (block.GetParaVec().empty()) return;
  // All words of a block form one group with one address. The patches are added first because the
  // present size is the index that the group gets when it is pushed.
  const size_t moves = AppendPatches(block, AddrKind::kParaWords, m_para_vec.size());
  if (moves == 0) return;
  m_para_vec.push_back(block.GetParaVec());
  TraceRecords("para vector", moves);
}

void InstGenerator::TraceRecords(const char* what, size_t count) const {
  LOG_TRACE(m_trace && count > 0, "-->add record %s:%zu\n", what, count);
}

Status InstGenerator::GotoOpt() {
  // Relays shift the instructions behind them, so the base addresses are worked out only after the
  // splitting. At least one segment must exist.
  RETURN_IF_FAILED(SplitLongJumps(m_segments.back(), m_trace));
  return SetInstBaseAddr(m_segments.back());
}

// Records come in segment order, then block order. They are copies, so a segment's base addresses
// are in them only if its GotoOpt has run before.
std::vector<DebugInfo> InstGenerator::GetDebugInfo() const {
  std::vector<DebugInfo> infos;
  for (const SegmentProgram& program : m_segments) {
    for (const auto& block : program.blocks) Append(infos, block->GetOpNode().m_debug_infos);
  }
  return infos;
}

void InstGenerator::UpdateInstAddr(AddrKind lookup_table, uint32_t addr) {
  for (const AddrPatch& patch : PatchesOf(lookup_table)) patch.move->SetImmediate(addr);
}

void InstGenerator::UpdateCompressIndexAddr(uint32_t base) {
  const std::vector<AddrPatch>& patches = PatchesOf(AddrKind::kCompressIndex);
  LOG_TRACE(m_trace, "-->base compress info:%d\n", base);
  for (const AddrPatch& patch : patches)
    LOG_TRACE(m_trace, "-->get one compress addr:%d\n", patch.op_node->m_compress_addr);
  // Each node's compressed data has its own offset within the area: base 4096 and offset 256 give
  // 4352.
  for (const AddrPatch& patch : patches) {
    patch.move->SetImmediate(base + patch.op_node->m_compress_addr);
    LOG_TRACE(m_trace, "-->update one compress info:%d\n", patch.op_node->m_compress_addr);
  }
}

Status InstGenerator::UpdateParaVec(std::span<const uint32_t> group_addrs) {
  LOG_TRACE(m_trace, "===== update para vec========\n");
  return UpdateIndexedAddrs(AddrKind::kParaWords, group_addrs);
}

Status InstGenerator::UpdateGlobalTableVec(AddrKind row_kind, std::span<const uint32_t> row_addrs) {
  LOG_TRACE(m_trace, "===== update table vec========\n");
  return UpdateIndexedAddrs(row_kind, row_addrs);
}

Status InstGenerator::UpdateIndexedAddrs(AddrKind kind, std::span<const uint32_t> addrs) {
  LOG_TRACE(m_trace, "all inst size: %zu, addr size:%zu\n", PatchesOf(kind).size(), addrs.size());
  for (const AddrPatch& patch : PatchesOf(kind)) {
    // Rows count over the whole model, so `addrs` needs an entry for each row that a move refers
    // to: with 5 addresses, row 5 fails. Moves handled before the failure keep their new
    // addresses.
    if (patch.row >= addrs.size()) {
      return LOG_FAILURE(kAddrIndexOverflow, "update size over flow[%d, %zu]", patch.row,
                         addrs.size());
    }
    patch.move->SetImmediate(addrs[patch.row]);
  }
  return kOk;
}

}  // namespace tarlen
