/*
 * Generates the instructions of a convolution or deconvolution layer. Planning comes first and
 * fixes the window, the blocks of input rows, the output layout and the division of the kernels
 * into groups, loads and compress blocks; the later methods read these plans. For each block of
 * rows all kernels are walked again: records in the register RAM give the address and length of
 * each group, and one half of the parameter RAM is filled while the other is computed from. The
 * methods share the registers named in m_regs and m_kernel_regs, and pass a span of scratch
 * registers down whose positions have fixed uses within each method.
 */
#include "instblocknode/core/conv_block_node.h"

#include <algorithm>

#include "instblocknode/core/folded_row_loader.h"
#include "instblocknode/framework/branch_wait.h"
#include "instblocknode/framework/gpr_ram.h"

namespace tarlen {
namespace {

constexpr WindowFamily kFamily{
    .status_base = 0xB0000,
    .no_address = Status{0xB0009},
    .bad_output_bit_mode_message = "output data bit mode set wrong, Return = %d\n",
    .hands_over = true,
    .fifo_loop_steps_first = true,
    .rewinds_after_last_load = false,
    .source_path = "instblocknode/conv_block_node_offline"};

// AssignRegs gives out indices 0 to 13 once each and leaves the rest as scratch. A new named
// register needs a higher count here, or it would overlap the scratch ones.
constexpr uint32_t kLayerGprs = 14;
constexpr uint32_t kWorkGprs = 10;
constexpr FlagRegisterId kMoreCompressBlocksFlag = FLAG_REG_CPL_00;

// The halves of the parameter RAM interleave, so a row is two addresses from the next.
constexpr uint32_t kParaRowStep = 2;

// Four bytes of zeros, in the code of the input's elements.
uint32_t ZeroPattern(DataBitMode mode) {
  // Zero is the middle of the 8-bit and 16-bit codes, 0x80 and 0x8000, so the word repeats it four
  // times or twice. In the other modes zero is simply 0.
  if (mode == DataBitMode::k8Bit) return 0x80808080;
  return mode == DataBitMode::k16Bit ? 0x80008000 : 0;
}

}  // namespace

ConvBlockNode::ConvBlockNode(OpNode& op_node, GPRManager& gprs)
    : WindowBlockNode(op_node, gprs, kFamily) {}

// Fills m_window and m_input itself, so that this load does not depend on Initial having run on
// the node before.
Status ConvBlockNode::M2MDataLoad(const LoadRegs& regs, uint32_t count, bool last) {
  RETURN_IF_FAILED(AnalyseInputDataInfo());
  return WindowBlockNode::M2MDataLoad(regs, count, last);
}

// ---- Planning ----

Status ConvBlockNode::AnalyseInputDataInfo() {
  // The plans are assigned only after all checks have passed, so a failure leaves m_window and
  // m_input as they were.
  const OpNode& node = m_op_node;
  if (const Status status = CheckStrides(node.m_stride_w, node.m_stride_h); status != kOk)
    return status;
  if (node.m_bond_type == BondType::kBond0) {
    return LOG_FAILURE(kFamily.StatusOf(WindowFailure::kBadBondType),
                       "Layer[%s] not support bond type[%d].\n", GetName().c_str(),
                       static_cast<int>(node.m_bond_type));
  }
  if (node.m_data_bit_mode > DataBitMode::k32Bit) {
    return LOG_FAILURE(kFamily.StatusOf(WindowFailure::kBadBitMode),
                       "Layer[%s] input data bit[%d] is invalid.\n", GetName().c_str(),
                       static_cast<int>(node.m_data_bit_mode));
  }
  if (node.m_calc_type == CalcType::kNone) {
    return LOG_FAILURE(kFamily.StatusOf(WindowFailure::kBadCalcType),
                       "Layer[%s] calc type[%d] is invalid.\n", GetName().c_str(),
                       static_cast<int>(node.m_calc_type));
  }

  m_window = ConvWindowOf(m_op_node);
  m_input = InputLayout::Of(node, m_window);
  TraceWindow(node, m_window);
  return kOk;
}

// The order matters: the slices are cut from the analysed input, and the kernel plan needs to know
// from the output whether the result is handed over in memory.
Status ConvBlockNode::Initial() {
  RETURN_IF_FAILED(AnalyseInputDataInfo());
  RETURN_IF_FAILED(SliceData());
  const uint32_t pad_down = EnginePads(m_window).down;
  // With so much padding below, a window can lie wholly in it. For a kernel of 3, a stride of 2
  // and 3 rows of padding, a block of one row gives 1 + 3 < 3 + 2 and is reported. Generation goes
  // on.
  if (pad_down >= m_window.kernel_h &&
      m_buffer.rows + pad_down < m_window.kernel_h + m_window.stride_h)
    LOG_WARNING("Layer[%s] no valid data in conv calc \n", GetName().c_str());
  RETURN_IF_FAILED(AnalyseOutputDataInfo());
  RETURN_IF_FAILED(SetQuantMode());

  // The number of kernel groups whose results share one buffer word in a hand-over. If a plane
  // takes a quarter of the word's lanes, four groups fill it; without a hand-over each group
  // stands alone.
  const uint32_t word_groups = m_output.is_m2m ? kWordLanes / m_output.m2m_plane_lanes : 1;
  RETURN_IF_FAILED(KernelPlan::Make(m_op_node, m_window, m_input, word_groups, m_kernels));

  // Values for each channel travel with the kernels.
  const bool slope_per_channel =
      m_output.store.af_type == BN_PRELU && !m_op_node.m_relu.channel_shared;
  // One PReLU slope shared by all channels does not set the flag, as it is not a value per
  // channel.
  m_output.store.para_flag = m_op_node.m_bn.merged || m_op_node.m_scale.merged || slope_per_channel;

  if (const Status status = CheckAddresses(); status != kOk) return status;
  TraceTransfers(m_input.plane_bytes, CeilDiv(m_op_node.m_output_channel, m_output.store.bond),
                 m_output.plane_bytes);
  return kOk;
}

// The engine sees a folded direction as one of stride 1.
DoutMivoParaTableItem ConvBlockNode::ConvDoutRow() const {
  const KernelTaps taps = KernelTaps::Of(m_op_node, m_window);
  DoutMivoParaTableItem row = DoutRow();
  row.m_cal_round_num = m_input.w_ram_offset * taps.width * taps.height;
  row.m_dilation_width = m_op_node.m_dilation_w;
  row.m_dilation_height = m_op_node.m_dilation_h;
  // The extent of the dilated kernel, gaps included: 3 taps with a dilation of 2 cover (3 - 1) * 2
  // + 1 = 5 positions.
  row.m_kernel_width = (taps.width - 1) * m_op_node.m_dilation_w + 1;
  row.m_kernel_height = (taps.height - 1) * m_op_node.m_dilation_h + 1;
  if (m_window.fold_w) {
    row.m_conv_stride_w = 1;
    // Counted in folded columns: a width of 13 with a stride of 4 gives 4.
    row.m_pad_r_locate = CeilDiv(m_window.width, m_window.stride_w);
  }
  if (m_window.fold_h) {
    row.m_conv_stride_h = 1;
    // Only whole folded rows of padding are left to the engine. With 5 rows of padding and a
    // stride of 4 that is 1, and GenPlaneLoads passes on the remaining 5 % 4 = 1 row as pad_rows.
    row.m_pad_u = m_window.pad_up / m_window.stride_h;
  }
  return row;
}

// ---- The layer ----

Status ConvBlockNode::GenInstForBlock() {
  LOG_TRACE(TracesBlocks(),
            "==================== begin convolution instruction generating ====================\n");
  RETURN_IF_FAILED(GenConvNodeInst());
  LOG_TRACE(TracesBlocks(),
            "==================== end convolution instruction generating ======================\n");
  return kOk;
}

// The work registers are kept as a view of the caller's registers, so the caller must hold those
// until the layer has been generated.
void ConvBlockNode::AssignRegs(std::span<const ScopedGpr> gprs) {
  m_regs = {.in_addr = gprs[0],
            .in_base = gprs[1],
            .ram_addr = gprs[2],
            .blocks_left = gprs[3],
            .out_addr = gprs[10],
            .out_base = gprs[11],
            .groups_left = gprs[13],
            .work = {gprs.begin() + kLayerGprs, gprs.end()}};
  m_kernel_regs = {.index_base = gprs[12],
                   .index_addr = gprs[4],
                   .compress_blocks_left = gprs[5],
                   .record = gprs[6],
                   .loads_left = gprs[7],
                   .write_addr = gprs[8],
                   .read_addr = gprs[9]};
}

Status ConvBlockNode::GenConvNodeInst() {
  const auto gprs = TakeGprs(kLayerGprs + kWorkGprs);
  AssignRegs(gprs);
  RETURN_IF_FAILED(Initial());
  // One input row of zeros, row_pitch bytes long, in the input's own code. It is prepared only
  // when the height is folded.
  if (m_window.fold_h)
    m_para_vec.assign(m_input.row_pitch / sizeof(uint32_t), ZeroPattern(m_op_node.m_data_bit_mode));
  SetDebugInfo();

  Pulse(FLAG_REG_LAYRE_BEGIN);
  GenActivationTableLoad();
  RETURN_IF_FAILED(GenDoutRowLoad(ConvDoutRow()));
  GenCompressIndexMove(m_kernel_regs.index_base);
  GenOutputBase();

  const bool received = m_op_node.m_m2m_flag;
  // Input handed over by the previous layer is already in the buffer, so the input registers need
  // no set-up and one received block replaces the loop over rows.
  if (!received) GenInputSetUp();
  GenGprMoveInst(m_regs.out_addr, m_regs.out_base);
  received ? GenReceivedBlock() : GenRowBlocks();
  GenLayerEnd();
  return kOk;
}

void ConvBlockNode::GenPlaneLoads(const PlaneLoad& load) {
  // Without a folded height the rows can be loaded as the base class does it. Otherwise they are
  // loaded by a folding loader, and only the first block has padding rows put before its data.
  if (!m_window.fold_h) return WindowBlockNode::GenPlaneLoads(load);
  const FoldedRows rows{.fold = m_window.stride_h,
                        .pad_rows = load.is_first_block ? m_window.pad_up % m_window.stride_h : 0,
                        .rows = m_load_rows,
                        .is_first_block = load.is_first_block};
  FoldedRowLoader(*this, m_regs, load.work, m_input, LaneLoad(0), rows)
      .Generate(load.planes, load.report);
}

void ConvBlockNode::GenEngineSetUp() { GenConvMatrixSetInst(m_op_node.m_output_channel); }

// Enables an engine for each of `channels`, with the input lanes and the columns that exist.
void ConvBlockNode::GenConvMatrixSetInst(uint32_t channels) {
  // Folding turns the positions within a stride into further input channels: 3 channels folded 4
  // by 4 become 48 inputs. The number of lanes is then capped at a word, or at half a word for
  // 16-bit input.
  const uint32_t inputs =
      m_op_node.m_input_channel * m_window.FoldedColumns() * m_window.FoldedRows();
  const uint32_t lanes = std::min(inputs, m_input.is_16bit ? kWordLanes / 2 : kWordLanes);
  // One bit for each lane in use, so 3 lanes give binary 111. Engines beyond the channels are
  // switched off with a mask of 0.
  const uint32_t mask = ColumnMask() | ((1u << lanes) - 1);
  for (uint32_t engine = 0; engine < m_input.engines; ++engine)
    GenMatrixSetInst(engine < channels, engine, engine < channels ? mask : 0);
}

// ---- One block ----

void ConvBlockNode::GenBlock(bool last) {
  const KernelRegs& regs = m_kernel_regs;
  const GprId ram_line = m_regs.work[0], len = m_regs.work[1], carry = m_regs.work[2];
  const uint32_t groups = m_kernels.compress_blocks.First();
  const uint32_t record_bytes = groups * KernelPlan::kRecordBytes;

  // Each block of rows needs all kernels again, so the index is read from its start every time.
  GenGprMoveInst(regs.index_addr, regs.index_base);
  GenGprMoveInstImm(ram_line, 0);
  GenGprMoveInstImmU(len, CeilAlign(record_bytes, gpr_ram::kLineBytes));
  GenGprMoveInstImmU(regs.compress_blocks_left, m_kernels.compress_blocks.count);
  GenGprLoadInst(ram_line, len, regs.index_addr, carry, INTER_BASE_TYPE);
  // Advances by the exact size of the records, not by the rounded length of the load. The next
  // load therefore starts at the first unread record even if this one fetched some bytes beyond
  // its end.
  GenSSAddInstImmU(regs.index_addr, carry, regs.index_addr, record_bytes);

  // Starts bringing in the next block's input while this block is computed; the last block has no
  // successor to fetch.
  if (m_buffer.ping_pong && !last) GenPrefetchStart();
  GenWaitForBlock();
  GenLoadCount(groups);
  if (m_output.is_m2m) SetConvLoadParam(m_regs.work[0], m_regs.work[1]);

  // The first compress block is already loaded, so it no longer counts as left. Resetting the
  // record pointer afterwards makes the first kernel load begin with its first record.
  GenSSSubInstImm(regs.compress_blocks_left, m_regs.work[0], regs.compress_blocks_left, 1);
  GenGprMoveInstImm(regs.record, 0);
  GenConvNodeCompTableBlockInst(last);
}

void ConvBlockNode::GenWaitForBlock() {
  const FlagBits records = Bits(FLAG_REG_GPR_LOAD_DONE);
  const FlagBits ping = records | Bits(FLAG_REG_DATA_LOAD_PING_DONE);
  // A block without input rows, or one whose input was handed over, has no load of its own to wait
  // for. The records are still needed.
  if (m_block.in == 0 || m_op_node.m_m2m_flag) {
    Wait(records);
  } else if (m_buffer.ping_pong) {
    GenWaitForPrefetchedBlock(records);
  } else if (m_window.fold_h) {
    // The last of the row-by-row loads may have gone on into the other half.
    GenWaitByHalf(ping, records | Bits(FLAG_REG_DATA_LOAD_PONG_DONE));
  } else {
    Wait(ping);
  }
}

void ConvBlockNode::GenConvNodeCompTableBlockInst(bool last) {
  const KernelRegs& regs = m_kernel_regs;
  const Portions& loads = m_kernels.loads;
  const WorkRegs work = m_regs.work;

  if (m_output.is_m2m) GenConsumerRamAddr();
  // The first load goes into half 0 and is started before anything is computed.
  GenGprMoveInstImm(regs.write_addr, 0);
  GenKernelGroupLoadInst(loads.First(), work);
  GenSSSubInstImm(regs.loads_left, work[0], regs.loads_left, 1);
  // Starts at 1 because GenCalcOneGroupKernelInst flips the half before it reads, which brings the
  // first calculation to half 0.
  GenGprMoveInstImm(regs.read_addr, 1);

  GenAllButTwoLoads(last);
  // The last two loads are special: the final one may be shorter, and nothing is loaded while it
  // is computed. With 5 loads, three go through the general path, load 5 is fetched while load 4
  // is computed, and load 5 is computed alone.
  if (loads.count > 1) {
    GenLoadAheadAndCalc(loads.last, work, /*count_carry=*/work[2], last);
    Wait(FLAG_REG_DOUT_DONE);
  }
  GenCalcOneGroupKernelInst(loads.last, work, {.last_block = last, .last_load = true});

  if (PrefetchesInGroups(last)) GenInputLoad({m_groups.last_planes, work, /*report=*/true});
  if (m_output.is_m2m) {
    Wait(FLAG_REG_DOUT_DONE);
    GenWaitForHandOver();
  } else {
    // The second flag belongs to the report that GenCalcOneGroupKernelInst requests for the last
    // load of the last block, so only that block waits for it.
    last ? Wait(FLAG_REG_DOUT_DONE, FLAG_REG_DOUT_DOUT_DONE) : Wait(FLAG_REG_DOUT_DONE);
  }
}

// The loads go in units, and the consumer's loads for a unit stand before its calculation. Without
// a hand-over a unit is one load.
void ConvBlockNode::GenAllButTwoLoads(bool last) {
  // The loop counter occupies work[0], so the body of a unit gets the registers behind it and
  // cannot overwrite the count.
  const WorkRegs work = m_regs.work, inner = work.subspan(1);
  const uint32_t unit_loads = m_kernels.hand_over_loads;
  const uint32_t unit_groups = unit_loads * m_kernels.loads.size;
  const uint32_t units = CeilDiv(m_kernels.loads.count, unit_loads);

  uint32_t computed = 0;
  const auto gen_unit = [&](uint32_t loads) {
    if (m_output.is_m2m) GenHandOver(inner, unit_groups, /*last=*/false);
    for (uint32_t load = 0; load < loads; ++load) GenNormalGroupLoadCalcInst(inner, last);
  };
  if (units > 2) {
    const GprId units_left = work[0], carry = work[1];
    // All but the last two units are alike and share one loop. Take 7 loads in units of 2, which
    // makes 4 units: the loop computes 4 loads, the third unit adds 1, and 2 are left for the
    // caller.
    GenGprMoveInstImmU(units_left, units - 2);
    // The jump needs an instruction to return to, and this move serves as its target.
    auto* next_unit = GenGprMoveInstImm(carry, 0);
    gen_unit(unit_loads);
    GenSSSubInstImm(units_left, carry, units_left, 1);
    GenGotoConInst(units_left, next_unit);
  }
  if (units > 1) {
    // One load short of a unit, because the last unit may consist of a single load and the caller
    // must still find two loads to compute.
    gen_unit(unit_loads - 1);
    computed = (units - 1) * unit_loads - 1;
  }

  // The last unit takes the groups that remain: 26 groups in loads of 4 and units of 2 loads leave
  // 26 - 3 * 8 = 2.
  if (m_output.is_m2m)
    GenHandOver(inner, m_kernels.groups - (units - 1) * unit_groups, /*last=*/true);
  // Loads of the last unit beyond the two kept for the caller. In units of 2, 8 loads give one
  // pass here and 7 give none.
  for (; computed + 2 < m_kernels.loads.count; ++computed) GenNormalGroupLoadCalcInst(work, last);
}

void ConvBlockNode::GenNormalGroupLoadCalcInst(WorkRegs work, bool last) {
  GenLoadAheadAndCalc(m_kernels.loads.size, work, /*count_carry=*/work[0], last);
  // While loads are left in the current compress block, this jumps over fetching the next one. The
  // final kernel load does not come through here, so no records are requested after the last
  // compress block.
  auto* records_left = GenGotoConInst(m_kernel_regs.loads_left);
  if (m_kernels.compress_blocks.count > 1) GenNextCompressBlock(work);
  Land(records_left);
  Wait(FLAG_REG_DOUT_DONE);
}

// Starts a load of `groups` into the free half, and computes the full load in the other.
void ConvBlockNode::GenLoadAheadAndCalc(uint32_t groups, WorkRegs work, GprId count_carry,
                                        bool last) {
  const KernelRegs& regs = m_kernel_regs;
  // Loading moves the address by an even step for each group, so bit 0 still names the half. The
  // mask drops the rows and the flip selects the other half: with 5 rows a group, 31 becomes 1 and
  // then 0.
  GenSSAndInstImm(regs.write_addr, regs.write_addr, 1);
  GenSSXorInstImm(regs.write_addr, regs.write_addr, 1);
  GenKernelGroupLoadInst(groups, work);
  GenSSSubInstImm(regs.loads_left, count_carry, regs.loads_left, 1);

  GenCalcOneGroupKernelInst(m_kernels.loads.size, work, {.last_block = last});
  // Moves past the last group of the load; GenInnerGroups has already advanced past the ones
  // before it.
  GenSSAddInstImmU(m_regs.out_addr, work[0], m_regs.out_addr, m_output.group_step);
}

void ConvBlockNode::GenKernelGroupLoadInst(uint32_t groups, WorkRegs work) {
  const KernelRegs& regs = m_kernel_regs;
  const GprId addr = work[0], len = work[1], carry = work[2], groups_left = work[3];
  const auto gen_group = [&](bool report) {
    // A record is two consecutive entries, first the address and then the length. The pointer
    // advances with each read, so the groups of successive loads follow without being counted
    // here.
    for (const GprId field : {addr, len}) {
      GenGprMoveInst(field, regs.record, GPR_RAM_TO_GPR);
      GenSSAddInstImm(regs.record, carry, regs.record, 1);
    }
    GenParaLoadInst(regs.write_addr, len, addr, /*engine=*/0, DW_MODE_64, report, INTER_BASE_TYPE);
  };

  // Only the last group reports, so the flag that the calculation waits for stands for the whole
  // load. The loop is left out for a single group, as its counter would start at 0.
  if (groups > 1) {
    GenGprMoveInstImmU(groups_left, groups - 1);
    const auto next_group = Here();
    gen_group(/*report=*/false);
    GenSSAddInstImmU(regs.write_addr, carry, regs.write_addr, kParaRowStep * m_kernels.group_rows);
    GenSSSubInstImm(groups_left, carry, groups_left, 1);
    GenGotoConInst(groups_left, next_group);
  }
  gen_group(/*report=*/true);
}

// ---- The compress index ----

void ConvBlockNode::GenNextCompressBlock(WorkRegs work) {
  const KernelRegs& regs = m_kernel_regs;
  const Portions& blocks = m_kernels.compress_blocks;

  InstructionBase* loaded = nullptr;
  if (blocks.count > 2) {
    // With more than two compress blocks, the size of the next one is known only at run time: it
    // is a full one as long as more than one is left. With 3 blocks, 2 are left the first time and
    // 1 the second. With just two, the next is the last and needs no branch.
    GenSSGtInstImmToFlag(kMoreCompressBlocksFlag, regs.compress_blocks_left, 1);
    auto* last_block = GenGotoConInstFlag(kMoreCompressBlocksFlag, {}, false);
    GenRecordLoad(blocks.size, work);
    // Only a full block moves the index on, because nothing is read from it after the last one.
    GenSSAddInstImmU(regs.index_addr, work[0], regs.index_addr,
                     blocks.size * KernelPlan::kRecordBytes);
    loaded = GenGotoInst();
    Land(last_block);
  }
  GenRecordLoad(blocks.last, work);

  Land(loaded);
  GenSSSubInstImm(regs.compress_blocks_left, work[0], regs.compress_blocks_left, 1);
  GenGprMoveInstImm(regs.record, 0);
  // The next kernel load reads its addresses from these records, so they must have arrived before
  // the method ends.
  Wait(FLAG_REG_GPR_LOAD_DONE);
}

void ConvBlockNode::GenRecordLoad(uint32_t groups, WorkRegs work) {
  const GprId ram_line = work[0], len = work[1], ddr_high = work[2];
  GenGprMoveInstImm(ram_line, 0);
  // The register RAM is filled in whole lines, so the length is rounded up. GenLoadCount still
  // counts the real groups and ignores the surplus.
  GenGprMoveInstImmU(len, CeilAlign(groups * KernelPlan::kRecordBytes, gpr_ram::kLineBytes));
  GenGprLoadInst(ram_line, len, m_kernel_regs.index_addr, ddr_high, INTER_BASE_TYPE);
  GenLoadCount(groups);
}

void ConvBlockNode::GenLoadCount(uint32_t groups) {
  // Rounded up so that a partly filled load counts too: 10 groups in loads of 4 are 3 loads.
  GenGprMoveInstImmU(m_kernel_regs.loads_left, CeilDiv(groups, m_kernels.loads.size));
}

// ---- The calculation ----

// Computes the load that lies in the other half than the one before.
void ConvBlockNode::GenCalcOneGroupKernelInst(uint32_t groups, WorkRegs work, LoadPlace place) {
  const GprId read_addr = m_kernel_regs.read_addr;
  const GprId passes_left = work[0], first_row = work[1], end_row = work[2], carry = work[3];

  // The kernels begin behind the bias row.
  GenSSXorInstImm(read_addr, read_addr, 1);
  // Removes the row offset left by the previous load, so that only the flipped half bit remains.
  // Starting from 1, the address becomes 0 and then 2, the first kernel row of half 0; the next
  // load begins at 3.
  GenSSAndInstImm(read_addr, read_addr, 1);
  GenSSAddInstImm(read_addr, work[0], read_addr, kParaRowStep);

  // work[0] is borrowed here for the half and becomes the pass counter only further down. The wait
  // is for the load into the very half that is about to be read.
  GenSSAndInstImm(work[0], read_addr, 1);
  GenBranchWait(*this, work[0], Bits(FLAG_REG_PARA_LOAD_PING_DONE),
                Bits(FLAG_REG_PARA_LOAD_PONG_DONE));
  GenGprMoveInstImm(first_row, 0);
  GenSSAddInstImmU(end_row, work[0], first_row, m_kernels.group_rows);

  // One pass fewer than needed is looped, so that the last group can be generated apart. For 7
  // groups and 4 to a word, the loop runs once over 4 groups, 2 more follow, and the seventh is
  // computed on its own.
  const uint32_t passes = CeilDiv(groups, m_kernels.word_groups) - 1;
  if (passes > 0) {
    GenGprMoveInstImmU(passes_left, passes);
    const auto next_pass = Here();
    GenInnerGroups(m_kernels.word_groups, work, place.last_block);
    GenSSSubInstImm(passes_left, carry, passes_left, 1);
    GenGotoConInst(passes_left, next_pass);
  }
  GenInnerGroups(groups - passes * m_kernels.word_groups - 1, work, place.last_block);

  // The last group may have fewer channels than there are engines: 70 channels on 32 engines leave
  // 6. The surplus engines are switched off only now, because the groups before it are full.
  const uint32_t odd_channels = m_op_node.m_output_channel % m_input.engines;
  if (place.last_load && odd_channels != 0) GenConvMatrixSetInst(odd_channels);
  GenGroupCalc(work, place.last_block, place.last_load && place.last_block && !m_output.is_m2m);
  if (PrefetchesInGroups(place.last_block)) {
    GenPrefetchPoll(work.subspan(3),
                    place.last_load ? std::nullopt : std::optional(FLAG_REG_KERNEL_RELOAD_DONE));
  }
  // The output is not waited for here. Callers wait for FLAG_REG_DOUT_DONE themselves, after they
  // have generated what can run alongside the calculation.
  Wait(FLAG_REG_KERNEL_RELOAD_DONE);
}

// Groups that another of the same load follows.
void ConvBlockNode::GenInnerGroups(uint32_t count, WorkRegs work, bool last_block) {
  const GprId read_addr = m_kernel_regs.read_addr;
  const GprId first_row = work[1], end_row = work[2], carry = work[3];
  for (uint32_t group = 0; group < count; ++group) {
    GenGroupCalc(work, last_block, /*report=*/false);
    if (PrefetchesInGroups(last_block))
      GenPrefetchPoll(work.subspan(3), FLAG_REG_KERNEL_RELOAD_DONE);
    // Both waits come before the registers advance, so the group has been computed and put out
    // when the next one begins.
    Wait(FLAG_REG_KERNEL_RELOAD_DONE, FLAG_REG_DOUT_DONE);

    GenSSAddInstImmU(m_regs.out_addr, carry, m_regs.out_addr, m_output.group_step);
    // The step is even, so the address stays in its half of the parameter RAM. It must match the
    // step used for writing in GenKernelGroupLoadInst.
    GenSSAddInstImmU(read_addr, carry, read_addr, kParaRowStep * m_kernels.group_rows);
    GenSSAddInstImmU(first_row, carry, first_row, m_kernels.group_rows);
    GenSSAddInstImmU(end_row, carry, end_row, m_kernels.group_rows);
  }
}

// The store stands before the calculation that feeds it.
void ConvBlockNode::GenGroupCalc(WorkRegs work, bool last_block, bool report) {
  // The row range in work[1] and work[2] must survive from group to group, so the scratch
  // registers for the store and the operands start at work[3].
  const GprId first_row = work[1], end_row = work[2];
  const GprId operand = work[3], tiles = work[4], extent = work[5];

  // Rows as the engine counts them: folded, or spread out with a gap behind all but the very last.
  const uint32_t fold = m_window.FoldedRows();
  // Padding that does not fill a folded row counts together with the data. With a fold of 4, 5
  // rows of padding and 15 input rows, (1 + 15) / 4 gives 4 rows, and the one whole padding row
  // goes to the engine separately.
  const uint32_t rows = CeilDiv(m_block_pad_up % fold + m_block.in, fold);
  const uint32_t spread = m_window.deconv_stride_h;

  GenBlockStore(work.subspan(3), report);

  GenGprMoveInstImmU(operand, m_kernels.kernel_bytes);
  GenGprMoveInstImmU(tiles, BlockTiles());
  GenParaReadInst(operand, m_kernel_regs.read_addr, first_row, end_row, /*mask=*/0,
                  /*mask_start=*/0, tiles, m_input.is_16bit);

  GenBlockRamAddr(operand);
  GenGprMoveInstImmU(tiles, BlockTiles());
  // For a deconvolution stride of 2, 4 rows spread over 8, but over 7 in the last block, which has
  // no gap after its final row. Without spreading both forms give the plain row count.
  GenGprMoveInstImmU(extent, last_block ? (rows - 1) * spread + 1 : rows * spread);
  GenConvCalcInst(operand, tiles, extent, m_block_pad_up / fold, m_window.pad_left,
                  m_input.is_16bit, m_window.is_deconv);
}

}  // namespace tarlen
