/*
 * Turns a Normalize layer into accelerator instructions: it plans the layer, adds the parameter
 * table rows, takes the registers and emits a loop over slices, where a slice is a load followed
 * by three arithmetic stages. The Gen calls emit instructions while this code runs, so a C++ loop
 * unrolls its body, whereas GenCountedLoop emits one body that the accelerator repeats. A repeated
 * body must leave the address registers ready for its next round. The load sets the last-slice
 * flags, and m_groups comes from the load or the permute step; the stages read both, so the calls
 * of a slice must keep their order.
 */
#include "instblocknode/normalization/norm_block_node.h"

#include <vector>

#include "global/log.h"
#include "instblocknode/framework/input_buffer.h"

namespace tarlen {
namespace {

constexpr uint32_t kChannelsPerLoadPass = 4;  // one a lane
// The load address of the vector RAM moves this far for a line of 16 values.
constexpr uint32_t kLoadTileStep = kLoadLineStep;
constexpr uint32_t kVectorTileStep = kVectorLineStep;
constexpr uint32_t kRowSliceRam = 0;   // where a row slice comes in, channel by channel
constexpr int32_t kPositionRam = 1;    // where the positions follow each other
constexpr uint32_t kPermuteRams = 16;  // of the positions of a row, side by side

// The table rows of the node, by their place.
enum IbdRow : uint32_t {
  // These are indexes into the list that NormIbdRows returns, which Initial adds in the same
  // order. A row that moves there must move here too, and also in norm_stages.cc, which asks for
  // rows 4 to 7 by plain number.
  kMapRow = 0,
  kLastMapRow = 1,
  kPositionRow = 3,
  kPositionWordsRow = 7,
};

}  // namespace

// Initial has to come first, because it fills m_plan and m_r, and its failure returns before the
// layer-begin pulse is emitted. The registers set up here live across all slices.
Status NormBlockNode::GenInstForBlock() {
  LOG_TRACE(IsTracing(DebugModule::kNet2Asm), "NormBlockNode::GenInstForBlock function starts\n");
  RETURN_IF_FAILED(Initial());
  const GprId r0 = m_r[0];
  Pulse(FLAG_REG_LAYRE_BEGIN);
  (void)SetDebugInfo();  // without a record, the layer still runs
  GenGprMoveInstImmU(m_gpr_ram_index_reg, 0);
  GenGprMoveInstImmU(m_sum_addr_reg, m_plan.extra_buffer_addr);
  GenGprMoveInstImmU(m_load_offset_reg, 0);
  GenInputAddr(m_input_addr_reg, r0);
  // Row slices step m_input_addr_reg from channel to channel, so the start of the slice is kept
  // apart in m_input_base_reg.
  GenGprMoveInst(m_input_base_reg, m_input_addr_reg);
  GenOutputAddr(m_output_addr_reg, r0);
  GenAddrMove(m_para_addr_reg, AddrKind::kParaWords);

  GenInstForTensorSsdNorm();
  // The store of the last position in the last slice is the one that GenScalingPass emits with the
  // report flag; this waits for it, so that the layer does not end with output still on its way.
  Wait(FLAG_REG_DOUT_DOUT_DONE);
  for (ScopedGpr& k : m_k) k.Free();
  for (ScopedGpr& r : m_r) r.Free();
  Pulse(FLAG_REG_LAYER_END);
  return kOk;
}

Status NormBlockNode::Initial() {
  RETURN_IF_FAILED(PlanNorm(m_op_node, m_plan));
  m_para_vec = m_plan.scale_words;
  const bool trace = IsTracing(DebugModule::kNet2Asm);
  LOG_TRACE(trace, "NormBlockNode::genIBDParaTableItem function starts.\n");
  for (const IBDParaTableItem& row : NormIbdRows(m_plan)) AddIbdRow(row);
  for (int copy = 0; copy < 2; ++copy) {
    LOG_TRACE(trace, "NormBlockNode::genDoutParaTableItem function starts.\n");
    AddDoutRow(
        PlaneDoutRow(m_op_node, m_plan.height, m_plan.width * m_plan.output_bytes, m_plan.align));
  }

  // A failed take shows up in GetStatus, so it is checked before the register ids are copied
  // below.
  for (ScopedGpr& k : m_k) {
    k = TakeGpr();
    RETURN_IF_FAILED(GetStatus());
  }
  m_r = TakeGprs<15>();
  RETURN_IF_FAILED(GetStatus());
  // The named registers are aliases of m_k[1] to m_k[12] and keep their meaning for the whole
  // layer. The registers in m_r are scratch that the steps overwrite, so nothing may be left in
  // them across steps.
  m_position_loop_reg = m_k[1];
  m_height_loop_reg = m_k[2];
  m_channel_loop_reg = m_k[3];
  m_gpr_ram_index_reg = m_k[4];
  m_sum_addr_reg = m_k[5];
  m_load_ram_addr_reg = m_k[6];
  m_load_len_reg = m_k[7];
  m_load_offset_reg = m_k[8];
  m_input_addr_reg = m_k[9];
  m_input_base_reg = m_k[10];
  m_output_addr_reg = m_k[11];
  m_para_addr_reg = m_k[12];
  return kOk;
}

Status NormBlockNode::SetDebugInfo() {
  if (m_plan.output_bit_mode > DataBitMode::k32Bit)
    return LOG_FAILURE(kNormBadOutputMode, "ERROR: data out bit mode( %d ) set wrong.\n",
                       static_cast<int>(m_plan.output_bit_mode));
  DebugInfo& info = AddDebugInfo();
  info.m_data_width = static_cast<uint8_t>(m_plan.output_bytes);
  info.m_report_flag = m_plan.reported;
  info.m_result_w = m_op_node.m_output_width;
  info.m_result_h = m_op_node.m_output_height;
  info.m_result_c = m_op_node.m_output_channel;
  // A reported output has its rows padded to whole units, another one to the node's alignment:
  // with 64-byte alignment, a row of 38 one-byte values counts as 64 bytes.
  info.m_row_ddr_size = CeilAlign(m_op_node.m_output_width * m_plan.output_bytes,
                                  m_plan.reported ? kUnitBytes : m_plan.align);
  info.m_output_delta = m_plan.output_delta;
  return kOk;
}

// ---- Slices ----

void NormBlockNode::GenInstForTensorSsdNorm() {
  // Loaded once, ahead of the slice loop, because the slices do not load it again.
  LoadTable(m_r[0], m_r[1], AddrKind::kReciprocalTable);
  const NormSlices& slices = m_plan.slices;
  if (slices.by_position) {
    GenSliceLoop(m_position_loop_reg, slices.multi_position, slices.position_slices, false);
  } else {
    // A slice of rows spans the full width, so it counts as last in position even inside the loop;
    // only the height flag tells the final one apart.
    GenSliceLoop(m_height_loop_reg, slices.multi_height, slices.height_slices, true);
  }
}

// All slices but the last in a loop, and the last after it.
void NormBlockNode::GenSliceLoop(GprId counter, bool looped, uint32_t slices,
                                 bool last_position_in_loop) {
  // This runs at most twice while generating: once for the loop body and once for the final slice.
  // The flags are thus fixed in the emitted code, and the final slice needs its own copy because
  // its size may differ.
  const auto slice = [&](bool last_position, bool last_height) {
    GenInstForTensorSsdNormDataLoad(last_position, last_height);
    for (uint32_t stage = 0; stage < 3; ++stage) GenInstForTensorSsdNormUnit(stage);
  };
  // `looped` is set only when there are two or more slices, so the count here is at least 1. A
  // single slice is emitted by the call after the loop alone.
  if (looped)
    GenCountedLoop(counter, m_r[0], slices - 1, [&] { slice(last_position_in_loop, false); });
  slice(true, true);
}

// Sliced by position, the map goes straight to its place in the position layout, and m_groups is
// set here. Sliced by rows, it arrives four channels at a time in the convolution layout, and
// GenInstForPermute rearranges it and sets m_groups later.
void NormBlockNode::GenInstForTensorSsdNormDataLoad(bool last_position, bool last_height) {
  LOG_TRACE(IsTracing(DebugModule::kNet2Asm),
            "NormBlockNode::genInstForTensorSSDNormDataLoad function starts\n");
  // Kept for the later steps of the slice, which size their loops and pick their table rows by
  // these flags.
  m_load_last_position = last_position;
  m_load_last_height = last_height;
  const auto& r = m_r;
  const uint32_t channels = m_plan.channels;
  const uint32_t align = m_plan.align;
  if (m_plan.slices.by_position) {
    m_groups = GroupNorm(channels, m_plan.SlicePoints(last_position, last_height));
    LoadTable(r[0], r[1], AddrKind::kIbdRow, kPositionWordsRow);
    GenGprMoveInstImm(m_load_ram_addr_reg, kPositionRam);
    // This is both the length of one position's load and the step to the next position in DDR,
    // hence the rounding to the alignment.
    GenGprMoveInstImmU(m_load_len_reg, CeilAlign(channels * m_plan.input_bytes, align));
    GenNormDataLoadLoop(m_groups.count, true);
    // The loads have to finish before the table row they work with is replaced by the one for
    // moves between RAMs.
    Wait(FLAG_REG_DATA_LOAD_PONG_DONE);
    LoadTable(r[0], r[1], AddrKind::kIbdRow, kPositionRow);
    LoadTable(r[0], r[1], AddrKind::kDoutRow, 0);
    return;
  }

  // Four channels of the row slice a pass, one in each lane.
  LoadTable(r[0], r[1], AddrKind::kIbdRow, last_position ? kLastMapRow : kMapRow);
  GenGprMoveInstImm(m_load_ram_addr_reg, kRowSliceRam);
  const uint32_t rows = last_height ? m_plan.slices.last_rows : m_plan.slices.rows;
  // The bytes that one channel takes in this slice: 2 rows of 38 one-byte values at 64-byte
  // alignment are 64 * 2 * 1 = 128.
  const uint32_t slice_bytes = align * rows * CeilDiv(m_plan.width * m_plan.input_bytes, align);
  GenSSAddInstImmU(m_load_len_reg, r[0], m_load_offset_reg, slice_bytes);
  // With 10 channels there are 3 passes: two in the loop with 4 channels each, and a last one with
  // 10 - 4 * 2 = 2.
  const uint32_t passes = CeilDiv(channels, kChannelsPerLoadPass);
  if (passes > 1) {
    GenCountedLoop(m_channel_loop_reg, r[0], passes - 1, [&] {
      GenNormDataLoadLoop(kChannelsPerLoadPass, false);
      GenSSAddInstImm(m_load_ram_addr_reg, r[0], m_load_ram_addr_reg, kLoadTileStep);
    });
  }
  GenNormDataLoadLoop(channels - kChannelsPerLoadPass * (passes - 1), true);
  // The channel steps have carried m_input_addr_reg far past this slice. The next slice starts
  // `slice_bytes` further on in the first channel, so the base moves and the address is set from
  // it.
  GenSSAddInstImmU(m_input_base_reg, r[0], m_input_base_reg, slice_bytes);
  GenGprMoveInst(m_input_addr_reg, m_input_base_reg);
  GenGprMoveInstImm(m_load_offset_reg, 0);
  Wait(FLAG_REG_DATA_LOAD_PING_DONE);
  LoadTable(r[0], r[1], AddrKind::kIbdRow, kPositionRow);
}

// `count` is a number of channels when slicing by rows and of groups when slicing by position. The
// very last load of a call with `last` set carries the report flag, and the caller's wait depends
// on that.
void NormBlockNode::GenNormDataLoadLoop(uint32_t count, bool last) {
  const auto& r = m_r;
  const LoadRegs regs{m_load_ram_addr_reg, m_load_len_reg, m_input_addr_reg, r[0],
                      m_load_offset_reg};
  const auto load = [&](uint32_t lane, bool report, DataMode mode) {
    GenDataLoadInst(regs, {.mask_start = SliceLanes(lane % kSliceCount),
                           .mask = kPointBytes,
                           .quant_mode = m_plan.input_quant,
                           .quant_delta = m_plan.input_delta,
                           .data_mode = mode,
                           .report_flag = report});
  };

  if (!m_plan.slices.by_position) {
    // Channel after channel of 4-byte values.
    const uint32_t channel_bytes =
        m_plan.align * m_plan.height * CeilDiv(kPointBytes * m_plan.width, m_plan.align);
    GenGprMoveInstImm(r[0], 0);
    GenGprMoveInstImm(r[1], 0);
    for (uint32_t i = 0; i < count; ++i) {
      const bool final = i + 1 == count;
      load(i, final && last, CONV_MODE);
      // A looped pass also steps after its final channel, so that the next round begins at the
      // following one. After the last pass no step is needed, since the caller sets the address
      // anew.
      if (!final || !last)
        GenSSAddInstImmU(m_input_addr_reg, r[2], m_input_addr_reg, channel_bytes);
    }
    return;
  }

  // A group of positions a lane. Every load moves the source on by one position, the last one
  // too, so that the next slice starts at the position after it.
  const uint32_t tile_step = kLoadTileStep * m_plan.ChannelTiles();
  const auto load_position = [&](uint32_t group, bool report) {
    load(group, report, VECTOR_512_MODE);
    GenSSAddInst(m_input_addr_reg, r[2], m_input_addr_reg, m_load_len_reg);
  };
  const auto load_positions = [&](uint32_t group, uint32_t positions) {
    GenCountedLoop(r[1], r[2], positions, [&] {
      load_position(group, false);
      GenSSAddInstImmU(m_load_ram_addr_reg, r[2], m_load_ram_addr_reg, tile_step);
    });
  };
  // Only the last slice can have a shorter last group; the others hold four full groups.
  const uint32_t last_group_positions =
      last && m_load_last_position ? m_groups.last : m_groups.per_group;
  GenGprMoveInstImm(r[0], 0);
  // Each full group fills its own lane from the same RAM address, which is why the address returns
  // to kPositionRam between groups.
  for (uint32_t group = 0; group + 1 < count; ++group) {
    load_positions(group, m_groups.per_group);
    GenGprMoveInstImm(m_load_ram_addr_reg, kPositionRam);
  }
  // The final position stays outside the loop because it alone may report. With 512 channels and
  // 36 positions, group 0 loops 32 times, group 1 loops 3 times, and one load follows.
  if (last_group_positions > 1) load_positions(count - 1, last_group_positions - 1);
  load_position(count - 1, last);
  GenGprMoveInstImm(m_load_ram_addr_reg, kPositionRam);
}

void NormBlockNode::GenInstForTensorSsdNormUnit(uint32_t stage) {
  switch (stage) {
    case 0:
      // Slices of positions are already in the layout that the stages expect.
      if (!m_plan.slices.by_position) GenInstForPermute();
      GenInstForEmadOrEmul(false);
      GenInstForEmadOrEmul(true);
      GenInstForVsum();
      return;
    case 1:
      GenInstForTensorSsdNormSumLoad();
      GenInstForVrootOrVrec(false);
      // The roots were written over the sums in the extra buffer, so the same load now brings in
      // the roots for the reciprocal pass.
      GenInstForTensorSsdNormSumLoad();
      GenInstForVrootOrVrec(true);
      return;
    case 2:
      GenInstForEmadLast();
      return;
    default:
      return;
  }
}

// One position at a time from the row slice in the convolution layout to its place among the
// positions: the sixteen positions of a tile lie in sixteen RAMs at one address.
void NormBlockNode::GenInstForPermute() {
  const auto& r = m_r;
  const uint32_t channels = m_plan.channels;
  const uint32_t row_points =
      m_load_last_position ? m_plan.slices.last_positions : m_plan.slices.positions;
  const uint32_t rows = m_load_last_height ? m_plan.slices.last_rows : m_plan.slices.rows;
  // The groups for all later stages of a row slice are set here, so this step must precede them.
  m_groups = GroupNorm(channels, rows * row_points);
  LoadTable(r[0], r[1], AddrKind::kDoutRow, 0);

  const uint32_t units = UsedUnits(kPointBytes * channels);
  const uint32_t tile_step = kLoadTileStep * m_plan.ChannelTiles();
  GenGprMoveInstImmU(r[0], 0);
  GenGprMoveInstImmU(r[1], units);
  GenGprMoveInstImmU(r[2], 1);
  GenGprMoveInstImmU(r[3], channels);
  GenGprMoveInstImmU(r[4], kPositionRam);
  GenGprMoveInstImmU(r[5], kPointBytes * channels);
  GenGprMoveInstImmU(r[6], 0);
  GenGprMoveInstImmU(r[7], 0);
  GenGprMoveInstImmU(r[8], 0);
  GenGprMoveInstImmU(r[9], kUnitBytes * units);
  GenGprMoveInstImmU(r[11], 0);
  GenGprMoveInstImmU(r[10], 0);
  GenGprMoveInstImmU(r[12], 0);

  // Jumps from inside the loop body whose target, the closing jump, does not exist yet when they
  // are emitted.
  std::vector<InstructionBase*> to_loop_end;
  GenGroupLoops({
      .reset = [&] { GenGprMoveInstImmU(r[4], kPositionRam); },
      .body =
          [&](uint32_t group, bool) {
            GenDataStoreInst({r[0], r[1], r[2], r[3]},
                             {.output_mode = OUT_M2M_FIFO_MODE, .data_mode = VECTOR_128_MODE});
            GenDataLoadInst({r[4], r[5], r[6], r[7], r[8]}, {.in_mode = IN_M2M_FIFO_MODE,
                                                             .mask_start = SliceLanes(group),
                                                             .mask = kPointBytes,
                                                             .data_mode = VECTOR_512_MODE,
                                                             .report_flag = true});
            // r10 is the source tile, r11 the RAM of the position within it. Neither is reset
            // between groups, because the source runs on while the target address r4 starts again
            // in the next lane.
            GenDataTransInst(r[10], r[9], r[11]);
            Wait(FLAG_REG_DOUT_DONE, FLAG_REG_DATA_LOAD_PONG_DONE);
            GenSSAddInstImmU(r[4], r[13], r[4], tile_step);
            GenSSAddInstImmU(r[11], r[13], r[11], 1);
            GenSSEqInstImmToFlag(FLAG_REG_CPL_00, r[11], kPermuteRams);
            GenSSAddInstImmU(r[12], r[13], r[12], 1);
            // The row's end is tested before the tile's end. With a width of 38 the source tile
            // moves on after positions 16, 32 and 38; with a width of 32 it moves at 16 and 32,
            // and just once at 32, where both conditions hold.
            GenSSEqInstImmToFlag(FLAG_REG_CPL_01, r[12], row_points);
            InstructionBase* within_row = GenGotoConInstFlag(FLAG_REG_CPL_01, {}, false);

            // The end of a row starts the next tile.
            GenGprMoveInstImmU(r[11], 0);
            GenGprMoveInstImmU(r[12], 0);
            GenSSAddInstImmU(r[10], r[13], r[10], kVectorTileStep * units);
            to_loop_end.push_back(GenGotoInst());

            // The conditional jump made here is the landing place for positions inside a row, and
            // itself a jump to the loop's end when the tile is not used up.
            within_row->SetTarget(GenGotoConInstFlag(FLAG_REG_CPL_00, {}, false));
            to_loop_end.push_back(GetLastInst());
            GenGprMoveInstImmU(r[11], 0);
            GenSSAddInstImmU(r[10], r[13], r[10], kVectorTileStep * units);
          },
      .closed =
          [&](InstructionBase* closing) {
            // They land on the closing jump rather than behind it, so the counter is still tested.
            // The list is emptied because the next group emits its own body and jumps.
            for (InstructionBase* jump : to_loop_end) jump->SetTarget(closing);
            to_loop_end.clear();
          },
  });
}

// ---- Loops ----

InstructionBase* NormBlockNode::GenCountedLoop(GprId counter, GprId carry, uint32_t count,
                                               const std::function<void()>& body) {
  // `count` must be at least 1: the counter is decremented before it is first tested, so zero
  // would not skip the body. The body must leave the counter register alone but may use `carry`.
  GenGprMoveInstImmU(counter, count);
  InstructionBase* head = GenSSSubInstImm(counter, carry, counter, 1);
  body();
  return GenGotoConInst(counter, head);
}

void NormBlockNode::GenGroupLoops(const GroupLoops& loops) {
  const auto& r = m_r;
  for (uint32_t group = 0; group < m_groups.count; ++group) {
    const bool last_group = group + 1 == m_groups.count;
    // A single group is also the last one, so `reset` runs for it too; callers must not rely on
    // registers that `reset` rewrites keeping another starting value.
    if (group != 0 || last_group) loops.reset();
    const uint32_t positions = last_group ? m_groups.last : m_groups.per_group;
    // A last group of one position leaves nothing to loop over, so the loop is left out and just
    // the straight run remains.
    const uint32_t looped = last_group && loops.straight_last ? positions - 1 : positions;
    if (looped > 0) {
      InstructionBase* closing =
          GenCountedLoop(r[14], r[13], looped, [&] { loops.body(group, false); });
      if (loops.closed) loops.closed(closing);
    }
    if (last_group && loops.straight_last) loops.body(group, true);
  }
}

}  // namespace tarlen
