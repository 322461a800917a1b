// Order 0231. The map goes through the buffer in windows of input rows, and the channels of a
// window in chunks. While one chunk is stored from one half, the next loads into the other; the
// windows are a loop of the generated program, and the chunks of a window are unrolled.

#include <algorithm>

#include "instblocknode/framework/control.h"
#include "instblocknode/framework/vector_templates.h"
#include "instblocknode/movement/permute_block_node.h"
#include "isa/memory_units.h"

namespace tarlen {
namespace {

constexpr uint32_t kLoadGroupStep = 32;    // of the RAM address, from one line group to the next
constexpr uint32_t kLinesInBuffer = 2048;  // of both halves, interleaved
constexpr uint32_t kLaneMask = 15;

uint32_t Up(uint32_t x, uint32_t y) { return static_cast<uint32_t>(CeilDiv(x, y)); }

}  // namespace

void PermuteBlockNode::InitParametersFor0231(GprVariable& in_addr, GprVariable& out_addr) {
  m_next_bond = FirstConsumer()->m_bond_type;
  m_out_quant_delta = 0;
  m_out_quant_mode = OUT_NO_QUANT;
  m_plan.in_elem_bytes = m_plan.work_elem_bytes;
  m_scratch = TakeGpr();

  AssignInputAddr(in_addr, m_scratch);
  AssignOutputAddr(out_addr, m_scratch);

  m_plan.in_align = m_plan.out_align = m_op_node.m_align_bytes;
  m_plan.in = {static_cast<uint32_t>(m_op_node.m_input_channel),
               static_cast<uint32_t>(m_op_node.m_input_height),
               static_cast<uint32_t>(m_op_node.m_input_width)};
  m_plan = Plan0231(m_plan);
}

void PermuteBlockNode::GenInstForBlockFor0231(GprVariable& in_addr, GprVariable& out_addr) {
  const PermutePlan& p = m_plan;
  const uint32_t channels = p.in.channel, height = p.in.height, width = p.in.width;
  Control::SetSharedGpr(*this, m_scratch);
  InitIbdTableLoad();
  LoadVpuDoutRow(/*rest_units=*/0);
  if (m_op_node.IsVarLengthOutput()) GenVarLengthPrologue(in_addr, out_addr);

  auto [load_half, store_half, ptr, load_start, load_count, store_start, store_count, more] =
      Variables<8>();
  Control loop(*this);
  load_half = 0;
  store_half = 0;
  ptr = 0;
  load_start = 0;
  load_count = 0;
  store_start = 0;
  store_count = 1;
  const Window load{load_start, load_count}, store{store_start, store_count};

  AdvanceWindow(ptr, load, store, height);
  Chunk prev{0, std::min(channels, p.slice_size)};
  UpdateIbdTableLoad(prev.count);
  const uint32_t first_lanes = std::min(prev.count, p.load_lanes);
  for (uint32_t lane = 0; lane < first_lanes; ++lane)
    GenDataLoadFor0231(in_addr, load, load_half, prev, lane, lane + 1 == first_lanes);
  WaitPingPongLoad(*this, load_half);

  const auto gen_next_chunk = [&](const Chunk& chunk, const Window& store_window, bool last_chunk) {
    UpdateIbdTableLoad(chunk.count);
    UpdateDoutTableLoad();
    store_half = load_half;
    load_half = load_half == 0;
    GenMixtureLoadStoreFor0231({in_addr, load, load_half, chunk},
                               {out_addr, store_window, store_half, prev}, last_chunk);
    WaitPingPongLoad(*this, load_half);
    prev = chunk;
  };
  while (prev.End() < channels) {
    const uint32_t start = prev.End();
    gen_next_chunk({start, std::min(p.slice_size, channels - start)}, load, false);
  }

  if (height > p.window_rows) {
    loop.InitWhile();
    more.Rebind(height > ptr);
    loop.BeginWhile(more);
    AdvanceWindow(ptr, load, store, height);
    for (uint32_t start = 0; start < channels; start += p.slice_size) {
      const bool first = start == 0;
      gen_next_chunk({start, std::min(p.slice_size, channels - start)}, first ? store : load,
                     first);
    }
    loop.EndWhile();
  }

  AdvanceWindow(ptr, load, store, height);
  UpdateDoutTableLoad();
  store_half = load_half;
  load_half = load_half == 0;
  GprVariable position(*this);
  position = 0;
  loop.InitWhile();
  more.Rebind(width - 1 > position);
  loop.BeginWhile(more);
  GenSaveDataFor0231(out_addr, store, store_half, prev, position, false, true);
  position += 1;
  loop.EndWhile();
  GenSaveDataFor0231(out_addr, store, store_half, prev, position, true, true);
  m_scratch.Free();
}

// The data carry a count of valid points for each picture; the pictures' maps lie one after
// another, and the offset of this one is left in REG_FLX_PIC_CNT for the nodes behind.
void PermuteBlockNode::GenVarLengthPrologue(GprVariable& in_addr, GprVariable& out_addr) {
  GprVariable input_offset(*this, REG_FLX_PIC_CNT), loop_count(*this, REG_FLX_LOOP_COUNT);
  auto [total, valid, dummy] = Variables<3>();
  total = 0;
  in_addr += input_offset;
  Control branch(*this);
  branch.If(loop_count);
  loop_count -= 1;
  GenGprMoveInst(valid, loop_count, GPR_RAM_TO_GPR);
  total += valid;
  GenSSMulInstImm(valid, dummy, valid, CeilAlign(4 * m_plan.in.height, m_plan.in_align));
  out_addr += valid;
  branch.Endif();
  input_offset = total;
}

void PermuteBlockNode::AdvanceWindow(GprVariable& ptr, const Window& load, const Window& store,
                                     uint32_t total) {
  store.start = load.start;
  store.count = load.count;
  load.start = ptr;
  ptr += m_plan.window_rows;
  GprVariable more(*this);
  Control branch(*this);
  more.Rebind(total > ptr);
  branch.If(more);
  load.count = m_plan.window_rows;
  branch.Else();
  load.count = total - load.start;
  ptr = total;
  branch.Endif();
}

// Channels start + lane, start + lane + load_lanes, ... go to byte lane `lane` of their lines.
void PermuteBlockNode::GenDataLoadFor0231(const GprVariable& in_addr, const Window& window,
                                          const GprVariable& half, const Chunk& chunk,
                                          uint32_t lane, bool last) {
  const PermutePlan& p = m_plan;
  auto [low, high, len, offset, ram, count, more] = Variables<7>();
  {
    const GprVariable row_offset = window.start * p.in_row_stride;
    const GprVariable window_addr = in_addr + row_offset;
    low = window_addr + (chunk.start + lane) * p.in_plane_stride;
  }
  high = 0;
  len = window.count * p.in_row_stride;
  offset = 0;
  ram = half;
  count = Up(chunk.count - lane, p.lanes_per_line) - (last ? 1 : 0);

  const LoadRegs regs{ram, len, low, high, offset};
  const LoadOptions options{.mask_start = (lane * p.work_elem_bytes) & kLaneMask,
                            .mask = p.work_elem_bytes & kLaneMask,
                            .quant_mode = m_in_quant_mode,
                            .quant_delta = m_in_quant_delta};
  Control loop(*this);
  loop.InitWhile();
  more.Rebind(count > 0);
  loop.BeginWhile(more);
  GenDataLoadInst(regs, options);
  low += p.load_lanes * p.in_plane_stride;
  ram += kLoadGroupStep;
  count -= 1;
  loop.EndWhile();
  if (!last) return;
  LoadOptions reporting = options;
  reporting.report_flag = true;
  GenDataLoadInst(regs, reporting);
}

// Position `position` of every row of the window: output channel h, row `position`, at the
// chunk's first channel.
void PermuteBlockNode::GenSaveDataFor0231(const GprVariable& out_addr, const Window& window,
                                          const GprVariable& half, const Chunk& chunk,
                                          const GprVariable& position, bool last, bool last_chunk) {
  const PermutePlan& p = m_plan;
  const uint32_t units = Up(chunk.count, p.lanes_per_line);
  auto [trans_len, ram_id, line, more, ddr, rows, height, width, ddr_len] = Variables<9>();
  trans_len = units * kLineBytes;
  ram_id = position % kPermuteRams;
  {
    const GprVariable group = position / kPermuteRams;
    const GprVariable group_line = group * (2 * units);
    line = group_line + half;
  }
  GenLineWrap(line);

  {
    const GprVariable plane_offset = window.start * p.out_plane_stride;
    const GprVariable window_addr = out_addr + plane_offset;
    const GprVariable row_offset = position * p.out_row_stride;
    const GprVariable row_addr = window_addr + row_offset;
    ddr = row_addr + chunk.start * p.out_elem_bytes;
  }
  if (last)
    rows = window.count - 1;
  else
    rows = window.count;
  height = 1;
  width = 4 * units;
  // The last chunk ends the row, so its store takes the padding of the aligned row as well, the
  // rest units of the output unit. A chunk that begins inside an alignment unit needs them on top
  // of its own units, which rounding its units up to the alignment would not always give.
  ddr_len = last_chunk ? units + p.OutRestUnits() : units;

  const StoreRegs regs{ddr, ddr_len, height, width};
  const StoreOptions options{.bond = static_cast<uint32_t>(m_next_bond),
                             .quant_mode = m_out_quant_mode,
                             .quant_delta = m_out_quant_delta,
                             .data_mode = VECTOR_128_MODE,
                             .upload_flag = m_op_node.IsReported()};
  Control loop(*this);
  loop.InitWhile();
  more.Rebind(rows > 0);
  loop.BeginWhile(more);
  GenDataStoreInst(regs, options);
  GenDataTransInst(line, trans_len, ram_id);
  line += 2 * units * Up(p.in.width, kPermuteRams);
  GenLineWrap(line);
  ddr += p.out_plane_stride;
  rows -= 1;
  Wait(FLAG_REG_DOUT_DONE);
  loop.EndWhile();
  if (!last) return;
  StoreOptions reporting = options;
  reporting.report_flag = true;
  GenDataStoreInst(regs, reporting);
  GenDataTransInst(line, trans_len, ram_id);
  Wait(FLAG_REG_DOUT_DONE, FLAG_REG_DOUT_DOUT_DONE);
}

void PermuteBlockNode::GenLineWrap(GprVariable& line) {
  GprVariable past_end(*this);
  Control branch(*this);
  past_end.Rebind(line > kLinesInBuffer - 1);
  branch.If(past_end);
  line -= kLinesInBuffer;
  line += 1;
  branch.Endif();
}

// The loads of the next chunk go between the stores of the previous one, in small blocks.
void PermuteBlockNode::GenMixtureLoadStoreFor0231(const ChunkSide& load, const ChunkSide& store,
                                                  bool last_chunk) {
  const uint32_t width = m_plan.in.width;
  GprVariable position(*this);
  if (last_chunk) {
    UpdateDoutTableLoad();
  } else {
    GprVariable set(*this);
    GenConfig(CONFIG_DOUT_REST_BYTE, set, 0);
  }
  const uint32_t lanes = std::min(load.chunk.count, m_plan.load_lanes);
  const uint32_t loads_per_block = Up(lanes, width);
  const uint32_t rows_per_block = Up(width, lanes);
  position = 0;

  uint32_t lane = 0;
  const auto gen_loads = [&](uint32_t up_to) {
    for (; lane < up_to; ++lane)
      GenDataLoadFor0231(load.addr, load.window, load.half, load.chunk, lane, lane + 1 == lanes);
  };
  uint32_t done = 0;
  uint32_t stored = 0;
  while (true) {
    gen_loads(std::min(lane + loads_per_block, lanes));
    const uint32_t end = done + rows_per_block;
    if (end > width) {
      gen_loads(lanes);
      stored = done;
      break;
    }
    GenStoreLoop0231(store.addr, store.window, store.half, store.chunk, position, end, last_chunk);
    if (lane == lanes) {
      stored = end;
      break;
    }
    done = end;
    if (end >= width) {
      gen_loads(lanes);
      stored = done;
      break;
    }
  }
  if (stored < width)
    GenStoreLoop0231(store.addr, store.window, store.half, store.chunk, position, width,
                     last_chunk);
}

void PermuteBlockNode::GenStoreLoop0231(const GprVariable& out_addr, const Window& store,
                                        const GprVariable& store_half, const Chunk& chunk,
                                        GprVariable& position, uint32_t end, bool last_chunk) {
  GprVariable more(*this);
  Control loop(*this);
  loop.InitWhile();
  more.Rebind(end > position);
  loop.BeginWhile(more);
  GenSaveDataFor0231(out_addr, store, store_half, chunk, position, false, last_chunk);
  position += 1;
  loop.EndWhile();
}

// The two offsets of the input buffer's row that depend on the chunk.
void PermuteBlockNode::UpdateIbdTableLoad(uint32_t channels) {
  const uint32_t units = Up(channels, m_plan.lanes_per_line);
  GprVariable set(*this);
  GenConfig(CONFIG_IBD_W_RAM_OFFSET, set, units);
  GenConfig(CONFIG_IBD_H_RAM_OFFSET, set, units * Up(m_plan.in.width, kPermuteRams));
}

void PermuteBlockNode::UpdateDoutTableLoad() {
  GprVariable set(*this);
  GenConfig(CONFIG_DOUT_REST_BYTE, set, m_plan.OutRestUnits());
}

}  // namespace tarlen
