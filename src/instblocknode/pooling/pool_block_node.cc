/*
 * Emits the instruction stream of a pooling or depthwise convolution layer. Initial picks the
 * engine mode and plans the layer, and GenPoolNodeInst then emits the set-up and the blocks of
 * rows. GenBlock splits a block's channels into chunks and those into groups: all chunks but the
 * last share one loop body that the device repeats, and the last is written out group by group.
 * Depthwise layers also load their kernels once, up front, and read them group by group. The place
 * within a block is kept partly in m_cursor, known while emitting, and partly in registers that
 * advance on the device, so both restart together in GenBlock.
 */
#include "instblocknode/pooling/pool_block_node.h"

#include <algorithm>

namespace tarlen {
namespace {

constexpr WindowFamily kFamily{
    .status_base = 0xB0200,
    .no_address = Status{0xB020A},
    .bad_output_bit_mode_message = "data bit mode set wrong, Return = %d\n",
    .hands_over = true,
    .fifo_loop_steps_first = false,
    .rewinds_after_last_load = false,
    .source_path = "instblocknode/pool_block_node"};
// Follows directly on no_address. A further code of this family needs a value of its own, or
// callers can't tell the failures apart.
constexpr Status kBadOpType{0xB020B};

constexpr uint32_t kWorkGprs = 9;
constexpr uint32_t kKernelGprs = 5;

// The kernels of a depthwise convolution are found through two words of the compress index: their
// address and their length.
constexpr uint32_t kKernelRecordBytes = 8;

// Bits 29 and 30 of a kernel read's second RAM address name the engine.
constexpr uint32_t kReadEngineShift = 29;
// Clears the two engine bits and keeps the rest of the address.
constexpr uint32_t kReadEngineMask = ~(3u << kReadEngineShift);

// The depth of the input buffer as the refusal of a too large kernel gives it.
uint32_t BufferDepth(bool is_16bit) { return is_16bit ? kHalfWords : 2 * kHalfWords; }

}  // namespace

PoolBlockNode::PoolBlockNode(OpNode& op_node, GPRManager& gprs)
    : WindowBlockNode(op_node, gprs, kFamily) {}

// ---- Planning ----

Status PoolBlockNode::AnalyseInputDataInfo() {
  const OpNode& node = m_op_node;
  if (const Status status = CheckStrides(node.m_stride_w, node.m_stride_h); status != kOk)
    return status;
  // The window has to be known before InputLayout::Of, which derives the layout from it.
  m_window = SlidingWindowOf(m_op_node);
  if (const Status status = CheckInputFormat(); status != kOk) return status;
  m_input = InputLayout::Of(node, m_window);
  TraceWindow(node, m_window);
  return kOk;
}

// Always returns a failure; the cases differ only in how far padding adds to the rows the buffer
// holds. A single output row hangs over both edges, so both pads count, while with two rows each
// window meets one edge and the larger pad counts. With 5 rows and pads of 1 and 2 the message
// gives 8 for one output row, 7 for two and 5 for more.
Status PoolBlockNode::RefuseKernel() const {
  const Status status = kFamily.StatusOf(WindowFailure::kKernelTooLarge);
  const uint32_t rows = m_buffer.rows;
  const auto pad_up = static_cast<uint32_t>(m_window.pad_up);
  // A negative pad would wrap to a huge count in the cast, so it is raised to zero first.
  const auto pad_down = static_cast<uint32_t>(std::max(m_window.pad_down, 0));
  const uint32_t depth = BufferDepth(m_input.is_16bit);
  const char* name = GetName().c_str();
  const uint32_t k = m_window.kernel_h, stride_w = m_window.stride_w;
  const uint32_t c = m_op_node.m_input_channel, h = m_window.height, w = m_window.width;
  switch (m_op_node.m_output_height) {
    case 1:
      return LOG_FAILURE(status,
                         "Layer[%s]'s kernel size is too large. kernel_h = %d, stride_w = %d, c = "
                         "%d, h = %d, w = %d,  pad_up = %d, pad_down = %d.\nfloor(%d/(CeilDiv(w, "
                         "stride_w * 16) * stride_w * ALIGN16(c)/16)) + pad_up + pad_down = %d "
                         "should not less than kernel_h.",
                         name, k, stride_w, c, h, w, pad_up, pad_down, depth,
                         rows + pad_up + pad_down);
    case 2:
      return LOG_FAILURE(status,
                         "Layer[%s]'s kernel size is too large. kernel_h = %d, stride_w = %d, c = "
                         "%d, h = %d, w = %d,  pad_up = %d, pad_down = %d.\nfloor(%d/(CeilDiv(w, "
                         "stride_w * 16) * stride_w * ALIGN16(c)/16)) + MAX(pad_up, pad_down) = %d "
                         "should not less than kernel_h.",
                         name, k, stride_w, c, h, w, pad_up, pad_down, depth,
                         rows + std::max(pad_up, pad_down));
    default:
      return LOG_FAILURE(status,
                         "Layer[%s]'s kernel size is too large. kernel_h = %d, stride_w = %d, c = "
                         "%d, h = %d, w = %d\nfloor(%d/(CeilDiv(w, stride_w * 16) * stride_w * "
                         "ALIGN16(c)/16)) = %d should not less than kernel_h.",
                         name, k, stride_w, c, h, w, depth, rows);
  }
}

Status PoolBlockNode::Initial() {
  // The mode comes first because IsDepthwise reads it, and the chunk plan below depends on that.
  // An op type not listed here ends the layer before any planning.
  switch (GetOpType()) {
    case OpType::kPoolingMax:
      m_pool_mode = MAX_POOL;
      break;
    case OpType::kPoolingAve:
      m_pool_mode = AVE_POOL;
      break;
    case OpType::kDepthwiseConv:
      m_pool_mode = CW_CONV;
      break;
    default:
      return LOG_FAILURE(kBadOpType, "op_type is wrong!");
  }
  RETURN_IF_FAILED(AnalyseInputDataInfo());
  RETURN_IF_FAILED(SliceData());
  RETURN_IF_FAILED(AnalyseOutputDataInfo());
  RETURN_IF_FAILED(SetQuantMode());
  // Needs both the input layout and the output analysis. The plane width takes part only when the
  // output is handed to a consumer; otherwise zero is passed.
  m_chunks = PoolChunks::Of(IsDepthwise(), m_input.is_16bit, m_op_node.m_input_channel,
                            m_output.is_m2m ? m_output.m2m_plane_lanes : 0);
  if (const Status status = CheckAddresses(); status != kOk) return status;
  TraceTransfers(m_input.plane_bytes, m_input.planes, m_output.group_step);
  return kOk;
}

// The number of weights in one kernel, 9 for a 3 x 3 one. GenKernelRead steps its row addresses by
// it.
uint32_t PoolBlockNode::KernelRows() const { return m_op_node.m_kernel_h * m_op_node.m_kernel_w; }

DoutMivoParaTableItem PoolBlockNode::PoolDoutRow() const {
  return UndilatedDoutRow(m_op_node.m_kernel_w, m_op_node.m_kernel_h);
}

// ---- The layer ----

Status PoolBlockNode::GenInstForBlock() {
  LOG_TRACE(TracesBlocks(),
            "==================== begin pooling instruction generating ====================\n");
  // The status is kept rather than returned at once, so the closing trace is written for a failed
  // layer too.
  const Status status = GenPoolNodeInst();
  LOG_TRACE(TracesBlocks(),
            "==================== end pooling instruction generating ======================\n");
  return status;
}

Status PoolBlockNode::GenPoolNodeInst() {
  std::vector<ScopedGpr> gprs;
  RETURN_IF_FAILED(TakeLayerRegs(kWorkGprs, gprs));
  RETURN_IF_FAILED(Initial());
  SetDebugInfo();

  Pulse(FLAG_REG_LAYRE_BEGIN);
  // Runs before any block, as it uses the first four work registers and ends by waiting until the
  // kernels have arrived.
  if (IsDepthwise()) GenKernelLoad();
  GenActivationTableLoad();
  RETURN_IF_FAILED(GenDoutRowLoad(PoolDoutRow()));
  GenOutputBase();
  GenGprMoveInst(m_regs.out_addr, m_regs.out_base);

  if (m_op_node.m_m2m_flag) {
    GenReceivedBlock();
  } else {
    GenInputSetUp();
    // Counts the blocks before the last one, so a single block gives zero. The count must be at
    // least one, or the subtraction wraps.
    GenGprMoveInstImmU(m_regs.blocks_left, m_blocks.count - 1);
    GenRowBlocks();
  }
  GenLayerEnd();
  return kOk;
}

// All kernels of the layer go into the parameter RAM at once.
void PoolBlockNode::GenKernelLoad() {
  const GprId ram = m_regs.work[0], len = m_regs.work[1], ddr = m_regs.work[2];
  const GprId high = m_regs.work[3];
  GenGprMoveInstImm(ram, 0);
  GenGprMoveInstImmU(len, kKernelRecordBytes);
  GenCompressIndexMove(ddr);
  GenGprMoveInstImm(high, 0);
  GenGprLoadInst(ram, len, ddr, high, INTER_BASE_TYPE);
  // The load takes its operands from these registers and the two words are read back from its
  // result, so neither the reuse below nor the reads may move above this wait.
  Wait(FLAG_REG_GPR_LOAD_DONE);

  // The length and address of the record are no longer needed, so their registers take the two
  // words read from it: the kernels' address from word 0 and their length from word 1.
  const GprId kernels = len, kernel_bytes = ddr;
  GenGprMoveInst(kernels, ram, GPR_RAM_TO_GPR);
  // The second register only serves the addition here; the next instruction overwrites it with the
  // length.
  GenSSAddInstImm(ram, ddr, ram, 1);
  GenGprMoveInst(kernel_bytes, ram, GPR_RAM_TO_GPR);
  GenGprMoveInstImm(ram, 0);
  GenParaLoadInst(ram, kernel_bytes, kernels, /*engine=*/0,
                  m_input.is_16bit ? DW_MODE_16 : DW_MODE_64, /*report=*/true, INTER_BASE_TYPE);
  // Kernel reads in the blocks have no wait of their own for this load.
  Wait(FLAG_REG_PARA_LOAD_PING_DONE);
}

// This is the setting for full groups. GenGroup narrows it for a final group that has fewer
// channels than engines.
void PoolBlockNode::GenEngineSetUp() { GenMatrixValidInst(m_op_node.m_output_channel); }

void PoolBlockNode::GenUnbufferedLoad(bool is_first_block) {
  // The load reports its end because GenWaitForBlock waits for it when there is no ping-pong.
  GenInputLoad({.planes = m_input.planes,
                .work = m_regs.work,
                .report = true,
                .is_first_block = is_first_block,
                .from_ram_start = true});
}

// ---- One block ----

void PoolBlockNode::GenBlock(bool last) {
  const WorkRegs work = m_regs.work;
  // Owns the registers for this block only. m_kernel_regs merely names them, so it must not be
  // used after GenBlock returns.
  std::vector<ScopedGpr> kernel_gprs;
  if (IsDepthwise()) {
    kernel_gprs = TakeGprs(kKernelGprs);
    GenKernelRegs(kernel_gprs);
  }
  // Goes together with GenKernelRegs, which puts the addresses in the registers back to the first
  // kernel.
  m_cursor = {};

  ClearFlag(FLAG_REG_MIVO_CAL_DONE);
  if (m_buffer.ping_pong && !last) GenPrefetchStart();
  GenWaitForBlock(last);
  if (m_output.is_m2m) {
    GenConsumerRamAddr();
    // Uses W1 as scratch, so it has to stand before GenBlockRamAddr, which leaves the
    // calculation's address there for the whole block.
    SetConvLoadParam(work[0], work[1]);
  }
  GenBlockRamAddr(work[1]);

  if (m_chunks.count > 1) GenPoolNodeBlockNormalInst(last);
  // The last chunk's hand-over is emitted ahead of its groups, as in the loop, and the block then
  // ends with a wait for it.
  if (m_output.is_m2m) GenHandOver(TransferRegs(), m_chunks.last_groups, /*last=*/true);
  GenPoolNodeBlockLastInst(last);
  if (m_output.is_m2m) GenWaitForHandOver();
}

void PoolBlockNode::GenKernelRegs(std::span<const ScopedGpr> gprs) {
  m_kernel_regs = {.len = gprs[0],
                   .rows = gprs[1],
                   .first_row = gprs[2],
                   .valid_row = gprs[3],
                   .tiles = gprs[4]};
  const uint32_t element_bytes = m_input.is_16bit ? 2 : 1;
  GenGprMoveInstImmU(m_kernel_regs.len, KernelRows() * element_bytes);
  GenGprMoveInstImmU(m_kernel_regs.rows, 8 / element_bytes);
  GenGprMoveInstImm(m_kernel_regs.first_row, 0);
  // For a 3 x 3 kernel of 8 bits the registers start with a length of 9, rows 8, first_row 0 and
  // valid_row 9 + 4 = 13. With 16 bits they are 18, 4, 0 and 9 + 2 = 11.
  GenGprMoveInstImmU(m_kernel_regs.valid_row, KernelRows() + 4 / element_bytes);
  GenGprMoveInstImmU(m_kernel_regs.tiles, BlockTiles());
}

// Waits only where a load is under way, since a wait for one that was never started would not end.
// Without ping-pong that leaves out received blocks and those with no input to load; with it, a
// last block for which m_load_rows is zero.
void PoolBlockNode::GenWaitForBlock(bool last) {
  if (!m_buffer.ping_pong) {
    if (m_block.in != 0 && !m_op_node.m_m2m_flag) Wait(FLAG_REG_DATA_LOAD_PING_DONE);
  } else if (!last || m_load_rows != 0) {
    GenWaitForPrefetchedBlock();
  }
}

bool PoolBlockNode::EndsLayer(const GroupPlace& place) const {
  return place.final && place.last_block && !m_output.is_m2m;
}

// Every chunk but the last, in a loop.
void PoolBlockNode::GenPoolNodeBlockNormalInst(bool last) {
  const GprId chunks_left = m_regs.work[0], carry = m_regs.work[2];
  // Called only with two chunks or more, so the count starts at one or above.
  GenGprMoveInstImmU(chunks_left, m_chunks.count - 1);
  const auto next_chunk = Here();
  GenGprMoveInstImm(carry, 0);
  if (m_output.is_m2m) GenHandOver(TransferRegs(), m_chunks.groups, /*last=*/false);

  // The lanes and engine numbers of m_cursor are written into the instructions, and the device
  // repeats them unchanged. A chunk must therefore leave the cursor where it found it, while the
  // addresses in registers may move on.
  for (uint32_t group = 0; group < m_chunks.groups; ++group) GenGroup({.last_block = last});
  if (IsDepthwise()) Wait(FLAG_REG_KERNEL_RELOAD_DONE);
  GenSSSubInstImm(chunks_left, carry, chunks_left, 1);
  GenGotoConInst(chunks_left, next_chunk);
}

void PoolBlockNode::GenPoolNodeBlockLastInst(bool last) {
  for (uint32_t group = 0; group < m_chunks.last_groups; ++group) {
    // With three last groups, only the third is final. It is final for every block, and last_block
    // tells whether it also closes the layer.
    GenGroup({.last_block = last, .last_chunk = true, .final = group + 1 == m_chunks.last_groups});
  }
}

// The store stands before the calculation that feeds it.
void PoolBlockNode::GenGroup(const GroupPlace& place) {
  const uint32_t odd_channels = m_op_node.m_input_channel % m_input.engines;
  // With 30 channels on four engines the final group holds 2.
  if (place.final && odd_channels != 0) GenMatrixValidInst(odd_channels);

  GenBlockStore(TransferRegs(), EndsLayer(place));
  if (IsDepthwise()) GenKernelRead();
  GenPoolCalc(m_cursor.calc_lane, m_chunks.group_bytes, m_pool_mode);

  // The last group of the block waits until the end of the block.
  GenGroupEnd({.last_block = place.last_block,
               .in_loop = !place.last_chunk,
               .polls_engine = !place.final,
               .loads_rest = place.final,
               .report = EndsLayer(place),
               .out_step = m_output.group_step});
  // The last chunk waits after each of its groups, the looped chunks once at their end.
  if (IsDepthwise() && place.last_chunk) Wait(FLAG_REG_KERNEL_RELOAD_DONE);
}

// Each read gives an engine the kernel of its channel; the engines take them in turn, and a row of
// the parameter RAM holds those of sixteen reads.
void PoolBlockNode::GenKernelRead() {
  const KernelRegs& regs = m_kernel_regs;
  const GprId carry = m_regs.work[2];
  const uint32_t lanes = m_input.is_16bit ? 2 : 1;
  // Takes the state as the previous read left it; everything below prepares the next read.
  GenParaReadInst(regs.len, regs.rows, regs.first_row, regs.valid_row, lanes, m_cursor.read_lane,
                  regs.tiles, /*ram_mode=*/false);

  m_cursor.read_lane += lanes;
  ++m_cursor.read_engine;
  // Has to be tested before the engine count, because a full row can complete a round of engines
  // as well. The address then jumps to the next kernels instead of moving by one.
  if (m_cursor.read_lane == kWordLanes) {
    m_cursor.read_lane = 0;
    m_cursor.read_engine = 0;
    const uint32_t row_step = KernelRows() + 4 / lanes;
    // For a 3 x 3 kernel of 8 bits row_step is 13, so after the first 16 reads rows goes from 8 to
    // 34, first_row from 0 to 13 and valid_row from 13 to 26.
    GenSSAddInstImmU(regs.rows, carry, regs.rows, 2 * row_step);
    // Takes over valid_row before that is advanced; the other order would skip a set of kernels.
    GenGprMoveInst(regs.first_row, regs.valid_row);
    GenSSAddInstImmU(regs.valid_row, carry, regs.valid_row, row_step);
  } else if (m_cursor.read_engine == kEngineCount) {
    m_cursor.read_engine = 0;
    // A round of engines is complete, so the next one starts one address further within the same
    // kernels.
    GenSSAddInstImm(regs.first_row, carry, regs.first_row, 1);
  }
  // The old engine number has to go before the new one is added, or the two would sum: engine 1
  // followed by engine 2 would give 3.
  GenSSAndInstImm(regs.first_row, regs.first_row, static_cast<int32_t>(kReadEngineMask));
  GenSSAddInstImmU(regs.first_row, carry, regs.first_row, m_cursor.read_engine << kReadEngineShift);
}

}  // namespace tarlen
