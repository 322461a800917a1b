/*
 * Emits the instructions that move the pixels of each block into successive runs of output
 * channels. GenInstForBlock takes the layer's registers, lets Initial check and plan the layer,
 * then emits the set-up that all blocks share. GenBlock emits one block of rows: it walks the
 * offsets within the block and has GenOffset emit the stores and calculations of each. Loops on a
 * register counter run on the device from code emitted once, while plain C++ loops write their
 * body out again on every pass.
 */
#include "instblocknode/pooling/pass_through_block_node.h"

namespace tarlen {
namespace {

// GenBlock emits no hand-over to a consumer, in keeping with hands_over, so the two have to change
// together.
constexpr WindowFamily kFamily{
    .status_base = 0xB2900,
    .no_address = Status{0xB290A},
    .bad_output_bit_mode_message = "data bit mode set wrong, Return = %d\n",
    .hands_over = false,
    .fifo_loop_steps_first = false,
    .rewinds_after_last_load = true,
    .source_path = "instblocknode/pass_through_block_node"};

constexpr uint32_t kWorkGprs = 9;

// The two halves of the input buffer interleave word by word.
constexpr uint32_t kHalfWordStep = 2;

}  // namespace

PassThroughBlockNode::PassThroughBlockNode(OpNode& op_node, GPRManager& gprs)
    : WindowBlockNode(op_node, gprs, kFamily) {}

// ---- Planning ----

// The block is the window and its stride, so that the blocks of rows never overlap.
Status PassThroughBlockNode::AnalyseInputDataInfo() {
  const OpNode& node = m_op_node;
  const int32_t block_w = node.m_pass_through.block_width;
  const int32_t block_h = node.m_pass_through.block_height;
  // Both checks come before the assignments, so a refused layer leaves m_window and m_input as
  // they were.
  if (const Status status = CheckStrides(block_w, block_h); status != kOk) return status;
  if (const Status status = CheckInputFormat(); status != kOk) return status;

  m_window = {.width = static_cast<uint32_t>(node.m_input_width),
              .height = static_cast<uint32_t>(node.m_input_height),
              .kernel_h = static_cast<uint32_t>(block_h),
              .stride_w = static_cast<uint32_t>(block_w),
              .stride_h = static_cast<uint32_t>(block_h),
              .pad_left = node.m_pad_left,
              .pad_up = node.m_pad_up,
              .pad_down = node.m_pad_down};
  // The layout is derived from m_window, which therefore has to be filled first.
  m_input = InputLayout::Of(node, m_window);

  LOG_TRACE(TracesBlocks(), "input_channel = %d, input_height = %d, input_width = %d\n",
            node.m_input_channel, node.m_input_height, node.m_input_width);
  LOG_TRACE(TracesBlocks(), "stride_width = %d, stride_height = %d\n", block_w, block_h);
  LOG_TRACE(TracesBlocks(), "box_width = %d, box_height = %d\n", block_w, block_h);
  LOG_TRACE(TracesBlocks(), "bond_type = %d, calculation_type = %d, input_data_bit_mode = %d\n",
            static_cast<int>(node.m_bond_type), static_cast<int>(node.m_calc_type),
            static_cast<int>(node.m_data_bit_mode));
  return kOk;
}

// Only the first consumer is examined, but every consumer is rewritten, and the change stays in
// their nodes after this layer is done. With 6 channels a first consumer in bonds of four sends
// all of them to kBond1; with 8 nothing changes. Without a consumer there is nothing to settle.
void PassThroughBlockNode::SettleOutputBond() {
  const OpNode* consumer = FirstConsumer();
  if (!consumer || consumer->m_bond_type != BondType::kBond4) return;
  if (m_op_node.m_input_channel % 4 == 0) return;
  for (OpNode* next : m_op_node.m_next_nodes) next->m_bond_type = BondType::kBond1;
}

Status PassThroughBlockNode::Initial() {
  RETURN_IF_FAILED(AnalyseInputDataInfo());
  RETURN_IF_FAILED(SliceData());
  // Stands before the output analysis, so that the analysis meets the consumers' bonds in their
  // settled form.
  SettleOutputBond();
  RETURN_IF_FAILED(AnalyseOutputDataInfo());
  RETURN_IF_FAILED(SetQuantMode());
  if (const Status status = CheckAddresses(); status != kOk) return status;
  TraceTransfers(m_input.plane_bytes, m_input.planes, m_output.group_step);
  return kOk;
}

// The engine selects one pixel of every block, and the calculations name the offset.
DoutMivoParaTableItem PassThroughBlockNode::PassThroughDoutRow() const {
  DoutMivoParaTableItem row = UndilatedDoutRow(1, 1);
  // One row is loaded for the whole layer and serves every offset, so nothing that differs between
  // offsets can stand in it. The offset comes in through the RAM address that GenBlock passes to
  // GenOffset.
  row.m_pad_l = 0;
  row.m_pad_u = 0;
  row.m_pad_r_locate = m_op_node.m_input_width;
  return row;
}

// ---- The layer ----

Status PassThroughBlockNode::GenInstForBlock() {
  LOG_TRACE(TracesBlocks(),
            "==================== begin passthrough instruction generating ====================\n");
  std::vector<ScopedGpr> gprs;
  // The vector owns the registers, so it has to live until the last instruction of the layer is
  // emitted.
  RETURN_IF_FAILED(TakeLayerRegs(kWorkGprs, gprs));
  RETURN_IF_FAILED(Initial());
  SetDebugInfo();

  Pulse(FLAG_REG_LAYRE_BEGIN);
  GenActivationTableLoad();
  RETURN_IF_FAILED(GenDoutRowLoad(PassThroughDoutRow()));
  GenOutputBase();
  GenGprMoveInst(m_regs.out_addr, m_regs.out_base);

  // A received block is already on its way from the producer, so this branch sets up no input of
  // its own.
  if (m_op_node.m_m2m_flag) {
    GenReceivedBlock();
  } else {
    GenInputSetUp();
    GenRowBlocks();
  }
  GenLayerEnd();
  LOG_TRACE(TracesBlocks(),
            "==================== end passthrough instruction generating ======================\n");
  return kOk;
}

// ---- One block ----

// The offsets in the order of the output channels: row by row of the block, column by column.
void PassThroughBlockNode::GenBlock(bool last) {
  ClearFlag(FLAG_REG_MIVO_CAL_DONE);
  if (m_buffer.ping_pong) {
    // The next block's load is started before the wait for this one, so that it can run while this
    // block is computed. The last block has no successor to fetch.
    if (!last) GenPrefetchStart();
    GenWaitForPrefetchedBlock();
  } else if (!m_op_node.m_m2m_flag) {
    Wait(FLAG_REG_DATA_LOAD_PING_DONE);
  }

  // These three stay live across GenOffset, which overwrites the work registers, so they need
  // registers of their own.
  const ScopedGpr columns_left = TakeGpr();
  const ScopedGpr rows_left = TakeGpr();
  const ScopedGpr offset_addr = TakeGpr();
  // This is the register GenOffset counts its words in. That count runs down to zero, so the steps
  // after GenOffset still find the zero written at the top of the loop.
  const GprId carry = m_regs.work[0];
  GenBlockRamAddr(offset_addr);

  const uint32_t block_w = m_window.stride_w, block_h = m_window.stride_h;
  // With a w_ram_offset of 3 and an h_ram_offset of 24, a column is 6 addresses and a row 48, so a
  // 2 x 2 block visits its first address plus 0, 6, 48 and 54.
  const uint32_t column_step = kHalfWordStep * m_input.w_ram_offset;
  const auto gen_block_row = [&](bool last_row) {
    if (block_w > 1) {
      GenGprMoveInstImmU(columns_left, block_w - 1);
      const auto next_column = Here();
      GenGprMoveInstImm(carry, 0);
      GenOffset(offset_addr, last, /*final=*/false);
      GenSSSubInstImm(columns_left, carry, columns_left, 1);
      GenSSAddInstImmU(offset_addr, carry, offset_addr, column_step);
      GenGotoConInst(columns_left, next_column);
    }
    // The row's last offset stands outside the loop because it alone can be the block's final one,
    // and because no column step may follow it.
    GenOffset(offset_addr, last, last_row);
  };

  if (block_h > 1) {
    GenGprMoveInstImmU(rows_left, block_h - 1);
    const auto next_row = Here();
    GenGprMoveInstImm(carry, 0);
    gen_block_row(/*last_row=*/false);
    // The row has moved the address on by block_w - 1 columns. They are taken back before the row
    // step, which counts from the row's first column.
    GenSSSubInstImmU(offset_addr, carry, offset_addr, column_step * (block_w - 1));
    GenSSAddInstImmU(offset_addr, carry, offset_addr, kHalfWordStep * m_input.h_ram_offset);
    GenSSSubInstImm(rows_left, carry, rows_left, 1);
    GenGotoConInst(rows_left, next_row);
  }
  gen_block_row(/*last_row=*/true);
}

// Each pair of a store and the calculation that feeds it covers one channel an engine. All words
// but the last are computed in a run-time loop.
void PassThroughBlockNode::GenOffset(GprId src, bool last, bool final) {
  // For 42 channels of 8 bits on four engines with words of 16 lanes, a pair covers 4 lanes and a
  // word 4 pairs. That gives 3 words and 11 pairs: two words in the loop, then 11 - 4 * 2 = 3
  // pairs after it.
  const GprId words_left = m_regs.work[0], calc_addr = m_regs.work[1], carry = m_regs.work[2];
  const uint32_t channels = m_op_node.m_input_channel;
  const uint32_t engines = m_input.engines;
  const uint32_t element_bytes = m_input.is_16bit ? 2 : 1;
  const uint32_t pair_lanes = engines * element_bytes;
  const uint32_t word_pairs = kWordLanes / pair_lanes;
  const uint32_t channel_bytes = channels * element_bytes;
  const auto words = static_cast<uint32_t>(CeilDiv(channel_bytes, kWordLanes));
  const auto pairs = static_cast<uint32_t>(CeilDiv(channel_bytes, pair_lanes));

  // Every offset sets this anew, since the last pair of the offset before may have narrowed it to
  // the odd channels.
  GenMatrixValidInst(m_op_node.m_output_channel);
  // The calculations work on a copy, so that src still names the offset's first word when GenBlock
  // steps it.
  GenGprMoveInst(calc_addr, src);
  uint32_t lane = 0;
  const auto gen_pair = [&](bool report) {
    GenBlockStore(TransferRegs(), report);
    GenPoolCalc(lane, pair_lanes, MAX_POOL);
  };

  if (words >= 2) {
    GenGprMoveInstImmU(words_left, words - 1);
    const auto next_word = Here();
    GenGprMoveInstImm(carry, 0);
    // The body is emitted once for all passes, so it has to cover a whole word and end on the lane
    // it began with.
    for (uint32_t pair = 0; pair < word_pairs; ++pair) {
      gen_pair(/*report=*/false);
      GenGroupEnd({.last_block = last, .in_loop = true, .out_step = m_output.group_step});
    }
    GenSSSubInstImm(words_left, carry, words_left, 1);
    GenGotoConInst(words_left, next_word);
  }

  // Under a single-channel plane, the offset's last pair steps only over the channels it has, so
  // that the next offset follows on.
  const uint32_t odd_channels = channels % engines;
  const bool packs_planes = !m_input.is_16bit && m_output.store.bond == 1;
  // With 42 channels on four engines the last pair holds 2, so the address moves by two planes. A
  // step of four would leave two unused planes before the next offset's channels.
  const uint32_t last_step =
      packs_planes ? m_output.plane_bytes * (odd_channels != 0 ? odd_channels : engines)
                   : m_output.group_step;
  // The count runs downwards, so pair 0 is the offset's last.
  for (uint32_t pair = pairs - word_pairs * (words - 1); pair-- > 0;) {
    // True for a single pair of the layer: the last pair of the final offset in the last block.
    const bool report = last && final && pair == 0;
    if (pair == 0 && odd_channels != 0) GenMatrixValidInst(odd_channels);
    gen_pair(report);
    GenGroupEnd({.last_block = last,
                 .polls_engine = pair != 0,
                 .loads_rest = pair == 0 && final,
                 .report = report,
                 .out_step = pair == 0 ? last_step : m_output.group_step});
  }
}

}  // namespace tarlen
