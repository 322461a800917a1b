// Order 0312. Input channels, or column slices of one channel, come into the buffer unchanged;
// column stores transpose them on the way out. Each pooling pass reads the element at one byte
// lane of every buffered line, and the output unit writes it as output rows at the address of the
// store issued just before the pass.

#include <algorithm>

#include "instblocknode/framework/control.h"
#include "instblocknode/framework/gpr_ram.h"
#include "instblocknode/framework/vector_templates.h"
#include "instblocknode/movement/permute_block_node.h"
#include "isa/memory_units.h"

namespace tarlen {
namespace {

constexpr uint32_t kLoadGroupStep = 32;
constexpr uint32_t kPassStep = 2;  // of the pooling source, from one line position to the next
constexpr uint32_t kLaneMask = 15;
constexpr uint32_t kColumnBitBase = 16;
constexpr uint32_t kRowsPerGroup = 16;  // of a slice, before the next line group

// Proposal indices are loaded 256 at a time, four to a 16-byte line.
constexpr uint32_t kProposalGroup = 256;
constexpr uint32_t kRoiHeaderBytes = 16;
constexpr uint32_t kRoiHeaderLengthWord = 3;
constexpr uint32_t kIndexBytes = 4;

uint32_t Up(uint32_t x, uint32_t y) { return static_cast<uint32_t>(CeilDiv(x, y)); }

}  // namespace

Status PermuteBlockNode::InitParametersFor0312(GprVariable& in_addr, GprVariable& out_addr) {
  m_scratch = TakeGpr();
  in_addr = InputAddr();
  out_addr = OutputAddr();
  const OpNode& node = m_op_node;
  m_plan.in_align = m_plan.out_align = node.m_align_bytes;
  m_plan.in = {static_cast<uint32_t>(node.m_input_channel),
               static_cast<uint32_t>(node.m_input_height),
               static_cast<uint32_t>(node.m_input_width)};
  m_plan.out = {static_cast<uint32_t>(node.m_output_channel),
                static_cast<uint32_t>(node.m_output_height),
                static_cast<uint32_t>(node.m_output_width)};
  if (Plan0312(m_plan) != kOk)
    return LOG_FAILURE(kFailure, "Layer[%s] the width[%d] exceeds 16384!\n", GetName().c_str(),
                       m_plan.out.width);
  if (!ColumnStoresStayInside(m_plan))
    return LOG_FAILURE(kPermuteStoresOutside,
                       "Layer[%s] the column stores of calc mode %d would write outside the "
                       "output channels.\n",
                       GetName().c_str(), m_plan.calc_mode);
  return kOk;
}

void PermuteBlockNode::GenInstForBlockFor0312WholeMap(GprVariable& in_addr, GprVariable& out_addr) {
  const PermutePlan& p = m_plan;
  const bool per_proposal = FollowsRoiPooling();
  GprVariable batch(*this, REG_FLX_BATCH_NUM), batch_left(*this);
  batch_left = batch;
  LoadTables0312(p.lines_per_position);

  auto [ptr, load_origin, load_count, store_origin, store_count, load_half, store_half, more,
        out_origin] = Variables<9>();
  load_half = 0;
  ptr = 0;
  load_origin = 0;
  load_count = 0;
  const Window load{load_origin, load_count}, store{store_origin, store_count};
  const auto advance = [&] { AdvanceWindow(ptr, load, store, p.in.channel); };
  const auto swap_halves = [&] {
    store_half = load_half;
    load_half = load_half == 0;
  };

  advance();
  GenDataLoadFor0312WholeMap(in_addr, load, load_half, true);
  WaitPingPongLoad(*this, load_half);
  if (p.calc_mode == 1) GenPoolMatrixSetInst(1);
  out_origin = out_addr;

  Control batch_loop(*this), window_loop(*this);
  batch_loop.InitWhile();
  more.Rebind(batch_left > 0);
  batch_loop.BeginWhile(more);
  if (per_proposal) GenRoiBlock(batch, batch_left, out_addr, out_origin);
  if (p.calc_mode == 0) GenPoolMatrixSetInst(kPermuteAllEngines);
  if (p.out.height > p.window_rows) {
    window_loop.InitWhile();
    more.Rebind(p.out.height > ptr);
    window_loop.BeginWhile(more);
    swap_halves();
    advance();
    GenMixtureLoadStoreFor0312WholeMap(in_addr, out_addr, load, load_half, store, store_half);
    WaitPingPongLoad(*this, load_half);
    window_loop.EndWhile();
  }
  batch_left -= 1;
  more.Rebind(batch_left == 0);
  batch_loop.Break(more);
  swap_halves();
  ptr = 0;
  advance();
  in_addr += p.in_total_bytes;
  GenMixtureLoadStoreFor0312WholeMap(in_addr, out_addr, load, load_half, store, store_half);
  if (!per_proposal) out_addr += p.out_total_bytes;
  WaitPingPongLoad(*this, load_half);
  batch_loop.EndWhile();

  if (p.calc_mode == 0) GenPoolMatrixSetInst(kPermuteAllEngines);
  GenColumnSweep({.out_addr = out_addr, .rows = &load, .half = load_half}, p.out.channel, true);
  GenPoolMatrixSetInst(0);
  m_scratch.Free();
}

void PermuteBlockNode::GenInstForBlockFor0312Slice(GprVariable& in_addr, GprVariable& out_addr) {
  const PermutePlan& p = m_plan;
  const bool per_proposal = FollowsRoiPooling();
  GprVariable batch(*this, REG_FLX_BATCH_NUM), batch_left(*this);
  batch_left = batch;
  LoadTables0312(Up(p.slice_size, p.calc_mode == 0 ? 16 : 8));
  auto [more, row_load, column_load, row_store, column_store, count, load_half, store_half,
        out_origin] = Variables<9>();
  more = 0;
  GenConfigSetInst(more, CONFIG_IBD_W_STEP);
  row_load = 0;
  row_store = 0;
  column_load = 0;
  load_half = 0;

  const SliceCursor at{row_load, column_load, load_half, row_store, column_store, store_half};

  GenSliceLoad0312(in_addr, at, p.slice_size);
  WaitPingPongLoad(*this, load_half);
  if (p.calc_mode == 1) GenPoolMatrixSetInst(1);
  out_origin = out_addr;

  Control batch_loop(*this), row_loop(*this), slice_loop(*this);
  batch_loop.InitWhile();
  more.Rebind(batch_left > 0);
  batch_loop.BeginWhile(more);
  if (per_proposal) GenRoiBlock(batch, batch_left, out_addr, out_origin);
  if (p.calc_mode == 0) GenPoolMatrixSetInst(kPermuteAllEngines);

  row_loop.InitWhile();
  more.Rebind(p.out.height > row_load);
  row_loop.BeginWhile(more);
  count = p.full_slices - 1;
  if (p.full_slices >= 2) {
    slice_loop.InitWhile();
    more.Rebind(count > 0);
    slice_loop.BeginWhile(more);
    NextSlice0312(at);
    GenSliceLoad0312(in_addr, at, p.slice_size);
    GenSliceStore0312(out_addr, at, p.slice_size, false);
    count -= 1;
    WaitPingPongLoad(*this, load_half);
    slice_loop.EndWhile();
  }
  NextSlice0312(at);
  GenSliceLoad0312(in_addr, at, p.last_slice_size);
  GenSliceStore0312(out_addr, at, p.slice_size, false);
  column_store = column_load;
  column_load = 0;
  row_store = row_load;
  row_load += 1;
  WaitPingPongLoad(*this, load_half);
  store_half = load_half;
  load_half = load_half == 0;
  more.Rebind(row_load > p.out.height - 1);
  row_loop.Break(more);
  GenSliceLoad0312(in_addr, at, p.slice_size);
  GenSliceStore0312(out_addr, at, p.last_slice_size, false);
  row_store = row_load;
  WaitPingPongLoad(*this, load_half);
  row_loop.EndWhile();

  batch_left -= 1;
  more.Rebind(batch_left == 0);
  batch_loop.Break(more);
  in_addr += p.in_total_bytes;
  row_load = 0;
  column_load = 0;
  GenSliceLoad0312(in_addr, at, p.slice_size);
  GenSliceStore0312(out_addr, at, p.last_slice_size, false);
  row_store = row_load;
  if (!per_proposal) out_addr += p.out_total_bytes;
  WaitPingPongLoad(*this, load_half);
  batch_loop.EndWhile();

  GenSliceStore0312(out_addr, at, p.last_slice_size, true);
  GenPoolMatrixSetInst(0);
  m_scratch.Free();
}

void PermuteBlockNode::GenSliceLoad0312(const GprVariable& in_addr, const SliceCursor& at,
                                        uint32_t size) {
  GenDataLoadFor0312Slice(in_addr, at.row_load, at.column_load, at.load_half, size, true);
}

void PermuteBlockNode::GenSliceStore0312(const GprVariable& out_addr, const SliceCursor& at,
                                         uint32_t size, bool last) {
  GenColumnSweep({.out_addr = out_addr,
                  .row = &at.row_store,
                  .column = &at.column_store,
                  .half = at.store_half,
                  .slice_size = size},
                 size, last);
}

// NOLINTNEXTLINE(readability-make-member-function-const): it emits through the variables
void PermuteBlockNode::NextSlice0312(const SliceCursor& at) {
  at.column_store = at.column_load;
  at.column_load += m_plan.slice_size;
  at.store_half = at.load_half;
  at.load_half = at.load_half == 0;
}

void PermuteBlockNode::LoadTables0312(uint32_t din_w_ram_offset) {
  Control::SetSharedGpr(*this, m_scratch);
  InitDoutMivoTable(din_w_ram_offset);
  InitIbdTableLoad();
}

bool PermuteBlockNode::FollowsRoiPooling() const {
  return !m_op_node.m_prev_nodes.empty() &&
         m_op_node.m_prev_nodes.front()->GetOpType() == OpType::kROIPooling;
}

// One load per input channel of the window; channel j lands 32 x lines_per_row lines on.
void PermuteBlockNode::GenDataLoadFor0312WholeMap(const GprVariable& in_addr, const Window& window,
                                                  const GprVariable& half, bool peel_last) {
  ChannelLoads loads = StartChannelLoads(in_addr, window, half);
  if (peel_last)
    loads.count = window.count - 1;
  else
    loads.count = window.count;
  GenChannelLoadsLeft(loads, peel_last);
}

// The loads that the count has left, and the reporting one after them.
void PermuteBlockNode::GenChannelLoadsLeft(ChannelLoads& loads, bool peel_last) {
  Control loop(*this);
  loop.InitWhile();
  loads.more.Rebind(loads.count > 0);
  loop.BeginWhile(loads.more);
  GenChannelLoad(loads, false);
  loop.EndWhile();
  if (peel_last) GenChannelLoad(loads, true);
}

PermuteBlockNode::ChannelLoads PermuteBlockNode::StartChannelLoads(const GprVariable& in_addr,
                                                                   const Window& window,
                                                                   const GprVariable& half) {
  ChannelLoads loads(*this);
  loads.zero = 0;
  {
    const GprVariable plane_offset = window.start * m_plan.in_plane_stride;
    loads.low = in_addr + plane_offset;
  }
  loads.high.Rebind(loads.zero);
  loads.offset.Rebind(loads.zero);
  loads.len = m_plan.in_plane_stride;
  loads.ram = half;
  return loads;
}

void PermuteBlockNode::GenChannelLoad(ChannelLoads& loads, bool report) {
  GenDataLoadInst({loads.ram, loads.len, loads.low, loads.high, loads.offset},
                  {.quant_mode = m_in_quant_mode,
                   .quant_delta = m_in_quant_delta,
                   .data_mode = VECTOR_128_MODE,
                   .report_flag = report});
  if (report) return;
  loads.low += m_plan.in_plane_stride;
  loads.ram += kLoadGroupStep * m_plan.lines_per_row;
  loads.count -= 1;
}

// The next window loads while the column stores of the one before empty the other half.
void PermuteBlockNode::GenMixtureLoadStoreFor0312WholeMap(
    const GprVariable& in_addr, const GprVariable& out_addr, const Window& load,
    const GprVariable& load_half, const Window& store, const GprVariable& store_half) {
  const PermutePlan& p = m_plan;
  const std::vector<uint32_t> lanes = SweepLanes(p, p.out.channel);
  const auto groups = static_cast<uint32_t>(lanes.size());
  const uint32_t loads_per_pass = Up(p.window_rows, groups);
  const uint32_t stores_per_pass = Up(groups, p.window_rows);

  ChannelLoads loads = StartChannelLoads(in_addr, load, load_half);
  loads.count = load.count - 1;
  GprVariable count_temp(*this);
  const ColumnStore target{.out_addr = out_addr, .rows = &store, .half = store_half};
  for (uint32_t group = 0; group < groups;) {
    for (uint32_t pass = 0; pass < stores_per_pass && group < groups; ++pass, ++group)
      GenColumnStore(target, p.out.channel, lanes[group], false);
    count_temp = loads_per_pass;
    Control loop(*this);
    loop.InitWhile();
    loads.more.Rebind(count_temp > 0);
    loop.BeginWhile(loads.more);
    loads.more.Rebind(loads.count == 0);
    loop.Break(loads.more);
    GenChannelLoad(loads, false);
    count_temp -= 1;
    loop.EndWhile();
    // Both are set afresh in the next pass, whose column stores need the registers they held.
    loads.more.Release();
    count_temp.Release();
  }
  GenChannelLoadsLeft(loads, true);
}

// One load per input row of the slice: rows are 2 apart in groups of 16, a group K lines on.
void PermuteBlockNode::GenDataLoadFor0312Slice(const GprVariable& in_addr, const GprVariable& row,
                                               const GprVariable& column, const GprVariable& half,
                                               uint32_t size, bool peel_last) {
  const PermutePlan& p = m_plan;
  auto [low, high, width, len, offset, ram, in_group, count, group, more] = Variables<10>();
  {
    const GprVariable plane_offset = row * p.in_plane_stride;
    const GprVariable row_addr = in_addr + plane_offset;
    const GprVariable column_offset = column * p.in_elem_bytes;
    low = row_addr + column_offset;
  }
  high = 0;
  GenConfig(CONFIG_IBD_DIN_WIDTH, width, size * p.in_elem_bytes);
  len = Up(size * p.in_elem_bytes, kLineBytes) * kLineBytes;
  const uint32_t group_lines = Up(p.slice_size, p.lanes_per_line);
  offset = 0;
  ram = half;
  in_group = 0;
  count = p.out.width - (peel_last ? 1 : 0);
  group = 1;

  const LoadRegs regs{ram, len, low, high, offset};
  const LoadOptions options{
      .quant_mode = m_in_quant_mode, .quant_delta = m_in_quant_delta, .data_mode = FC_MODE};
  Control loop(*this), branch(*this);
  loop.InitWhile();
  more.Rebind(count > 0);
  loop.BeginWhile(more);
  GenDataLoadInst(regs, options);
  low += p.in_row_stride;
  more.Rebind(kRowsPerGroup - 1 > in_group);
  branch.If(more);
  ram += kPassStep;
  in_group += 1;
  branch.Else();
  {
    const GprVariable group_start = group * (kLoadGroupStep * group_lines);
    ram = group_start + half;
  }
  in_group = 0;
  group += 1;
  branch.Endif();
  count -= 1;
  loop.EndWhile();
  if (!peel_last) return;
  LoadOptions reporting = options;
  reporting.report_flag = true;
  GenDataLoadInst(regs, reporting);
}

void PermuteBlockNode::GenPoolMatrixSetInst(uint32_t engines) {
  const uint32_t columns = std::min(m_plan.out.width, kPermuteRams);
  const uint32_t column_bits = ((1u << columns) - 1) << kColumnBitBase;
  for (uint32_t engine = 0; engine < m_plan.matrix_engines; ++engine) {
    const bool valid = engine < engines;
    GenMatrixSetInst(valid, static_cast<int32_t>(engine), valid ? column_bits | 1u << engine : 0);
  }
}

void PermuteBlockNode::InitDoutMivoTable(uint32_t din_w_ram_offset) {
  const PermutePlan& p = m_plan;
  DoutMivoParaTableItem row;
  row.m_prelu_c = m_op_node.m_relu.prelu_c;
  row.m_delta_a = m_op_node.m_dout_delta_a;
  row.m_delta_b = 0;
  row.m_beta = static_cast<uint8_t>(m_op_node.m_dout_beta);
  row.m_din_w_ram_offset = din_w_ram_offset;
  row.m_din_h_ram_offset = p.lines_per_row;
  row.m_rest_bytes = static_cast<uint8_t>((p.out_row_stride - p.out_row_bytes) / kLineBytes);
  row.m_dout_c_addr_offset = p.out_plane_stride;
  row.m_dout_width = p.out.width;
  row.m_pad_r_locate = p.out.width;
  row.m_cal_round_num = 1;
  row.m_conv_stride_w = row.m_conv_stride_h = 1;
  row.m_kernel_width = row.m_kernel_height = 1;
  row.m_dilation_width = row.m_dilation_height = 1;
  row.m_deconv_stride_w = row.m_deconv_stride_h = 1;
  if (const Status status = row.UpdateAllPara(); status != kOk) {
    // The pass-on text, here without the blank before the line end.
    return Fail(LOG_FAILURE(status, "ERROR: RUN FAILURE in line %d. Return = %d\n", __LINE__,
                            Code(status)));
  }
  LoadFullDoutRow(AddDoutRow(row));
}

// The output channels whose input columns lie at `lane` (and, in 8 bits, the three lanes after
// it), one pass per line position.
void PermuteBlockNode::GenColumnStore(const ColumnStore& target, uint32_t columns, uint32_t lane,
                                      bool last) {
  const PermutePlan& p = m_plan;
  const bool slice = target.rows == nullptr;
  const ColumnStorePlan plan = PlanColumnStore(p, columns, lane, slice);
  const uint32_t element = plan.element;
  const uint32_t passes = plan.passes;

  auto [ddr, src, len, width, height, rounds, count, more] = Variables<8>();
  const uint32_t row_units = p.out_row_stride / kLineBytes;
  const uint32_t groups = Up(p.out.width, kPermuteRams);
  if (slice) {
    const GprVariable row_offset = *target.row * p.out_row_stride;
    const GprVariable row_addr = target.out_addr + row_offset;
    const GprVariable column_offset = *target.column * p.out_plane_stride;
    const GprVariable column_addr = row_addr + column_offset;
    ddr = column_addr + element * p.out_plane_stride;
  } else {
    const GprVariable row_offset = target.rows->start * p.out_row_stride;
    const GprVariable row_addr = target.out_addr + row_offset;
    ddr = row_addr + element * p.out_plane_stride;
  }
  src = target.half;
  if (slice)
    len = row_units;
  else
    len = target.rows->count * row_units;
  width = p.out.width;
  if (slice)
    height = 1;
  else
    height.Rebind(target.rows->count);
  if (slice)
    rounds = groups;
  else
    rounds = target.rows->count * groups;
  count = passes - 1;

  const StoreRegs regs{ddr, len, height, width};
  const StoreOptions options{.bond = 1,
                             .quant_mode = m_out_quant_mode,
                             .quant_delta = m_out_quant_delta,
                             .af_type = ONLY_BATCH_NORM,
                             .upload_flag = m_op_node.IsReported()};
  const auto gen_pass = [&](bool report) {
    StoreOptions store = options;
    store.report_flag = report;
    GenDataStoreInst(regs, store);
    GenPoolCalcInst(src, rounds, height, 0, 0, {PoolMask(p), lane & kLaneMask}, p.calc_mode == 1,
                    MAX_POOL);
  };

  if (!slice || passes > 1) GenPoolMatrixSetInst(kPermuteAllEngines);
  if (passes > 1) {
    Control loop(*this);
    loop.InitWhile();
    more.Rebind(count > 0);
    loop.BeginWhile(more);
    gen_pass(false);
    src += kPassStep;
    count -= 1;
    ddr += p.lanes_per_line * p.out_plane_stride;
    Wait(FLAG_REG_DOUT_DONE);
    loop.EndWhile();
  }
  if (plan.last_switch) GenPoolMatrixSetInst(*plan.last_switch);
  gen_pass(last);
  if (last)
    Wait(FLAG_REG_DOUT_DONE, FLAG_REG_DOUT_DOUT_DONE);
  else
    Wait(FLAG_REG_DOUT_DONE);
}

// Column stores for every lane group of `columns` input columns.
void PermuteBlockNode::GenColumnSweep(const ColumnStore& target, uint32_t columns, bool last) {
  const std::vector<uint32_t> lanes = SweepLanes(m_plan, columns);
  for (size_t i = 0; i < lanes.size(); ++i)
    GenColumnStore(target, columns, lanes[i], last && i + 1 == lanes.size());
}

// Behind an ROI pooling layer each iteration is a proposal, whose map goes to the output block
// of its index. The indices lie behind a header in the ROI layer's information block.
void PermuteBlockNode::GenRoiBlock(const GprVariable& batch, const GprVariable& batch_left,
                                   GprVariable& out_addr, const GprVariable& out_origin) {
  auto [addr_high, addr_low, index, first, many, load_num, group_start] = Variables<7>();
  Control outer(*this), inner(*this);
  // At most a group of indices: `left` of them when `many` is clear.
  const auto gen_load_group = [&](const GprVariable& left) {
    Control branch(*this);
    branch.If(many);
    load_num = kProposalGroup;
    branch.Else();
    load_num = left;
    branch.Endif();
    GenLoadRoiInfo(addr_high, addr_low, load_num);
  };
  index = 0;
  first.Rebind(batch == batch_left);
  many.Rebind(batch > kProposalGroup);
  load_num = 0;
  outer.If(first);
  GetRoiInfoAddr(addr_high, addr_low);
  gen_load_group(batch);
  outer.Endif();

  {
    const GprVariable done = batch - batch_left;
    const GprVariable position = done % kProposalGroup;
    group_start.Rebind(position == 0);
  }
  outer.If(group_start);
  inner.If(first);
  inner.Else();
  GetRoiInfoAddr(addr_high, addr_low);
  {
    const GprVariable done = batch - batch_left;
    const GprVariable group = done / kProposalGroup;
    const GprVariable group_lines = group * 16;
    load_num = group_lines * 64;
  }
  {
    GprVariable carry(*this);
    carry = 0;
    GenAdd64(addr_low, addr_high, carry, load_num, load_num);
  }
  many.Rebind(batch_left > kProposalGroup);
  gen_load_group(batch_left);
  inner.Endif();
  outer.Endif();

  GetProposalIndex(index, batch, batch_left);
  const GprVariable block_offset = index * m_plan.out_total_bytes;
  out_addr = out_origin + block_offset;
}

void PermuteBlockNode::GetRoiInfoAddr(GprVariable& addr_high, GprVariable& addr_low) {
  const OpNode& roi = *m_op_node.m_prev_nodes.front();
  auto [low_word, high_word, ram_line, len, length_word, header_len, sink, carry] = Variables<8>();
  low_word = gpr_ram::kRoiAddrs + 2 * static_cast<uint32_t>(roi.m_roi.layer_index);
  high_word = low_word + 1;
  GenGprMoveInst(addr_low, low_word, GPR_RAM_TO_GPR);
  GenGprMoveInst(addr_high, high_word, GPR_RAM_TO_GPR);
  ram_line = 0;
  len = kRoiHeaderBytes;
  length_word = kRoiHeaderLengthWord;
  GenGprLoadInst(ram_line, len, addr_low, addr_high, NO_BASE_TYPE);
  Wait(FLAG_REG_GPR_LOAD_DONE);
  GenGprMoveInst(header_len, length_word, GPR_RAM_TO_GPR);
  sink = 0;
  carry = 0;
  GenAdd64(addr_low, addr_high, carry, header_len, sink);
}

void PermuteBlockNode::GenLoadRoiInfo(const GprVariable& addr_high, const GprVariable& addr_low,
                                      const GprVariable& count) {
  GprVariable ram_line(*this), len(*this);
  ram_line = 0;
  {
    const GprVariable less_one = count - 1;
    const GprVariable lines_less_one = less_one / (gpr_ram::kLineBytes / kIndexBytes);
    const GprVariable lines = lines_less_one + 1;
    len = lines * gpr_ram::kLineBytes;
  }
  GenGprLoadInst(ram_line, len, addr_low, addr_high, NO_BASE_TYPE);
  Wait(FLAG_REG_GPR_LOAD_DONE);
}

void PermuteBlockNode::GetProposalIndex(GprVariable& index, const GprVariable& batch,
                                        const GprVariable& batch_left) {
  GprVariable word(*this);
  const GprVariable done = batch - batch_left;
  word = done % kProposalGroup;
  GenGprMoveInst(index, word, GPR_RAM_TO_GPR);
}

}  // namespace tarlen
