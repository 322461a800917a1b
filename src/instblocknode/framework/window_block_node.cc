#include "instblocknode/framework/window_block_node.h"

#include <algorithm>
#include <iterator>

#include "instblocknode/framework/branch_wait.h"

namespace tarlen {
namespace {

constexpr FlagRegisterId kGroupsLeftFlag = FLAG_REG_CPL_01;

// The most channels that a producer which offers vector data can hand over.
constexpr int32_t kMaxVectorChannels = 64;

AfType AfTypeOf(ActivationType activation) {
  switch (activation) {
    case ActivationType::kNone:
      break;
    case ActivationType::kReLU:
      return BN_RELU;
    case ActivationType::kPReLU:
    case ActivationType::kAbs:
      return BN_PRELU;
    case ActivationType::kSigmoid:
    case ActivationType::kTanH:
      return BN_SIG_TANH;
  }
  return ONLY_BATCH_NORM;
}

// The bytes in which a layer computes on one element.
uint32_t CalcBytes(CalcType type) {
  if (type == CalcType::k8Bit) return 1;
  return type == CalcType::k16Bit ? 2 : kPointBytes;
}

}  // namespace

// ---- Planning ----

Status WindowBlockNode::CheckStrides(int32_t stride_w, int32_t stride_h) const {
  if (stride_w != 0 && stride_h != 0) return kOk;
  return LOG_FAILURE(m_family.StatusOf(WindowFailure::kBadStride),
                     "stride values are not correct, stride_w = %d, stride_h = %d", stride_w,
                     stride_h);
}

Status WindowBlockNode::CheckInputFormat() const {
  const OpNode& node = m_op_node;
  if (node.m_data_bit_mode > DataBitMode::k32Bit) {
    return LOG_FAILURE(m_family.StatusOf(WindowFailure::kBadBitMode),
                       "input data bit is not correct, return = %d",
                       static_cast<int>(node.m_data_bit_mode));
  }
  if (node.m_bond_type != BondType::kBond1 && node.m_bond_type != BondType::kBond4) {
    return LOG_FAILURE(m_family.StatusOf(WindowFailure::kBadBondType),
                       "input bond type is not correct, return = %d",
                       static_cast<int>(node.m_bond_type));
  }
  if (node.m_calc_type != CalcType::k8Bit && node.m_calc_type != CalcType::k16Bit) {
    return LOG_FAILURE(m_family.StatusOf(WindowFailure::kBadCalcType),
                       "input data bit is not correct, return = %d",
                       static_cast<int>(node.m_calc_type));
  }
  return kOk;
}

Status WindowBlockNode::CheckRowWords() const {
  if (m_input.h_ram_offset != 0) return kOk;
  return LOG_FAILURE(m_family.StatusOf(WindowFailure::kEmptyRow),
                     "input data size value are not correct, m_din_h_ram_offset == 0");
}

Status WindowBlockNode::RefuseKernel() const {
  return LOG_FAILURE(m_family.StatusOf(WindowFailure::kKernelTooLarge),
                     "Layer[%s] kernel size is too large, kernel_h = %d", GetName().c_str(),
                     m_window.kernel_h);
}

// A deconvolution pads the map that the engine sees by kernel_h - 1 - pad_up rows.
Status WindowBlockNode::RefusePad() const {
  const Status status = m_family.StatusOf(WindowFailure::kKernelTooLarge);
  const char* name = GetName().c_str();
  if (m_window.is_deconv) {
    const int32_t most = static_cast<int32_t>(m_window.kernel_h) - 1;
    return LOG_FAILURE(status,
                       "Layer[%s] pad_up = %d is larger than kernel_h - 1 = %d, which leaves the "
                       "first block of rows without an output row. Use a pad of at most %d.\n",
                       name, m_op_node.m_pad_up, most, most);
  }
  return LOG_FAILURE(status,
                     "Layer[%s] pad_up = %d is below 0, which leaves the first block of rows "
                     "without an output row. Use a pad of at least 0.\n",
                     name, m_op_node.m_pad_up);
}

Status WindowBlockNode::SliceData() {
  if (const Status status = CheckRowWords(); status != kOk) return status;
  m_buffer = BlockBuffer::Choose(m_window, m_input.h_ram_offset);
  const uint32_t output_height = m_op_node.m_output_height;
  const auto blocks = RowSchedule::Cut(m_window, m_buffer, output_height);
  if (!blocks) {
    return RowSchedule::LeavesFirstBlockEmpty(m_window, m_buffer, output_height) ? RefusePad()
                                                                                 : RefuseKernel();
  }
  m_blocks = *blocks;
  m_groups = LoadGroups::Cut(m_input, m_buffer.ping_pong && m_blocks.count > 1);

  // A map that fits can still take two blocks, when an H fold leaves no room for its bottom pad.
  if (m_family.hands_over && m_buffer.spare_half && m_blocks.count == 1)
    RETURN_IF_FAILED(OfferHandOver());

  // The consumer gets the half that the last block leaves free.
  OpNode* consumer = FirstConsumer();
  if (consumer && (m_output.is_m2m || m_buffer.rows == kHalfWords / m_input.h_ram_offset))
    consumer->SetM2MPingFlag(m_op_node.m_m2m_flag ? ReceivedInPong() : m_blocks.count % 2 == 0);
  m_blocks.Trace();
  return kOk;
}

Status WindowBlockNode::OfferHandOver() {
  if (m_next_block_nodes.size() != 1) return kOk;
  const Status status = LastNextBlockNode()->IsM2M(m_offered_bond);
  m_output.is_m2m = FirstConsumer()->m_m2m_flag;
  return status;
}

Status WindowBlockNode::AnalyseOutputDataInfo() {
  const OpNode* consumer = FirstConsumer();
  if (consumer && consumer->m_data_bit_mode > DataBitMode::k32Bit) {
    return LOG_FAILURE(m_family.StatusOf(WindowFailure::kBadOutputBitMode),
                       m_family.bad_output_bit_mode_message,
                       static_cast<int>(consumer->m_data_bit_mode));
  }

  StoreOptions& store = m_output.store;
  if (m_output.is_m2m) {
    store.bond = m_input.engines;
    store.output_mode = OUT_M2M_FIFO_MODE;
    m_output.m2m_plane_lanes = store.bond * CalcBytes(consumer->m_calc_type);
  } else {
    store.bond = consumer && consumer->m_bond_type == BondType::kBond4 ? 4 : 1;
    store.upload_flag = m_op_node.IsReported();
  }
  store.af_type = AfTypeOf(m_op_node.m_af_type);

  const bool packed = m_output.is_m2m || store.upload_flag;
  m_output.row_bytes = m_op_node.m_output_width * store.bond * OutputElementBytes();
  m_output.row_pitch = CeilAlign(m_output.row_bytes, packed ? kUnitBytes : m_op_node.m_align_bytes);
  m_output.plane_bytes = m_output.row_pitch * m_op_node.m_output_height;
  m_output.group_step = m_output.plane_bytes * (store.bond == 1 ? m_input.engines : 1);

  LOG_TRACE(TracesBlocks(), "output_channel = %d, output_height = %d, output_width = %d\n",
            m_op_node.m_output_channel, m_op_node.m_output_height, m_op_node.m_output_width);
  LOG_TRACE(TracesBlocks(), "output_bond_type = %d, output_mode = %d\n", store.bond,
            static_cast<int>(store.output_mode));
  return kOk;
}

Status WindowBlockNode::SetQuantMode() {
  const Status mismatch = m_family.StatusOf(WindowFailure::kBadCalcType);
  const auto calc_type = static_cast<int>(m_op_node.m_calc_type);
  if (m_op_node.m_data_bit_mode == DataBitMode::k32Bit) {
    m_quant_mode_ibd = m_input.is_16bit ? IN_LINEAR32_TO_NONLINEAR16 : IN_LINEAR32_TO_NONLINEAR8;
  } else if (m_op_node.m_data_bit_mode == DataBitMode::k16Bit) {
    if (!m_input.is_16bit) {
      return LOG_FAILURE(
          mismatch, "calc type only support 16 bit when input is 16 bit, Return = %d\n", calc_type);
    }
  } else if (m_input.is_16bit) {
    return LOG_FAILURE(
        mismatch, "input data bit is 8 bit, calc type should be 8 bit, Return = %d\n", calc_type);
  } else if (m_op_node.m_input_op) {
    m_quant_mode_ibd = IN_LINEAR8_TO_NONLINEAR8;
  }

  if (const OpNode* consumer = FirstConsumer()) {
    m_output.store.quant_mode = StoreQuantMode(consumer->m_data_bit_mode);
    m_output.store.quant_delta = consumer->GetOpType() == OpType::kEltwise
                                     ? FindInputDelta(*consumer, m_op_node).value_or(0)
                                     : consumer->m_data_delta;
  }
  return kOk;
}

Status WindowBlockNode::CheckAddresses() const {
  if (m_op_node.m_input_addrs.empty() || m_op_node.m_output_addrs.empty())
    return LOG_FAILURE(m_family.no_address, "old or new addr is not set");
  return kOk;
}

void WindowBlockNode::TraceTransfers(uint32_t load_step, uint32_t stores,
                                     uint32_t store_step) const {
  if (!TracesBlocks()) return;
  for (uint32_t i = 0; i < m_blocks.count * m_input.planes; ++i) {
    const uint32_t block = i / m_input.planes;
    const uint32_t start = InputAddr() + m_blocks.StartOf(block).in * m_input.row_pitch;
    LOG_INFO("DATALOAD------> idx: %d\tstart_addr: 0x%x\tdata_len: 0x%x\n", i,
             start + i % m_input.planes * load_step, m_blocks.RowsOf(block).in * m_input.row_pitch);
  }
  for (uint32_t i = 0; i < m_blocks.count * stores; ++i) {
    const uint32_t block = i / stores;
    const uint32_t start = OutputAddr() + m_blocks.StartOf(block).out * m_output.row_pitch;
    LOG_INFO("DATASTORE-----> idx: %d\tstart_addr: 0x%x\tdata_len: 0x%x\n", i,
             start + i % stores * store_step, m_blocks.RowsOf(block).out * m_output.row_pitch);
  }
}

void WindowBlockNode::SetDebugInfo() {
  DebugInfo& info = AddDebugInfo();
  info.m_data_width = OutputElementBytes();
  info.m_result_w = m_op_node.m_output_width;
  info.m_result_h = m_op_node.m_output_height;
  info.m_result_c = m_op_node.m_output_channel;
  info.m_m2m_flag = m_output.is_m2m;
  info.m_report_flag = m_output.store.upload_flag;
  info.m_row_ddr_size = m_output.row_pitch;
  info.m_bond_flag = m_output.store.bond > 1;
  info.m_output_delta = m_output.store.quant_delta;
}

DoutMivoParaTableItem WindowBlockNode::DoutRow() const {
  DoutMivoParaTableItem row =
      ScaledDoutRow(m_op_node, m_op_node.m_af_type == ActivationType::kSigmoid ? 0.0f : -1.0f);
  row.m_rest_bytes = (m_output.row_pitch - m_output.row_bytes) / kUnitBytes;
  row.m_dout_c_addr_offset = m_output.plane_bytes;
  row.m_dout_width = m_op_node.m_output_width;

  row.m_din_w_ram_offset = m_input.w_ram_offset;
  row.m_din_h_ram_offset = m_input.h_ram_offset;
  row.m_pad_l = m_window.pad_left;
  row.m_pad_u = m_window.pad_up;
  row.m_pad_r_locate = m_window.pad_left + (m_window.width - 1) * m_window.deconv_stride_w + 1;
  row.m_conv_stride_w = m_window.stride_w;
  row.m_conv_stride_h = m_window.stride_h;
  row.m_deconv_stride_w = m_window.deconv_stride_w;
  row.m_deconv_stride_h = m_window.deconv_stride_h;
  return row;
}

DoutMivoParaTableItem WindowBlockNode::UndilatedDoutRow(uint32_t kernel_w,
                                                        uint32_t kernel_h) const {
  DoutMivoParaTableItem row = DoutRow();
  row.m_cal_round_num = kernel_w * kernel_h;
  row.m_kernel_width = kernel_w;
  row.m_kernel_height = kernel_h;
  row.m_dilation_width = 1;
  row.m_dilation_height = 1;
  return row;
}

// ---- The layer ----

// Two requests, so that a shortage reports the one that failed.
Status WindowBlockNode::TakeLayerRegs(uint32_t work_count, std::vector<ScopedGpr>& held) {
  constexpr uint32_t kLayerGprs = 7;
  held = TakeGprs(kLayerGprs);
  RETURN_IF_FAILED(GetStatus());
  std::vector<ScopedGpr> work = TakeGprs(work_count);
  RETURN_IF_FAILED(GetStatus());
  m_regs = {.in_addr = held[0],
            .in_base = held[1],
            .ram_addr = held[2],
            .blocks_left = held[3],
            .out_addr = held[4],
            .out_base = held[5],
            .groups_left = held[6],
            .work = {work.begin(), work.end()}};
  std::ranges::move(work, std::back_inserter(held));
  return kOk;
}

void WindowBlockNode::GenActivationTableLoad() {
  if (m_output.store.af_type != BN_SIG_TANH) return;
  const AddrKind table =
      m_op_node.m_af_type == ActivationType::kTanH ? AddrKind::kTanhTable : AddrKind::kSigmoidTable;
  StartTableLoad(/*addr=*/m_regs.work[0], /*len=*/m_regs.work[1], table);
  Wait(FLAG_REG_TABLE_LOAD_DONE);
}

Status WindowBlockNode::GenDoutRowLoad(DoutMivoParaTableItem row) {
  if (const Status status = row.UpdateAllPara(); status != kOk) {
    return LOG_FAILURE(status, "ERROR: RUN FAILURE in %s:%d. Return = %d\n", m_family.source_path,
                       __LINE__, Code(status));
  }
  GenRowLoadStart(AddrKind::kDoutRow, AddDoutRow(row), kFullDoutRowBytes);
  return kOk;
}

void WindowBlockNode::GenRowLoadStart(AddrKind kind, uint32_t row, uint32_t bytes) {
  const GprId addr = m_regs.work[0], len = m_regs.work[1];
  GenAddrMove(addr, kind, row);
  GenGprMoveInstImmU(len, bytes);
  GenTableLoadInst(TableTypeOf(kind), addr, len);
}

void WindowBlockNode::GenPictureOffset(GprId addr, uint32_t picture_bytes) {
  const GprId bytes = m_regs.work[0], offset = m_regs.work[1], carry = m_regs.work[2];
  GenGprMoveInstImmU(bytes, picture_bytes);
  GenSSMulInst(offset, carry, bytes, REG_FLX_LOOP_COUNT);
  GenSSAddInst(addr, carry, addr, offset);
}

void WindowBlockNode::GenOutputBase() {
  GenGprMoveInstImmU(m_regs.out_base, OutputAddr());
  if (FirstConsumer() && IsOutputBatched()) {
    const uint32_t planes = CeilDiv(m_op_node.m_output_channel, m_output.store.bond);
    GenPictureOffset(m_regs.out_base, planes * m_output.plane_bytes);
  }
}

void WindowBlockNode::EnterBlock(const BlockRows& rows, int32_t pad_up) {
  m_block = rows;
  m_block_pad_up = pad_up;
  m_load_rows = rows.in;
}

void WindowBlockNode::GenReceivedBlock() {
  EnterBlock(m_blocks.last, m_window.pad_up);
  Wait(FLAG_REG_TABLE_LOAD_DONE);
  GenEngineSetUp();
  GenBlock(/*last=*/true);
}

void WindowBlockNode::GenInputSetUp() {
  Wait(FLAG_REG_TABLE_LOAD_DONE);
  GenRowLoadStart(AddrKind::kIbdRow, AddIbdRow(m_input.IbdRow()), TableBytesOf(AddrKind::kIbdRow));

  GenGprMoveInstImmU(m_regs.in_base, InputAddr());
  if (IsInputBatched()) GenPictureOffset(m_regs.in_base, m_op_node.m_aligned_input_data_size);
  GenGprMoveInst(m_regs.in_addr, m_regs.in_base);
}

void WindowBlockNode::GenRowBlocks() {
  EnterBlock(m_blocks.RowsOf(0), m_window.pad_up);
  Wait(FLAG_REG_TABLE_LOAD_DONE);
  if (m_blocks.count > 1) {
    GenAdvance(m_regs.in_base, m_blocks.first_step * m_input.row_pitch);
    GenAdvance(m_regs.out_base, m_block.out * m_output.row_pitch);
    GenGprMoveInstImmU(m_regs.blocks_left, m_blocks.count - 2);
  }

  if (m_buffer.ping_pong) {
    GenGprMoveInstImm(m_regs.ram_addr, 0);
    GenInputLoad({m_input.planes, m_regs.work, /*report=*/true, /*is_first_block=*/true});
    GenSwapHalves();
  } else {
    GenUnbufferedLoad(/*is_first_block=*/true);
  }
  GenPrepareNextLoad();

  // The first block, the middle ones but for the last of them, and that one, differ in the rows
  // that they compute or load. So each has code of its own.
  if (m_blocks.count > 2) GenBlockBeforeMiddle();
  if (m_blocks.count > 3) {
    const auto next_block = Here();
    GenBlockBeforeMiddle();
    GenGotoConInst(m_regs.blocks_left, next_block);
  }
  if (m_blocks.count > 1) GenBlockBeforeLast();
  GenBlock(/*last=*/true);
}

void WindowBlockNode::GenBlockBeforeMiddle() {
  GenSSSubInstImm(m_regs.blocks_left, m_regs.work[0], m_regs.blocks_left, 1);
  m_load_rows = m_blocks.mid.in;
  GenBlock(/*last=*/false);

  EnterBlock(m_blocks.mid, /*pad_up=*/0);
  GenAdvance(m_regs.in_base, m_blocks.mid_step * m_input.row_pitch);
  GenGprMoveInst(m_regs.out_addr, m_regs.out_base);
  GenAdvance(m_regs.out_base, m_block.out * m_output.row_pitch);
  m_buffer.ping_pong ? GenSwapHalves() : GenUnbufferedLoad(/*is_first_block=*/false);
  GenPrepareNextLoad();
}

void WindowBlockNode::GenBlockBeforeLast() {
  m_load_rows = m_blocks.last.in;
  GenBlock(/*last=*/false);

  EnterBlock(m_blocks.last, /*pad_up=*/0);
  GenGprMoveInst(m_regs.out_addr, m_regs.out_base);
  if (m_buffer.ping_pong) {
    GenSwapHalves();
  } else {
    GenUnbufferedLoad(/*is_first_block=*/false);
    if (m_family.rewinds_after_last_load) GenGprMoveInst(m_regs.in_addr, m_regs.in_base);
  }
  GenEngineSetUp();
}

void WindowBlockNode::GenAdvance(GprId addr, uint32_t bytes) {
  GenSSAddInstImmU(addr, m_regs.work[0], addr, bytes);
}

void WindowBlockNode::GenSwapHalves() {
  GenSSAndInstImm(m_regs.ram_addr, m_regs.ram_addr, 1);
  GenSSXorInstImm(m_regs.ram_addr, m_regs.ram_addr, 1);
}

void WindowBlockNode::GenPrepareNextLoad() {
  if (m_buffer.ping_pong) GenGprMoveInstImmU(m_regs.groups_left, m_groups.count - 1);
  GenGprMoveInst(m_regs.in_addr, m_regs.in_base);
  GenEngineSetUp();
}

void WindowBlockNode::GenLayerEnd() {
  for (uint32_t engine = 0; engine < kEngineCount; ++engine) GenMatrixSetInst(false, engine, 0);
  Pulse(FLAG_REG_LAYER_END);
}

// ---- Loading ----

void WindowBlockNode::GenUnbufferedLoad(bool is_first_block) {
  GenGprMoveInstImm(m_regs.ram_addr, 0);
  GenInputLoad({m_input.planes, m_regs.work, /*report=*/true, is_first_block});
}

void WindowBlockNode::GenInputLoad(const PlaneLoad& load) {
  if (m_load_rows != 0) GenPlaneLoads(load);
}

LoadOptions WindowBlockNode::LaneLoad(uint32_t lane, bool report) const {
  return {.mask_start = lane,
          .mask = m_input.lane_step,
          .quant_mode = m_quant_mode_ibd,
          .quant_delta = m_op_node.m_data_delta,
          .report_flag = report};
}

void WindowBlockNode::GenPlaneLoads(const PlaneLoad& load) {
  const GprId ram = load.work[0], words_left = load.work[1], carry = load.work[2];
  const GprId zero = load.work[3], len = load.work[4];
  const auto gen_word = [&](uint32_t planes, bool last_word) {
    for (uint32_t plane = 0; plane < planes; ++plane) {
      const bool last_plane = last_word && plane + 1 == planes;
      GenDataLoadInst({ram, len, m_regs.in_addr, zero, zero},
                      LaneLoad(plane * m_input.lane_step, load.report && last_plane));
      if (!(last_plane && load.from_ram_start))
        GenSSAddInstImmU(m_regs.in_addr, carry, m_regs.in_addr, m_input.plane_bytes);
    }
  };

  load.from_ram_start ? GenGprMoveInstImm(ram, 0) : GenGprMoveInst(ram, m_regs.ram_addr);
  GenGprMoveInstImmU(len, m_input.row_pitch * m_load_rows);
  GenGprMoveInstImm(zero, 0);

  const uint32_t word_planes = CeilDiv(kWordLanes, m_input.lane_step);
  GenPlaneWords(load.planes, word_planes, ram, words_left, carry, gen_word);
  if (load.from_ram_start) return;
  GenSSAddInstImmU(ram, carry, ram, kLoadLineStep);
  GenGprMoveInst(m_regs.ram_addr, ram);
}

void WindowBlockNode::GenPrefetchStart() {
  const bool whole_block = m_groups.count == 1;
  GenInputLoad({m_groups.planes, m_regs.work, /*report=*/whole_block});
  if (!whole_block) GenSSSubInstImm(m_regs.groups_left, m_regs.work[0], m_regs.groups_left, 1);
}

void WindowBlockNode::GenPrefetchPoll(WorkRegs work, std::optional<FlagRegisterId> engine_done) {
  GenSSGtInstImmToFlag(kGroupsLeftFlag, m_regs.groups_left, 0);
  auto* no_group_left = GenGotoConInstFlag(kGroupsLeftFlag, {}, false);
  InstructionBase* engine_waits = nullptr;
  if (engine_done) {
    engine_waits = GenGotoConInstFlag(*engine_done, {}, true);
    GenGotoConInstFlag(FLAG_REG_DATA_LOAD_VALID, engine_waits, false);
  }

  GenInputLoad({m_groups.planes, work});
  GenSSSubInstImm(m_regs.groups_left, work[0], m_regs.groups_left, 1);
  GenSSGtInstImmToFlag(kGroupsLeftFlag, m_regs.groups_left, 0);
  GenGotoInst(no_group_left);

  Land(no_group_left);
  Land(engine_waits);
}

void WindowBlockNode::GenWaitForPrefetchedBlock(FlagBits also) {
  GenWaitByHalf(also | Bits(FLAG_REG_DATA_LOAD_PONG_DONE),
                also | Bits(FLAG_REG_DATA_LOAD_PING_DONE));
}

void WindowBlockNode::GenWaitByHalf(FlagBits ping, FlagBits pong) {
  const GprId half = m_regs.work[0];
  GenSSAndInstImm(half, m_regs.ram_addr, 1);
  GenBranchWait(*this, half, ping, pong);
  GenGprMoveInstImm(half, 0);
}

// ---- Computing and storing ----

void WindowBlockNode::GenBlockRamAddr(GprId des) {
  if (m_buffer.ping_pong) {
    GenSSAndInstImm(des, m_regs.ram_addr, 1);
    GenSSXorInstImm(des, des, 1);
  } else {
    GenGprMoveInstImm(des, ReceivedInPong());
  }
}

void WindowBlockNode::GenBlockStore(WorkRegs work, bool report) {
  const StoreRegs regs{
      .addr = m_regs.out_addr, .len = work[0], .height = work[1], .width = work[2]};
  StoreOptions options = m_output.store;
  options.report_flag = report;

  GenGprMoveInstImmU(regs.len, m_output.row_pitch * m_block.out / kUnitBytes);
  GenGprMoveInstImmU(regs.height, m_block.out);
  GenGprMoveInstImmU(regs.width, m_op_node.m_output_width);
  GenDataStoreInst(regs, options);
}

void WindowBlockNode::GenPoolCalc(uint32_t& lane, uint32_t lanes, PoolMode mode) {
  // A calculation reads the next word of its half two words further on.
  constexpr uint32_t kCalcWordStep = 2;
  const GprId calc_addr = m_regs.work[1], len = m_regs.work[2], extent = m_regs.work[3];
  GenGprMoveInstImmU(len, BlockTiles());
  GenGprMoveInstImmU(extent, m_block.in);
  GenPoolCalcInst(calc_addr, len, extent, m_block_pad_up, m_window.pad_left, {lanes, lane},
                  m_input.is_16bit, mode);
  lane += lanes;
  if (lane == kWordLanes) {
    lane = 0;
    GenSSAddInstImmU(calc_addr, len, calc_addr, kCalcWordStep);
  }
}

void WindowBlockNode::GenGroupEnd(const GroupEnd& end) {
  const WorkRegs loads = TransferRegs();
  const auto gen_step = [&] {
    GenSSAddInstImmU(m_regs.out_addr, loads[0], m_regs.out_addr, end.out_step);
  };
  const bool prefetches = PrefetchesInGroups(end.last_block);

  if (end.in_loop) {
    if (prefetches) GenPrefetchPoll(loads, FLAG_REG_MIVO_CAL_DONE);
    Wait(FLAG_REG_DOUT_DONE);
    gen_step();
  } else if (prefetches) {
    GenPrefetchPoll(loads, end.polls_engine ? std::optional(FLAG_REG_MIVO_CAL_DONE) : std::nullopt);
    gen_step();
    if (end.loads_rest) GenInputLoad({m_groups.last_planes, loads, /*report=*/true});
    Wait(FLAG_REG_DOUT_DONE);
  } else {
    gen_step();
    end.report ? Wait(FLAG_REG_DOUT_DONE, FLAG_REG_DOUT_DOUT_DONE) : Wait(FLAG_REG_DOUT_DONE);
  }
}

void WindowBlockNode::GenMatrixValidInst(uint32_t valid) {
  InstBlockNode::GenMatrixValidInst(m_input.engines, valid, m_op_node.m_output_width);
}

uint32_t WindowBlockNode::BlockTiles() const {
  return CeilDiv(m_op_node.m_output_width, kEngineColumns) * m_block.out;
}

uint32_t WindowBlockNode::ColumnMask() const {
  const uint32_t columns = std::min<uint32_t>(m_op_node.m_output_width, kEngineColumns);
  return ((1u << columns) - 1) << kWordLanes;
}

// ---- Handing the result over ----

void WindowBlockNode::GenConsumerRamAddr() {
  GenGprMoveInstImm(m_regs.ram_addr, !ReceivedInPong());
}

void WindowBlockNode::GenHandOver(WorkRegs work, uint32_t planes, bool last) {
  GenConsumerLoads({m_regs.ram_addr, work[0], work[1], work[2], work[3]}, planes, last);
}

void WindowBlockNode::GenWaitForHandOver() {
  GenWaitByHalf(Bits(FLAG_REG_DATA_LOAD_PING_DONE), Bits(FLAG_REG_DATA_LOAD_PONG_DONE));
}

// ---- Receiving the input ----

Status WindowBlockNode::IsM2M(BondType& bond) {
  RETURN_IF_FAILED(AnalyseInputDataInfo());
  m_op_node.m_m2m_flag = false;
  if (!FollowsItsOnlyProducer(m_op_node)) return kOk;
  if (const Status status = CheckRowWords(); status != kOk) return status;

  const bool too_deep = bond == BondType::kBond0 && m_op_node.m_input_channel > kMaxVectorChannels;
  const int32_t half_rows = kHalfWords / m_input.h_ram_offset;
  if (too_deep || m_window.fold_h || half_rows < m_op_node.m_input_height) return kOk;

  // The four engines of an 8-bit producer deliver their channels together.
  const OpNode& producer = *m_op_node.m_prev_nodes.front();
  const bool bonded = producer.m_calc_type == CalcType::k8Bit && IsWindowLayer(producer);
  m_op_node.m_m2m_flag = true;
  bond = std::exchange(m_op_node.m_bond_type, bonded ? BondType::kBond4 : BondType::kBond1);
  return kOk;
}

Status WindowBlockNode::M2MSetIBDPara(IBDParaTableItem& row) {
  RETURN_IF_FAILED(AnalyseInputDataInfo());
  row = m_input.IbdRow();
  return kOk;
}

Status WindowBlockNode::M2MDataLoad(const LoadRegs& regs, uint32_t count, bool last) {
  // These loads have no source address, which leaves its two registers free.
  const GprId words_left = regs.ddr_low, carry = regs.ddr_high;
  const auto gen_word = [&](uint32_t planes, bool report) {
    for (uint32_t plane = 0; plane < planes; ++plane) {
      GenDataLoadInst(regs, {.in_mode = IN_M2M_FIFO_MODE,
                             .mask_start = LaneField(plane * m_input.lane_step),
                             .mask = m_input.lane_step,
                             .report_flag = report && plane + 1 == planes});
    }
  };
  const auto gen_step = [&] {
    GenSSAddInstImmU(regs.ram_addr, carry, regs.ram_addr, kLoadLineStep);
  };

  GenGprMoveInstImmU(regs.len, m_input.plane_bytes);
  GenGprMoveInstImm(regs.ddr_offset, 0);

  const uint32_t word_planes = kWordLanes / m_input.plane_lanes;
  if (count > word_planes) {
    GenGprMoveInstImmU(words_left, CeilDiv(count, word_planes) - 1);
    const auto next_word = Here();
    gen_word(word_planes, /*report=*/false);
    if (m_family.fifo_loop_steps_first) gen_step();
    GenSSSubInstImm(words_left, carry, words_left, 1);
    if (!m_family.fifo_loop_steps_first) gen_step();
    GenGotoConInst(words_left, next_word);
  }
  gen_word(GetLastBlock(count, word_planes), last);
  gen_step();
  return kOk;
}

}  // namespace tarlen
