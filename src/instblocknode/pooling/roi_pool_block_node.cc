#include "instblocknode/pooling/roi_pool_block_node.h"

#include <algorithm>

#include "instblocknode/framework/branch_wait.h"
#include "instblocknode/framework/gpr_ram.h"
#include "instblocknode/framework/window_plan.h"

namespace tarlen {
namespace {

constexpr Status kBadActivation{0xB1E01};
constexpr Status kBadOutputBitMode{0xB1E08};
constexpr Status kNoAddress{0xB1E0A};
constexpr RoiInputRules kInputRules{
    .status_base = 0xB1E00,
    .bad_calc_type = "input data bit is not correct, return = %d",
    .calc_not_8bit = "input data bit is 8 bit, calc type should be 8 bit, Return = %d\n."};

constexpr uint32_t kEngineRows = 16;

// Clears bits 1 to 4 of a load's buffer address, which count the word of a group of planes.
constexpr int32_t kWordBitsMask = 30;
constexpr int32_t kWithoutWordBits = -31;
constexpr uint32_t kWordBitsStep = 2;

}  // namespace

ROIPoolBlockNode::ROIPoolBlockNode(OpNode& op_node, GPRManager& gprs)
    : RoiFrameBlockNode(op_node, gprs) {}

// ---- Planning ----

Status ROIPoolBlockNode::AnalyseInputDataInfo() { return AnalyseInput(kInputRules); }

Status ROIPoolBlockNode::AnalyseOutputDataInfo() {
  const OpNode* consumer = FirstConsumer();
  if (consumer && consumer->m_data_bit_mode > DataBitMode::k32Bit) {
    return LOG_FAILURE(kBadOutputBitMode, "data bit mode set wrong, Return = %d\n",
                       static_cast<int>(consumer->m_data_bit_mode));
  }
  m_output.bond = m_is_16bit ? 1 : 4;
  m_output.element_bytes = OutputElementBytes();
  m_output.row_bytes =
      CeilAlign(m_op_node.m_output_channel, m_output.bond) * m_output.element_bytes;
  m_output.report = m_op_node.IsReported();
  m_output.row_pitch =
      CeilAlign(m_output.row_bytes, m_output.report ? kUnitBytes : m_op_node.m_align_bytes);
  m_engines = m_is_16bit ? 1 : kEngineCount;
  return kOk;
}

Status ROIPoolBlockNode::SetQuantMode() {
  if (const Status status = SetInputQuantMode(kInputRules); status != kOk) return status;

  if (const OpNode* consumer = FirstConsumer()) {
    m_output.quant_mode = StoreQuantMode(consumer->m_data_bit_mode);
    m_output.quant_delta =
        consumer->GetOpType() == OpType::kEltwise
            ? FindInputDelta(*consumer, m_op_node).value_or(consumer->m_data_delta)
            : consumer->m_data_delta;
  }

  switch (m_op_node.m_af_type) {
    case ActivationType::kNone:
      m_output.af_type = ONLY_BATCH_NORM;
      break;
    case ActivationType::kReLU:
    case ActivationType::kPReLU:
    case ActivationType::kAbs:
      m_output.af_type = BN_RELU;
      break;
    case ActivationType::kSigmoid:
    case ActivationType::kTanH:
      m_output.af_type = BN_SIG_TANH;
      break;
    default:
      return LOG_FAILURE(kBadActivation, "Active function type is not correct! return = %d",
                         static_cast<int>(m_op_node.m_af_type));
  }
  return kOk;
}

Status ROIPoolBlockNode::Initial() {
  RETURN_IF_FAILED(AnalyseInputDataInfo());
  RETURN_IF_FAILED(AnalyseOutputDataInfo());
  m_rows = {};
  RETURN_IF_FAILED(CutRowSlices(GetName(), m_map, m_op_node.m_input_width, m_engines, m_rows));
  RETURN_IF_FAILED(SetQuantMode());

  RoiBlocking& blocking = m_op_node.m_roi.blocking;
  blocking.is_ping_pong_mode = m_rows.layout.ping_pong;
  blocking.block_num = m_rows.count;
  blocking.din_block_height_max = m_rows.height;
  blocking.din_w_ram_offset = m_rows.layout.w_ram_offset;
  blocking.din_h_ram_offset = m_rows.layout.h_ram_offset;
  return kOk;
}

Status ROIPoolBlockNode::InitialLast() {
  RETURN_IF_FAILED(AnalyseInputDataInfo());
  RETURN_IF_FAILED(AnalyseOutputDataInfo());
  m_channels = {};
  RETURN_IF_FAILED(CutChannelSlices(GetName(), m_map,
                                    {.element_bytes = m_output.element_bytes,
                                     .align_bytes = static_cast<uint32_t>(m_op_node.m_align_bytes)},
                                    m_channels));
  RETURN_IF_FAILED(SetQuantMode());

  RecordBlocking(m_channels.layout);
  return kOk;
}

Status ROIPoolBlockNode::LoadTableRows(const RoiLayout& layout, uint32_t width_step) {
  DoutMivoParaTableItem dout = PassDoutRow(layout, m_output.row_pitch, m_output.row_bytes);
  if (m_op_node.m_af_type == ActivationType::kSigmoid) dout.SetLowerBound(0.0f);
  // The band's width is the stride, and a width of 256 or more is refused, or wraps.
  dout.m_conv_stride_w = layout.width_step == 0 ? 1 : layout.width_step;
  if (const Status status = dout.UpdateAllPara(); status != kOk) {
    return LOG_FAILURE(status, "ERROR: RUN FAILURE in %s:%d. Return = %d.\n",
                       "instblocknode/roi_pool_block_node", __LINE__, Code(status));
  }
  LoadPassRows(layout, width_step, dout);
  return kOk;
}

Status ROIPoolBlockNode::SetDebugInfo() {
  AddPooledDebugInfo(
      {.element_bytes = m_output.element_bytes,
       .width = static_cast<uint32_t>(m_op_node.m_output_channel),
       .bins = static_cast<uint32_t>(m_op_node.m_roi.pooled_h * m_op_node.m_roi.pooled_w),
       .row_pitch = m_output.row_pitch,
       .report = m_output.report,
       .quant_delta = m_output.quant_delta});
  return kOk;
}

// ---- The layer ----

Status ROIPoolBlockNode::GenInstForBlock() {
  const auto gprs = TakeFrameRegs();

  Pulse(FLAG_REG_LAYRE_BEGIN);
  RETURN_IF_FAILED(Initial());
  if (m_op_node.m_output_addrs.empty()) return LOG_FAILURE(kNoAddress, "new addr is not set");
  GenRoiInfoLoadInst();
  RETURN_IF_FAILED(GenRoiPoolNodeLastInst());
  RETURN_IF_FAILED(SetDebugInfo());
  RETURN_IF_FAILED(GenRoiPoolNodeInst());
  Pulse(FLAG_REG_LAYER_END);
  return kOk;
}

// The header's first chunk gives the ROI count, which the following layers take as their batch,
// and the window lists' addresses.
void ROIPoolBlockNode::GenRoiInfoLoadInst() {
  GenHeaderLoad(roi_info::HeaderBytes(m_rows.count));

  GenRecordCount({.reads_first_word = true,
                  .sets_batch = true,
                  .bins_h = static_cast<uint32_t>(m_op_node.m_roi.pooled_h),
                  .bins_w = static_cast<uint32_t>(m_op_node.m_roi.pooled_w)});
  GenBandListAddr();

  GenGprMoveInstImmU(m_g.out, OutputAddr());
  if (m_output.af_type == BN_SIG_TANH) {
    StartTableLoad(m_t[0], m_t[1],
                   m_op_node.m_af_type == ActivationType::kTanH ? AddrKind::kTanhTable
                                                                : AddrKind::kSigmoidTable);
    Wait(FLAG_REG_TABLE_LOAD_DONE);
  }
}

// Records are read from one half of their area while the other is refilled. `windows_left`
// counts the records that the list still holds, this one included.
void ROIPoolBlockNode::GenRecordRefill(GprId windows_left, GprId list_low, GprId list_high,
                                       bool marks_in_flight) {
  const GprId carry = m_t[kSpareTmp], line = m_t[5], len = m_t[6];
  if (marks_in_flight) {
    auto* idle = GenGotoConInstFlag(kRoiRecordsInFlight, {}, false);
    Wait(FLAG_REG_GPR_LOAD_DONE);
    ClearFlag(kRoiRecordsInFlight);
    Land(idle);
  } else {
    Wait(FLAG_REG_GPR_LOAD_DONE);
  }
  GenGprMoveInstImmU(m_g.records_left, roi_ram::kHalfRecords);

  GenHalfSwitch();

  // The other half holds the next 31 records; only those beyond them are loaded.
  GenSSGtInstImmToFlag(marks_in_flight ? kRoiListDone : kRoiTest, windows_left,
                       roi_ram::kHalfRecords);
  auto* all_read = GenGotoConInstFlag(marks_in_flight ? kRoiListDone : kRoiTest, {}, false);
  GenSSGtInstImmToFlag(kRoiTest, windows_left, 2 * roi_ram::kHalfRecords);
  auto* full = GenGotoConInstFlag(kRoiTest, {}, true);
  GenSSSubInstImm(len, carry, windows_left, roi_ram::kHalfRecords);
  GenSSMulInstImm(len, carry, len, roi_info::kRecordBytes);
  auto* sized = GenGotoInst();
  Land(full);
  GenGprMoveInstImmU(len, roi_ram::kHalfBytes);
  Land(sized);
  GenGprLoadInst(line, len, list_low, list_high, NO_BASE_TYPE);
  GenAdd64(list_low, list_high, carry, roi_ram::kHalfBytes);
  if (marks_in_flight) GenFlagSetInst(true, Bits(kRoiRecordsInFlight));
  Land(all_read);
}

// ---- The band list ----

Status ROIPoolBlockNode::GenRoiPoolNodeInst() {
  if (m_op_node.m_input_addrs.empty()) return LOG_FAILURE(kNoAddress, "old addr is not set");
  const GprId carry = m_t[kSpareTmp];
  GenGprMoveInstImmU(m_g.in_base, InputAddr());
  RETURN_IF_FAILED(Initial());
  m_slice_height = m_rows.height;

  std::vector<InstructionBase*> to_end;
  GenSSGtInstImmToFlag(kRoiTest, m_g.windows_left, 0);
  to_end.push_back(GenGotoConInstFlag(kRoiTest, {}, false));
  RETURN_IF_FAILED(LoadTableRows(m_rows.layout, m_rows.layout.width_step));

  GenBandListLoad();
  GenGprMoveInst(m_g.src, m_g.in_base);
  GenGprMoveInstImmU(m_g.slices_left, m_rows.count - 1);

  // Bands without windows are skipped: only the address of the next band moves on.
  const auto next_band = Here();
  GenGprMoveInst(m_g.windows, m_g.header_word, GPR_RAM_TO_GPR);
  GenSSAddInstImm(m_g.header_word, carry, m_g.header_word, 1);
  GenHeaderRefill();
  auto* has_windows = GenGotoConInst(m_g.windows);
  GenSSEqInstImmToFlag(kRoiCount, m_g.slices_left, 0);
  to_end.push_back(GenGotoConInstFlag(kRoiCount, {}, true));
  GenBandStep(m_g.slices_left, m_rows.Step() * m_row_pitch, m_rows.LastStep() * m_row_pitch,
              m_t[kSpareTmp]);
  GenSSSubInstImm(m_g.slices_left, carry, m_g.slices_left, 1);
  GenGotoInst(next_band);

  Land(has_windows);
  GenGprMoveInst(m_g.src, m_g.in_base);
  if (m_rows.layout.ping_pong) {
    GenGprMoveInstImm(m_g.ram, 0);
    GenDataLoadLoopInstPingPong(CeilDiv(m_map.channels * m_map.element_bytes, m_unit_bytes));
  }
  std::vector<InstructionBase*> to_last;
  GenSSEqInstImmToFlag(kRoiCount, m_g.slices_left, 0);
  to_last.push_back(GenGotoConInstFlag(kRoiCount, {}, true));

  const GprId bands_after_next = m_g.list_low;
  const auto next_pooled = Here();
  GenBandStep(m_g.slices_left, m_rows.Step() * m_row_pitch, m_rows.LastStep() * m_row_pitch,
              m_t[kSpareTmp]);
  GenSSSubInstImm(bands_after_next, carry, m_g.slices_left, 1);
  const auto next_count = Here();
  GenGprMoveInst(m_g.next_windows, m_g.header_word, GPR_RAM_TO_GPR);
  GenSSAddInstImm(m_g.header_word, carry, m_g.header_word, 1);
  GenHeaderRefill();
  auto* next_has_windows = GenGotoConInst(m_g.next_windows);
  GenSSEqInstImmToFlag(kRoiCount, bands_after_next, 0);
  to_last.push_back(GenGotoConInstFlag(kRoiCount, {}, true));
  GenBandStep(bands_after_next, (m_rows.height - CeilDiv(m_rows.height, 2)) * m_row_pitch,
              m_rows.LastStep() * m_row_pitch, m_t[kSpareTmp]);
  GenSSSubInstImm(bands_after_next, carry, bands_after_next, 1);
  GenGotoInst(next_count);

  Land(next_has_windows);
  GenBandLoad();
  GenGprMoveInst(m_g.src, m_g.in_base);
  GenMatrixValidInst(m_engines, m_map.channels, m_rows.layout.dout_width);
  GenRoiPoolNodeBlockInst(/*last=*/false);
  GenGprMoveInst(m_g.slices_left, bands_after_next);
  GenGprMoveInst(m_g.windows, m_g.next_windows);
  GenSSEqInstImmToFlag(kRoiCount, m_g.slices_left, 0);
  to_last.push_back(GenGotoConInstFlag(kRoiCount, {}, true));
  GenGotoConInst(m_g.slices_left, next_pooled);

  for (auto* jump : to_last) Land(jump);
  GenBandLoad();
  GenMatrixValidInst(m_engines, m_map.channels, m_rows.layout.dout_width);
  GenRoiPoolNodeBlockInst(/*last=*/true);

  for (auto* jump : to_end) Land(jump);
  GenGprMoveInstImm(m_t[0], 0);
  GenEngineReset();
  return kOk;
}

// A short band list is loaded whole; a longer one is read in halves.
void ROIPoolBlockNode::GenBandListLoad() {
  auto* long_list = GenWholeListLoad(m_g.windows_left, m_g.bands_low, m_g.bands_high);
  GenGprMoveInstImmU(m_g.record_word, roi_ram::kRecordWord);
  auto* loaded = GenGotoInst();

  Land(long_list);
  GenGprMoveInstImmU(m_t[0], roi_ram::kRecordLine);
  GenGprMoveInstImmU(m_t[1], roi_ram::kHalfBytes);
  GenGprLoadInst(m_t[0], m_t[1], m_g.bands_low, m_g.bands_high, NO_BASE_TYPE);
  GenAdd64(m_g.bands_low, m_g.bands_high, m_t[2], roi_ram::kHalfBytes);
  GenFlagSetInst(true, Bits(kRoiRecordsInFlight));
  Wait(FLAG_REG_GPR_LOAD_DONE);
  ClearFlag(kRoiRecordsInFlight);
  GenGprMoveInstImmU(m_t[0], roi_ram::kRecordLinePong);
  GenGprLoadInst(m_t[0], m_t[1], m_g.bands_low, m_g.bands_high, NO_BASE_TYPE);
  GenAdd64(m_g.bands_low, m_g.bands_high, m_t[2], roi_ram::kHalfBytes);
  GenFlagSetInst(true, Bits(kRoiRecordsInFlight));
  GenGprMoveInstImmU(m_g.record_word, roi_ram::kRecordWord);
  GenGprMoveInstImmU(m_g.records_left, roi_ram::kHalfRecords);

  Land(loaded);
}

// With ping-pong the band was prefetched into the half that ram leaves; else it is loaded now.
void ROIPoolBlockNode::GenBandLoad() {
  if (m_rows.layout.ping_pong) {
    GenSSAndInstImm(m_g.ram, m_g.ram, 1);
    GenSSXorInstImm(m_g.ram, m_g.ram, 1);
  } else {
    GenGprMoveInstImm(m_g.ram, 0);
    GenDataLoadLoopInstPingPong(CeilDiv(m_map.channels * m_map.element_bytes, m_unit_bytes));
  }
}

// Every window of the band: the store of their output rows first, then one pooling for each group
// of channels of each window.
void ROIPoolBlockNode::GenRoiPoolNodeBlockInst(bool last) {
  const GprId carry = m_t[kSpareTmp];
  const GprId windows = m_t[0], len = m_t[1], addr = m_t[2], width = m_t[3], height = m_t[4];
  const GprId rounds = m_t[5], groups_left = m_t[6];
  const uint32_t lanes = m_engines * m_map.element_bytes;
  const uint32_t channel_bytes = m_rows.layout.channel_groups * m_map.element_bytes;
  const uint32_t last_bytes =
      channel_bytes % kWordLanes != 0 ? channel_bytes % kWordLanes : kWordLanes;
  const auto last_rounds = static_cast<uint32_t>(CeilDiv(last_bytes, lanes));

  if (m_rows.layout.ping_pong && !last)
    GenDataLoadLoopInstPingPong(CeilDiv(m_map.channels * m_map.element_bytes, m_unit_bytes));
  if (m_rows.layout.ping_pong) {
    GenWaitByHalf();
    GenGprMoveInstImm(m_t[0], 0);
  } else {
    Wait(FLAG_REG_DATA_LOAD_PING_DONE);
  }
  ClearFlag(FLAG_REG_MIVO_CAL_DONE);

  GenGprMoveInst(windows, m_g.windows);
  GenGprMoveInstImmU(len, m_output.row_pitch / kUnitBytes);
  GenSSMulInst(len, carry, len, windows);
  GenGprMoveInstImmU(addr, CeilDiv(m_op_node.m_output_channel, m_output.bond));
  GenDataStoreInst({.addr = m_g.out, .len = len, .height = windows, .width = addr},
                   {.bond = m_output.bond,
                    .quant_mode = m_output.quant_mode,
                    .quant_delta = m_output.quant_delta,
                    .af_type = m_output.af_type,
                    .report_flag = last,
                    .upload_flag = m_output.report});
  GenSSMulInstImm(addr, carry, len, kUnitBytes);
  GenSSAddInst(m_g.out, carry, m_g.out, addr);

  const auto next_window = Here();
  GenGprMoveInstImm(len, 1);
  GenReadRecord(addr, width, height);
  GenSSSubInstImm(m_g.windows_left, carry, m_g.windows_left, 1);
  if (m_rows.layout.ping_pong) GenRecordHalf(addr);

  GenSSEqInstImmToFlag(kRoiListDone, m_g.windows_left, 0);
  auto* list_done = GenGotoConInstFlag(kRoiListDone, {}, true);
  GenSSSubInstImm(m_g.records_left, carry, m_g.records_left, 1);
  auto* half_left = GenGotoConInst(m_g.records_left);
  GenRecordRefill(m_g.windows_left, m_g.bands_low, m_g.bands_high, /*marks_in_flight=*/true);
  Land(list_done);
  Land(half_left);

  GenSSMulInst(rounds, carry, width, height);
  const auto gen_rounds = [&](uint32_t count) {
    for (uint32_t round = 0; round < count; ++round) {
      GenROIPoolCalcInst({addr, len, width, height, rounds}, {lanes, LaneField(round * lanes)},
                         m_is_16bit, MAX_POOL, /*transpose=*/false);
      Wait(FLAG_REG_MIVO_CAL_DONE);
    }
  };
  if (m_rows.layout.w_ram_offset > 1) {
    GenGprMoveInstImmU(groups_left, m_rows.layout.w_ram_offset - 1);
    const auto next_group = Here();
    gen_rounds(kWordLanes / lanes);
    GenSSSubInstImm(groups_left, carry, groups_left, 1);
    GenSSAddInstImm(addr, carry, addr, kLoadLineStep);
    GenGotoConInst(groups_left, next_group);
  }
  gen_rounds(last_rounds);

  GenSSSubInstImm(windows, carry, windows, 1);
  GenGotoConInst(windows, next_window);
  last ? Wait(FLAG_REG_DOUT_DONE, FLAG_REG_DOUT_DOUT_DONE) : Wait(FLAG_REG_DOUT_DONE);
}

// The planes of a band, a position's channels in the lanes of successive words: with one byte a
// position, each load fills one lane of every engine's word.
void ROIPoolBlockNode::GenDataLoadLoopInstPingPong(uint32_t count) {
  const GprId ram = m_t[0], loads_left = m_t[1], word = m_t[2], zero = m_t[3], len = m_t[4];
  const GprId carry = m_t[5];
  const uint32_t bytes = m_unit_bytes;
  const bool per_engine = bytes == 1;
  const uint32_t per_block = per_engine ? m_engines * kEngineRows : kEngineRows;
  const auto blocks = static_cast<uint32_t>(CeilDiv(count, per_block));
  const auto rest = static_cast<uint32_t>(GetLastBlock(count, per_block));
  const uint32_t iterations = per_engine ? CeilDiv(rest, m_engines) : rest;
  const uint32_t tail = per_engine ? GetLastBlock(rest, m_engines) : 1;
  const uint32_t plane_bytes = m_row_pitch * m_op_node.m_input_height;

  const auto gen_load = [&](uint32_t lane, bool report) {
    GenDataLoadInst({ram, len, m_g.src, zero, zero}, {.mask_start = lane % kWordLanes,
                                                      .mask = bytes,
                                                      .quant_mode = m_in_quant_mode,
                                                      .quant_delta = m_op_node.m_data_delta,
                                                      .report_flag = report});
    GenSSAddInstImmU(m_g.src, carry, m_g.src, plane_bytes);
  };
  // Bits 1 to 4 of the address count the word, modulo 16.
  const auto gen_next_word = [&] {
    GenSSAndInstImm(word, ram, kWordBitsMask);
    GenSSAddInstImmU(word, carry, word, kWordBitsStep);
    GenSSAndInstImm(word, word, kWordBitsMask);
    GenSSAndInstImm(ram, ram, kWithoutWordBits);
    GenSSAddInst(ram, carry, ram, word);
  };
  const auto gen_engines = [&](uint32_t lane) {
    gen_load(lane, false);
    if (!per_engine) return;
    for (uint32_t engine = 1; engine < m_engines; ++engine) gen_load(lane + engine * bytes, false);
  };

  GenGprMoveInst(ram, m_g.ram);
  GenGprMoveInstImmU(len, m_row_pitch * m_slice_height);
  GenGprMoveInstImm(zero, 0);

  uint32_t lane = 0;
  for (uint32_t block = 1; block < blocks; ++block) {
    GenGprMoveInstImmU(loads_left, kEngineRows);
    const auto next_load = Here();
    gen_engines(lane);
    if (per_engine) lane += (m_engines - 1) * bytes;
    gen_next_word();
    GenSSSubInstImm(loads_left, carry, loads_left, 1);
    GenGotoConInst(loads_left, next_load);
    GenSSAndInstImm(ram, ram, kWithoutWordBits);
    lane += bytes;
    if (lane >= kWordLanes) {
      GenSSAddInstImmU(ram, carry, ram, kLoadLineStep);
      lane = 0;
    }
  }
  if (iterations > 1) {
    GenGprMoveInstImmU(loads_left, iterations - 1);
    const auto next_load = Here();
    gen_engines(lane);
    gen_next_word();
    GenSSSubInstImm(loads_left, carry, loads_left, 1);
    GenGotoConInst(loads_left, next_load);
  }
  for (uint32_t load = 0; load < tail; ++load) gen_load(lane + load * bytes, load + 1 == tail);
  GenGprMoveInst(m_g.ram, ram);
}

// ---- The slice list ----

Status ROIPoolBlockNode::GenRoiPoolNodeLastInst() {
  if (m_op_node.m_input_addrs.empty()) return LOG_FAILURE(kNoAddress, "old addr is not set");
  const GprId carry = m_t[kSpareTmp];
  GenGprMoveInstImmU(m_g.src, InputAddr());
  RETURN_IF_FAILED(InitialLast());
  m_slice_count = m_channels.count;

  GenGprMoveInst(m_g.windows, m_g.header_word, GPR_RAM_TO_GPR);
  GenSSEqInstImmToFlag(kRoiCount, m_g.windows, 0);
  auto* no_windows = GenGotoConInstFlag(kRoiCount, {}, true);
  GenSSSubInst(m_g.windows_left, carry, m_g.windows_left, m_g.windows);
  RETURN_IF_FAILED(LoadTableRows(m_channels.layout, /*width_step=*/1));
  // While a slice writes only its own channels of each output row, the rows get no rest bytes.
  GenGprMoveInstImm(m_t[0], 0);
  GenConfigSetInst(m_t[0], CONFIG_DOUT_REST_BYTE);

  // A longer list is loaded in halves for each slice.
  Land(GenWholeListLoad(m_g.windows, m_g.list_low, m_g.list_high));

  const GprId out_base = m_g.in_base;
  const RoiChannelSlices& slices = m_channels;
  const uint32_t first = slices.count == 1 ? slices.last_channels : slices.channels;
  const uint32_t slice_step = slices.channels * m_output.element_bytes;
  GenGprMoveInst(out_base, m_g.out);

  // Each slice's data is in before its windows are pooled, also when there is only one.
  if (slices.count > 1) GenGprMoveInstImmU(m_g.slices_left, slices.count - 2);
  GenGprMoveInstImm(m_g.ram, 0);
  GenSliceLoad(first);
  if (slices.layout.ping_pong) {
    GenSSAndInstImm(m_g.ram, m_g.ram, 1);
    GenSSXorInstImm(m_g.ram, m_g.ram, 1);
  }
  GenGprMoveInst(m_g.out, out_base);
  GenSliceMatrixSet(first);

  const auto gen_next_slice = [&](uint32_t channels) {
    GenGprMoveInst(m_g.windows, m_g.header_word, GPR_RAM_TO_GPR);
    GenSSAddInstImmU(out_base, carry, out_base, slice_step);
    if (slices.layout.ping_pong) {
      GenSSAndInstImm(m_g.ram, m_g.ram, 1);
      GenSSXorInstImm(m_g.ram, m_g.ram, 1);
    } else {
      GenGprMoveInstImm(m_g.ram, 0);
      GenSliceLoad(channels);
    }
    GenGprMoveInst(m_g.out, out_base);
    GenSliceMatrixSet(channels);
  };
  if (slices.count > 2) {
    const auto next_slice = Here();
    GenSSSubInstImm(m_g.slices_left, carry, m_g.slices_left, 1);
    GenRoiPoolNodeLastBlockInst(first, first, /*last=*/false);
    gen_next_slice(slices.channels);
    GenGotoConInst(m_g.slices_left, next_slice);
  }
  if (slices.count > 1) {
    GenRoiPoolNodeLastBlockInst(slices.channels, slices.last_channels, /*last=*/false);
    gen_next_slice(slices.last_channels);
  }

  m_slice_count = 1;
  GenGprMoveInstImmU(m_t[0], (m_output.row_pitch - m_output.row_bytes) / kUnitBytes);
  GenConfigSetInst(m_t[0], CONFIG_DOUT_REST_BYTE);
  GenRoiPoolNodeLastBlockInst(slices.last_channels, slices.last_channels, /*last=*/true);

  // The band list's rows follow the last output row of this list.
  GenGprMoveInst(m_g.windows, m_g.header_word, GPR_RAM_TO_GPR);
  GenSSSubInstImm(m_g.windows, carry, m_g.windows, 1);
  GenSSMulInstImm(m_t[0], carry, m_g.windows, m_output.row_pitch);
  GenSSAddInst(out_base, carry, out_base, m_t[0]);
  GenSSAddInstImmU(
      out_base, carry, out_base,
      CeilAlign(slices.last_channels * m_output.element_bytes, m_op_node.m_align_bytes));
  GenGprMoveInst(m_g.out, out_base);

  Land(no_windows);
  GenSSAddInstImm(m_g.header_word, carry, m_g.header_word, 1);
  GenAdd64(m_g.info_low, m_g.info_high, carry, roi_ram::kHeaderChunkBytes);
  return kOk;
}

void ROIPoolBlockNode::GenSliceLoad(uint32_t channels) {
  GenDataLoadLoopInstPingPongLast(CeilDiv(m_map.element_bytes * channels, m_unit_bytes),
                                  /*report=*/true);
}

// An 8-bit slice is pooled transposed, by the first engine alone.
void ROIPoolBlockNode::GenSliceMatrixSet(uint32_t channels) {
  m_is_16bit ? GenMatrixValidInst(m_engines, channels, m_channels.layout.dout_width)
             : GenPoolTranposeMatrixSetInst(channels);
}

void ROIPoolBlockNode::GenPoolTranposeMatrixSetInst(uint32_t channels) {
  GenMatrixValidInst(m_engines, 1, std::min(channels, kEngineRows));
}

// Every window of the list, once for a slice of channels. The last window of the layer stands
// apart, as its store reports.
void ROIPoolBlockNode::GenRoiPoolNodeLastBlockInst(uint32_t channels, uint32_t next_channels,
                                                   bool last) {
  const GprId carry = m_t[kSpareTmp];
  GenSSAddInstImmU(m_g.list_low, carry, m_g.info_low, roi_info::HeaderBytes(m_rows.count));
  GenSSAddInst(m_g.list_high, carry, m_g.info_high, carry);
  GenGprMoveInst(m_g.records_left, m_g.windows);
  auto* short_list = GenGotoConInstFlag(kRoiLongList, {}, false);
  GenGprMoveInstImmU(m_t[1], roi_ram::kRecordLine);
  GenGprMoveInstImmU(m_t[2], roi_ram::kHalfBytes);
  GenGprLoadInst(m_t[1], m_t[2], m_g.list_low, m_g.list_high, NO_BASE_TYPE);
  GenAdd64(m_g.list_low, m_g.list_high, carry, roi_ram::kHalfBytes);
  Wait(FLAG_REG_GPR_LOAD_DONE);
  GenGprMoveInstImmU(m_t[1], roi_ram::kRecordLinePong);
  GenGprLoadInst(m_t[1], m_t[2], m_g.list_low, m_g.list_high, NO_BASE_TYPE);
  GenAdd64(m_g.list_low, m_g.list_high, carry, roi_ram::kHalfBytes);
  GenGprMoveInstImmU(m_g.records_left, roi_ram::kHalfRecords);
  Land(short_list);
  GenGprMoveInstImmU(m_g.record_word, roi_ram::kRecordWord);

  if (m_channels.layout.ping_pong) {
    if (m_slice_count > 1) GenSliceLoad(next_channels);
    GenWaitByHalf();
  } else {
    Wait(FLAG_REG_DATA_LOAD_PING_DONE);
  }
  ClearFlag(FLAG_REG_MIVO_CAL_DONE);

  InstructionBase* only_one = nullptr;
  if (last) {
    GenSSSubInstImm(m_g.windows, carry, m_g.windows, 1);
    GenSSEqInstImmToFlag(kRoiCount, m_g.windows, 0);
    only_one = GenGotoConInstFlag(kRoiCount, {}, true);
  }
  const auto next_window = Here();
  GenSliceWindow(channels, /*report=*/false);
  GenSSSubInstImm(m_g.windows, carry, m_g.windows, 1);
  GenGotoConInst(m_g.windows, next_window);
  if (!last) return;

  Land(only_one);
  GenSliceWindow(channels, /*report=*/true);
}

// One window's output row, and its pooling. The records of the next windows are refilled only
// between windows that are not the layer's last.
void ROIPoolBlockNode::GenSliceWindow(uint32_t channels, bool report) {
  const GprId carry = m_t[kSpareTmp];
  const GprId addr = m_t[0], width = m_t[1], height = m_t[2];
  GenReadRecord(addr, width, height);
  if (m_channels.layout.ping_pong) GenRecordHalf(addr);

  if (!report) {
    GenSSSubInstImm(m_g.records_left, carry, m_g.records_left, 1);
    auto* whole_list = GenGotoConInstFlag(kRoiLongList, {}, false);
    auto* half_left = GenGotoConInst(m_g.records_left);
    GenRecordRefill(m_g.windows, m_g.list_low, m_g.list_high, /*marks_in_flight=*/false);
    Land(whole_list);
    Land(half_left);
  }

  const GprId len = m_t[3], rows = m_t[4], columns = m_t[5], batch = m_t[6];
  const uint32_t out_bytes = CeilAlign(m_output.element_bytes * channels, m_op_node.m_align_bytes);
  GenGprMoveInstImmU(len, out_bytes / kUnitBytes);
  GenGprMoveInstImm(rows, 1);
  GenGprMoveInstImmU(columns, channels);
  GenGprMoveInstImm(batch, 1);
  GenDataStoreInst(
      {.addr = m_g.out, .len = len, .height = rows, .width = columns, .batch_num = batch},
      {.bond = m_is_16bit ? m_output.bond : 1,
       .quant_mode = m_output.quant_mode,
       .quant_delta = m_output.quant_delta,
       .data_mode = m_is_16bit ? FC_MODE : CONV_MODE,
       .af_type = m_output.af_type,
       .report_flag = report,
       .upload_flag = m_output.report});
  GenSSAddInstImmU(m_g.out, carry, m_g.out, m_output.row_pitch);

  GenSlicePooling(channels, MAX_POOL);
  report ? Wait(FLAG_REG_DOUT_DONE, FLAG_REG_DOUT_DOUT_DONE) : Wait(FLAG_REG_DOUT_DONE);
}

// All rows of a slice's planes, a plane a load.
void ROIPoolBlockNode::GenDataLoadLoopInstPingPongLast(uint32_t count, bool report) {
  GenSliceLoads({.planes = count,
                 .unit_bytes = m_unit_bytes,
                 .load_bytes = m_row_pitch * m_map.height,
                 .plane_step = m_row_pitch * m_op_node.m_input_height,
                 .quant_mode = m_in_quant_mode,
                 .quant_delta = m_op_node.m_data_delta,
                 .report = report,
                 .through_copy = false});
}

}  // namespace tarlen
