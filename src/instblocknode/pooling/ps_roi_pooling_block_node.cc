#include "instblocknode/pooling/ps_roi_pooling_block_node.h"

#include <algorithm>

#include "instblocknode/framework/window_plan.h"

namespace tarlen {
namespace {

constexpr Status kBadActivation{0xB1D01};
constexpr Status kSliceError{0xB1D06};
constexpr Status kBadOutputBitMode{0xB1D08};
constexpr Status kNoAddress{0xB1D0A};
constexpr Status kUnequalPads{0xB1D0B};
constexpr Status kChannelMismatch{0xB1D0C};
constexpr RoiInputRules kInputRules{
    .status_base = 0xB1D00,
    .bad_calc_type = "calc type is not correct, return = %d",
    .calc_not_8bit = "input data bit is 8 bit, calc type should be 8 bit, Return = %d\n"};

constexpr uint32_t kBufferWords = 2 * kHalfWords;
constexpr uint32_t kLanes = 16;
constexpr uint32_t kSumBytes = 4;
constexpr uint32_t kHalfFactors = roi_ram::kHalfBytes / roi_info::kWordBytes;
// Every pooling sums, and the averaging pass scales the sums.
constexpr PoolMode kSumMode = AVE_POOL;

// A next group of od channels starts two addresses further, in the next of the sixteen RAMs that
// bits 1 to 4 name; the sixteen RAMs of a row's positions make a tile, and the next sixteen groups
// go on in a tile of their own after it.
constexpr uint32_t kGroupAddrStep = 2;
constexpr uint32_t kGroupsPerTile = 16;
constexpr int32_t kWithoutRamBits = -31;

}  // namespace

// ---- Planning ----

uint32_t PSROIPoolingBlockNode::GroupBins() const {
  return m_op_node.m_roi.group_size * m_op_node.m_roi.group_size;
}

Status PSROIPoolingBlockNode::AnalyseInputDataInfo() {
  const OpNode& node = m_op_node;
  if (GroupBins() * node.m_roi.output_dim != static_cast<uint32_t>(node.m_input_channel))
    return LOG_FAILURE(kChannelMismatch, "input channel do not match ps_roi parameter");
  RETURN_IF_FAILED(AnalyseInput(kInputRules));
  m_plane_bytes = m_row_pitch * node.m_input_height;
  return kOk;
}

void PSROIPoolingBlockNode::AnalyseOutputDataInfo() {
  m_sum_group = m_is_16bit ? 1 : kEngineCount;
  m_out_row_bytes = CeilAlign(m_op_node.m_output_channel, m_sum_group) * kSumBytes;
  m_report = m_op_node.IsReported();
  m_out_row_pitch = CeilAlign(m_out_row_bytes, m_report ? kUnitBytes : m_op_node.m_align_bytes);
}

Status PSROIPoolingBlockNode::SetQuantMode() {
  if (const Status status = SetInputQuantMode(kInputRules); status != kOk) return status;

  m_out_quant_delta = 0;
  if (const OpNode* consumer = FirstConsumer()) {
    m_out_quant_delta = consumer->GetOpType() == OpType::kEltwise
                            ? FindInputDelta(*consumer, m_op_node).value_or(consumer->m_data_delta)
                            : consumer->m_data_delta;
  }

  if (m_op_node.m_af_type != ActivationType::kNone &&
      m_op_node.m_af_type != ActivationType::kReLU) {
    return LOG_FAILURE(kBadActivation, "Active function type is not correct! return = %d",
                       static_cast<int>(m_op_node.m_af_type));
  }
  m_relu = m_op_node.m_af_type == ActivationType::kReLU;
  return kOk;
}

// The bands hold all channels: od groups of the gs x gs channels of a position's bins.
Status PSROIPoolingBlockNode::Initial() {
  RETURN_IF_FAILED(AnalyseInputDataInfo());
  AnalyseOutputDataInfo();
  const uint32_t od = m_op_node.m_roi.output_dim;
  const uint32_t width = m_op_node.m_input_width;
  m_rows = {};
  RoiLayout& layout = m_rows.layout;
  layout.width_step = width;
  layout.dout_width = od;
  layout.pad_r_locate = m_map.width * od;
  layout.w_ram_offset = CeilDiv(GroupBins() * m_map.element_bytes, kWordLanes);
  // A row takes a tile of the row's positions for each sixteen groups of od, as the load places
  // them, whether or not a negative right pad leaves some positions out.
  layout.h_ram_offset = CeilDiv(od, kGroupsPerTile) * width * layout.w_ram_offset;

  if (layout.h_ram_offset == 0) {
    return LOG_FAILURE(kSliceError,
                       "input data size value are not correct, m_din_h_ram_offset == 0");
  }
  m_rows.height = kBufferWords / layout.h_ram_offset;
  if (m_rows.height <= 1) {
    return LOG_FAILURE(kSliceError,
                       "Layer[%s] input data too large! c = %d, h = %d, w = %d, output_dim = %d , "
                       "group_size = %d.\nfloor(%d / (ALIGN16(output_dim)/16) * w * "
                       "(ALIGN16(group_size*group_size)/16)) = %d should not less than 2.",
                       GetName().c_str(), m_map.channels, m_map.height, m_map.width, od,
                       m_op_node.m_roi.group_size, kBufferWords / m_map.element_bytes,
                       m_rows.height);
  }
  CutIntoBands(m_map.height, m_rows);
  RETURN_IF_FAILED(SetQuantMode());

  RoiBlocking& blocking = m_op_node.m_roi.blocking;
  blocking.is_ping_pong_mode = layout.ping_pong;
  blocking.block_num = m_rows.count;
  blocking.din_block_height_max = m_rows.height;
  blocking.din_w_ram_offset = layout.w_ram_offset;
  blocking.din_h_ram_offset = layout.h_ram_offset;
  return kOk;
}

Status PSROIPoolingBlockNode::InitialLast() {
  RETURN_IF_FAILED(AnalyseInputDataInfo());
  AnalyseOutputDataInfo();
  m_channels = {};
  m_channels.layout.pad_r_locate = m_map.width;
  RETURN_IF_FAILED(SliceDataInChannel());
  RETURN_IF_FAILED(SetQuantMode());

  RecordBlocking(m_channels.layout);
  return kOk;
}

// The slices are the gs x gs positions, each with the od channels of its bins.
Status PSROIPoolingBlockNode::SliceDataInChannel() {
  RoiLayout& layout = m_channels.layout;
  const uint32_t od = m_op_node.m_roi.output_dim;
  const uint32_t lines = CeilDiv(m_map.width, kWordLanes);
  const auto channels_in = [&](uint32_t words) {
    return words / (m_map.height * lines) * kWordLanes / m_map.element_bytes;
  };
  const uint32_t fitting = channels_in(kBufferWords);
  if (fitting >= m_map.channels) {
    layout.ping_pong = false;
  } else if (fitting < od) {
    return LOG_FAILURE(kSliceError,
                       "Layer[%s] input data too large! c = %d, h = %d, w = %d, output_dim = %d. "
                       "\nfloor(%d/(ALIGN16(w)/16 * h)) * %d = %d should not less then output_dim "
                       "and c.",
                       GetName().c_str(), m_map.channels, m_map.height, m_map.width, od,
                       kBufferWords / m_map.element_bytes, kWordLanes / m_map.element_bytes,
                       fitting);
  } else {
    layout.ping_pong = channels_in(kHalfWords) >= od;
  }
  m_channels.channels = m_channels.last_channels = od;
  m_channels.count = GroupBins();
  layout.w_ram_offset = CeilDiv(od * m_map.element_bytes, kWordLanes);
  layout.h_ram_offset = lines * layout.w_ram_offset;
  return kOk;
}

// No pass gives this node pads; what is checked is what the message names.
Status PSROIPoolingBlockNode::CheckPads() const {
  if (m_op_node.m_pad_up == m_op_node.m_pad_down) return kOk;
  return LOG_FAILURE(kUnequalPads, "PadUp and PadDown should be equal.");
}

Status PSROIPoolingBlockNode::LoadTableRows(const RoiLayout& layout, uint32_t width_step) {
  DoutMivoParaTableItem dout = PassDoutRow(layout, m_out_row_pitch, m_out_row_bytes);
  if (const Status status = dout.UpdateAllPara(); status != kOk) {
    return LOG_FAILURE(status, "ERROR: RUN FAILURE in %s:%d. Return = %d\n",
                       "instblocknode/ps_roi_pooling_block_node", __LINE__, Code(status));
  }
  LoadPassRows(layout, width_step, dout);
  return kOk;
}

Status PSROIPoolingBlockNode::SetDebugInfo() {
  uint32_t bytes = kPointBytes;
  uint32_t row = kPointBytes * m_op_node.m_output_channel;
  if (const OpNode* consumer = FirstConsumer()) {
    if (consumer->m_data_bit_mode > DataBitMode::k32Bit) {
      return LOG_FAILURE(kBadOutputBitMode, "data bit mode set wrong, Return = %d\n",
                         static_cast<int>(consumer->m_data_bit_mode));
    }
    bytes = BytesPerElement(consumer->m_data_bit_mode);
    row = CeilAlign(bytes * m_op_node.m_output_channel, m_op_node.m_align_bytes);
  }
  if (m_op_node.m_output_addrs.empty()) return LOG_FAILURE(kNoAddress, "new addr is not set");
  AddPooledDebugInfo({.element_bytes = bytes,
                      .width = static_cast<uint32_t>(m_op_node.m_roi.output_dim),
                      .bins = GroupBins(),
                      .row_pitch = row,
                      .report = m_report,
                      .quant_delta = m_out_quant_delta});
  return kOk;
}

// ---- The layer ----

Status PSROIPoolingBlockNode::GenInstForBlock() {
  const auto gprs = TakeFrameRegs();
  Pulse(FLAG_REG_LAYRE_BEGIN);
  RETURN_IF_FAILED(GenRoiInfoLoadInst());
  RETURN_IF_FAILED(GenRoiPoolNodeLastInst());
  RETURN_IF_FAILED(GenRoiPoolNodeInst());
  RETURN_IF_FAILED(GenVpuaveNodeInst());
  RETURN_IF_FAILED(SetDebugInfo());
  Pulse(FLAG_REG_LAYER_END);
  return kOk;
}

void PSROIPoolingBlockNode::GenPsRoiPoolMatrixSetInst(uint32_t dout_width) {
  GenMatrixValidInst(1, 1, std::min(dout_width, kLanes));
}

// A 16-bit slice is pooled lane by lane; an 8-bit one transposed, by the first engine alone.
void PSROIPoolingBlockNode::GenEngineSetUp(uint32_t channels) {
  if (m_is_16bit) {
    GenPsRoiPoolMatrixSetInst(m_channels.layout.dout_width);
  } else {
    GenMatrixValidInst(kEngineCount, 1, std::min(channels, kLanes));
  }
}

Status PSROIPoolingBlockNode::GenRoiInfoLoadInst() {
  RETURN_IF_FAILED(Initial());
  GenHeaderLoad(roi_info::HeaderBytes(m_rows.count));
  GenRecordCount({.reads_first_word = false,
                  .sets_batch = true,
                  .bins_h = static_cast<uint32_t>(m_op_node.m_roi.group_size),
                  .bins_w = static_cast<uint32_t>(m_op_node.m_roi.group_size)});
  GenBandListAddr();

  if (m_op_node.m_output_addrs.empty()) return LOG_FAILURE(kNoAddress, "new addr is not set");
  GenGprMoveInstImmU(m_g.out, OutputAddr());
  return kOk;
}

// ---- The whole-map list ----

Status PSROIPoolingBlockNode::GenRoiPoolNodeLastInst() {
  if (m_op_node.m_input_addrs.empty()) return LOG_FAILURE(kNoAddress, "old addr is not set");
  GenGprMoveInstImmU(m_g.src, InputAddr());
  RETURN_IF_FAILED(InitialLast());
  const RoiChannelSlices& slices = m_channels;
  const GprId out_ptr = m_g.in_base;

  GenGprMoveInst(m_g.windows, m_g.header_word, GPR_RAM_TO_GPR);
  GenSSEqInstImmToFlag(kRoiCount, m_g.windows, 0);
  auto* no_records = GenGotoConInstFlag(kRoiCount, {}, true);
  GenSSSubInst(m_g.windows_left, m_t[0], m_g.windows_left, m_g.windows);
  RETURN_IF_FAILED(LoadTableRows(slices.layout, /*width_step=*/1));

  GenRecordListLoad();

  RETURN_IF_FAILED(CheckPads());
  const uint32_t first = slices.count == 1 ? slices.last_channels : slices.channels;
  m_slices_to_load = slices.count;
  GenGprMoveInst(out_ptr, m_g.out);
  if (slices.count > 1) GenGprMoveInstImmU(m_g.slices_left, slices.count - 2);
  GenGprMoveInstImm(m_g.ram, 0);
  GenSliceLoad(first);
  if (slices.layout.ping_pong) {
    GenSSAndInstImm(m_g.ram, m_g.ram, 1);
    GenSSXorInstImm(m_g.ram, m_g.ram, 1);
  }
  GenSSAddInstImmU(m_g.src, m_t[0], m_g.src, m_plane_bytes);
  GenGprMoveInst(m_g.out, out_ptr);
  GenEngineSetUp(first);

  // Each slice writes the rows of its bin position; the next slice's channels are the next plane.
  const auto gen_next_slice = [&](uint32_t channels) {
    GenSSAddInstImmU(out_ptr, m_t[0], out_ptr, m_out_row_pitch);
    if (slices.layout.ping_pong) {
      GenSSAndInstImm(m_g.ram, m_g.ram, 1);
      GenSSXorInstImm(m_g.ram, m_g.ram, 1);
    } else {
      GenGprMoveInstImm(m_g.ram, 0);
      GenSliceLoad(channels);
    }
  };
  if (slices.count > 2) {
    const auto next_slice = Here();
    GenSSSubInstImm(m_g.slices_left, m_t[0], m_g.slices_left, 1);
    GenRoiPoolNodeLastBlockInst(slices.channels, slices.channels, /*last=*/false);
    gen_next_slice(slices.channels);
    GenSSAddInstImmU(m_g.src, m_t[0], m_g.src, m_plane_bytes);
    GenGprMoveInst(m_g.out, out_ptr);
    GenEngineSetUp(slices.channels);
    GenGotoConInst(m_g.slices_left, next_slice);
  }
  if (slices.count > 1) {
    GenRoiPoolNodeLastBlockInst(slices.channels, slices.last_channels, /*last=*/false);
    gen_next_slice(slices.last_channels);
    GenGprMoveInst(m_g.out, out_ptr);
    GenSSAddInstImmU(m_g.src, m_t[0], m_g.src, m_plane_bytes);
    GenEngineSetUp(slices.channels);
  }
  m_slices_to_load = 1;
  GenRoiPoolNodeLastBlockInst(slices.last_channels, slices.last_channels, /*last=*/true);

  // The band pass writes its rows right behind those of this list.
  GenGprMoveInst(m_g.windows, m_g.header_word, GPR_RAM_TO_GPR);
  GenSSMulInstImm(m_t[0], m_t[1], m_g.windows, m_out_row_pitch);
  GenGprMoveInstImmU(m_g.out, OutputAddr());
  GenSSAddInst(m_g.out, m_t[1], m_g.out, m_t[0]);

  Land(no_records);
  GenSSAddInstImm(m_g.header_word, m_t[1], m_g.header_word, 1);
  GenListStep(m_g.info_low, m_g.info_high, roi_ram::kHeaderChunkBytes, m_t[3], m_t[4]);
  return kOk;
}

// A short list is loaded whole; a longer one fills both halves of the record area, and the rest
// follows as records are used.
void PSROIPoolingBlockNode::GenRecordListLoad() {
  auto* long_list = GenWholeListLoad(m_g.windows, m_g.list_low, m_g.list_high);
  auto* loaded = GenGotoInst();
  Land(long_list);
  GenGprMoveInstImmU(m_t[1], roi_ram::kRecordLine);
  GenGprMoveInstImmU(m_t[2], roi_ram::kHalfBytes);
  GenListHalfLoad(m_t[1], m_t[2], m_t[3], m_t[4]);
  Wait(FLAG_REG_GPR_LOAD_DONE);
  GenGprMoveInstImmU(m_t[1], roi_ram::kRecordLinePong);
  GenListHalfLoad(m_t[1], m_t[2], m_t[3], m_t[4]);
  GenGprMoveInstImmU(m_g.records_left, roi_ram::kHalfRecords);
  Land(loaded);
  GenGprMoveInstImmU(m_g.record_word, roi_ram::kRecordWord);
}

void PSROIPoolingBlockNode::GenSliceLoad(uint32_t channels) {
  GenDataLoadLoopInstPingPongLast(CeilDiv(m_map.element_bytes * channels, m_unit_bytes),
                                  /*report=*/true);
}

// One bin of every ROI of the list, from one slice.
void PSROIPoolingBlockNode::GenRoiPoolNodeLastBlockInst(uint32_t channels, uint32_t next_channels,
                                                        bool last) {
  const GprId rois = m_g.next_windows;
  if (m_channels.layout.ping_pong) {
    if (m_slices_to_load > 1) GenSliceLoad(next_channels);
    GenWaitByHalf();
    GenGprMoveInstImm(m_t[0], 0);
  } else {
    Wait(FLAG_REG_DATA_LOAD_PING_DONE);
  }
  ClearFlag(FLAG_REG_MIVO_CAL_DONE);
  GenGprMoveInst(rois, m_g.header_word, GPR_RAM_TO_GPR);
  GenSSDivInstImm(rois, m_t[0], rois, GroupBins());

  InstructionBase* only_one = nullptr;
  if (last) {
    GenSSSubInstImm(rois, m_t[5], rois, 1);
    GenSSEqInstImmToFlag(kRoiCount, rois, 0);
    only_one = GenGotoConInstFlag(kRoiCount, {}, true);
  }
  const auto next_roi = Here();
  const GprId addr = m_t[0], width = m_t[1], height = m_t[2];
  GenReadRecord(addr, width, height);
  if (m_channels.layout.ping_pong) GenRecordHalf(addr);
  GenSSSubInstImm(m_g.windows, m_t[5], m_g.windows, 1);
  GenSSSubInstImm(m_g.records_left, m_t[5], m_g.records_left, 1);
  auto* whole_list = GenGotoConInstFlag(kRoiLongList, {}, false);
  auto* half_left = GenGotoConInst(m_g.records_left);
  Wait(FLAG_REG_GPR_LOAD_DONE);
  GenGprMoveInstImmU(m_g.records_left, roi_ram::kHalfRecords);
  GenHalfSwitch();
  GenSSGtInstImmToFlag(kRoiTest, m_g.windows, roi_ram::kHalfRecords);
  auto* all_read = GenGotoConInstFlag(kRoiTest, {}, false);
  GenGprMoveInstImmU(m_t[6], roi_ram::kHalfBytes);
  GenListHalfLoad(m_t[5], m_t[6], m_t[5], m_t[6]);
  Land(whole_list);
  Land(half_left);
  Land(all_read);
  GenSliceBin(channels, /*report=*/false);
  Wait(FLAG_REG_DOUT_DONE);
  GenSSSubInstImm(rois, m_t[5], rois, 1);
  GenGotoConInst(rois, next_roi);
  if (!last) return;

  Land(only_one);
  GenReadRecord(addr, width, height);
  if (m_channels.layout.ping_pong) GenRecordHalf(addr);
  GenSliceBin(channels, /*report=*/true);
  Wait(FLAG_REG_DOUT_DONE, FLAG_REG_DOUT_DOUT_DONE);
}

// The row of sums of one bin, and the pooling that feeds it: a transposed one for each word of
// 8-bit channels, or one for each pair of lanes of 16-bit ones.
void PSROIPoolingBlockNode::GenSliceBin(uint32_t channels, bool report) {
  const GprId len = m_t[3], rows = m_t[4], columns = m_t[5], batch = m_t[6];
  GenGprMoveInstImmU(len, CeilAlign(kSumBytes * channels, m_op_node.m_align_bytes) / kUnitBytes);
  GenGprMoveInstImm(rows, 1);
  GenGprMoveInstImmU(columns, channels);
  GenGprMoveInstImm(batch, 1);
  GenDataStoreInst(
      {.addr = m_g.out, .len = len, .height = rows, .width = columns, .batch_num = batch},
      {.bond = m_is_16bit ? m_sum_group : 1,
       .quant_delta = m_out_quant_delta,
       .data_mode = m_is_16bit ? FC_MODE : CONV_MODE,
       .af_type = ONLY_BATCH_NORM,
       .report_flag = report,
       .upload_flag = m_report});
  GenSSAddInstImmU(m_g.out, batch, m_g.out, GroupBins() * m_out_row_pitch);

  GenSlicePooling(channels, kSumMode);
}

// A slice's planes lie gs x gs planes apart; each load takes one with all its rows.
void PSROIPoolingBlockNode::GenDataLoadLoopInstPingPongLast(uint32_t planes, bool report) {
  GenSliceLoads({.planes = planes,
                 .unit_bytes = m_unit_bytes,
                 .load_bytes = m_row_pitch * m_map.height,
                 .plane_step = GroupBins() * m_plane_bytes,
                 .quant_mode = m_in_quant_mode,
                 .quant_delta = m_op_node.m_data_delta,
                 .report = report,
                 .through_copy = true});
}

// ---- The band list ----

Status PSROIPoolingBlockNode::GenRoiPoolNodeInst() {
  if (m_op_node.m_input_addrs.empty()) return LOG_FAILURE(kNoAddress, "old addr is not set");
  GenGprMoveInstImmU(m_g.in_base, InputAddr());
  RETURN_IF_FAILED(Initial());
  const RoiRowSlices& bands = m_rows;

  std::vector<InstructionBase*> to_end;
  GenSSGtInstImmToFlag(kRoiTest, m_g.windows_left, 0);
  to_end.push_back(GenGotoConInstFlag(kRoiTest, {}, false));
  RETURN_IF_FAILED(LoadTableRows(bands.layout, bands.layout.width_step));

  GenGprMoveInstImmU(m_t[0], roi_ram::kRecordLine);
  GenGprMoveInstImmU(m_t[1], roi_ram::kHalfBytes);
  GenGprLoadInst(m_t[0], m_t[1], m_g.bands_low, m_g.bands_high, NO_BASE_TYPE);
  GenListStep(m_g.bands_low, m_g.bands_high, roi_ram::kHalfBytes, m_t[2], m_t[3]);
  // The records are read from the first half whether or not a second one follows, so its load is
  // awaited before the test: a list of one half would otherwise be read while it lands.
  Wait(FLAG_REG_GPR_LOAD_DONE);
  GenSSGtInstImmToFlag(kRoiListDone, m_g.windows_left, roi_ram::kHalfRecords);
  auto* one_half = GenGotoConInstFlag(kRoiListDone, {}, false);
  GenGprMoveInstImmU(m_t[0], roi_ram::kRecordLinePong);
  GenGprLoadInst(m_t[0], m_t[1], m_g.bands_low, m_g.bands_high, NO_BASE_TYPE);
  GenListStep(m_g.bands_low, m_g.bands_high, roi_ram::kHalfBytes, m_t[2], m_t[3]);
  GenFlagSetInst(true, Bits(kRoiRecordsInFlight));
  Land(one_half);
  GenGprMoveInstImmU(m_g.record_word, roi_ram::kRecordWord);
  GenGprMoveInstImmU(m_g.records_left, roi_ram::kHalfRecords);

  RETURN_IF_FAILED(CheckPads());
  GenGprMoveInst(m_g.src, m_g.in_base);
  GenGprMoveInstImmU(m_g.slices_left, bands.count - 1);

  InstructionBase* found = nullptr;
  GenBandSearch(m_g.slices_left, m_g.windows, found, to_end);
  Land(found);
  GenGprMoveInst(m_g.src, m_g.in_base);
  if (bands.layout.ping_pong) {
    GenGprMoveInstImm(m_g.ram, 0);
    RETURN_IF_FAILED(GenDataLoadLoopInstPingPong());
  }
  std::vector<InstructionBase*> to_last;
  GenSSEqInstImmToFlag(kRoiCount, m_g.slices_left, 0);
  to_last.push_back(GenGotoConInstFlag(kRoiCount, {}, true));

  // The candidate is the next band with records; its load goes along with the current band's
  // pooling.
  const GprId bands_after_next = m_g.list_low;
  const auto next_band = Here();
  GenBandStep(m_g.slices_left, bands.Step() * m_row_pitch, bands.LastStep() * m_row_pitch, m_t[0]);
  GenSSSubInstImm(bands_after_next, m_t[1], m_g.slices_left, 1);
  InstructionBase* go = nullptr;
  GenBandSearch(bands_after_next, m_g.next_windows, go, to_last);
  Land(go);
  RETURN_IF_FAILED(GenBandLoad());
  GenGprMoveInst(m_g.src, m_g.in_base);
  GenPsRoiPoolMatrixSetInst(bands.layout.dout_width);
  RETURN_IF_FAILED(GenRoiPoolNodeBlockInst(/*last=*/false));
  GenGprMoveInst(m_g.slices_left, bands_after_next);
  GenGprMoveInst(m_g.windows, m_g.next_windows);
  GenGotoConInst(m_g.slices_left, next_band);

  for (auto* jump : to_last) Land(jump);
  RETURN_IF_FAILED(GenBandLoad());
  GenPsRoiPoolMatrixSetInst(bands.layout.dout_width);
  RETURN_IF_FAILED(GenRoiPoolNodeBlockInst(/*last=*/true));

  for (auto* jump : to_end) Land(jump);
  GenGprMoveInstImm(m_t[0], 0);
  GenEngineReset();
  return kOk;
}

// Reads band counts into `count` until one is not 0, stepping in_base over the empty bands. It
// leaves through `found`, or through a jump in `none` when no band is left.
void PSROIPoolingBlockNode::GenBandSearch(GprId bands_left, GprId count, InstructionBase*& found,
                                          std::vector<InstructionBase*>& none) {
  const RoiRowSlices& bands = m_rows;
  const auto next_count = Here();
  GenGprMoveInst(count, m_g.header_word, GPR_RAM_TO_GPR);
  GenSSAddInstImm(m_g.header_word, m_t[1], m_g.header_word, 1);
  GenHeaderRefill();
  found = GenGotoConInst(count);
  GenSSEqInstImmToFlag(kRoiCount, bands_left, 0);
  none.push_back(GenGotoConInstFlag(kRoiCount, {}, true));
  GenBandStep(bands_left, bands.Step() * m_row_pitch, bands.LastStep() * m_row_pitch, m_t[0]);
  GenSSSubInstImm(bands_left, m_t[1], bands_left, 1);
  GenGotoInst(next_count);
}

// With two halves the band was prefetched into the one that ram leaves; else it is loaded now.
Status PSROIPoolingBlockNode::GenBandLoad() {
  if (m_rows.layout.ping_pong) {
    GenSSAndInstImm(m_g.ram, m_g.ram, 1);
    GenSSXorInstImm(m_g.ram, m_g.ram, 1);
    return kOk;
  }
  GenGprMoveInstImm(m_g.ram, 0);
  return GenDataLoadLoopInstPingPong();
}

// The rows of sums of the band's bins are one store; each bin is pooled from the lanes of its
// position, which its record's address completes.
Status PSROIPoolingBlockNode::GenRoiPoolNodeBlockInst(bool last) {
  if (m_rows.layout.ping_pong && !last) RETURN_IF_FAILED(GenDataLoadLoopInstPingPong());
  if (m_rows.layout.ping_pong) {
    GenWaitByHalf();
    GenGprMoveInstImm(m_t[0], 0);
  } else {
    Wait(FLAG_REG_DATA_LOAD_PING_DONE);
  }

  const GprId rois = m_t[0], len = m_t[1], columns = m_t[2];
  GenSSDivInstImm(rois, m_t[1], m_g.windows, GroupBins());
  GenGprMoveInstImmU(len, m_out_row_pitch / kUnitBytes);
  GenSSMulInst(len, m_t[2], len, m_g.windows);
  GenGprMoveInstImmU(columns, CeilDiv(m_op_node.m_output_channel, m_sum_group));
  GenDataStoreInst({.addr = m_g.out, .len = len, .height = m_g.windows, .width = columns},
                   {.bond = m_sum_group,
                    .quant_delta = m_out_quant_delta,
                    .af_type = ONLY_BATCH_NORM,
                    .report_flag = last,
                    .upload_flag = m_report});
  GenSSMulInstImm(m_t[2], m_t[3], len, kUnitBytes);
  GenSSAddInst(m_g.out, m_t[3], m_g.out, m_t[2]);

  const uint32_t lanes = m_map.element_bytes;
  const GprId tiles = m_t[1], addr = m_t[2], width = m_t[3], height = m_t[4], pixels = m_t[5];
  const auto next_roi = Here();
  GenGprMoveInstImm(tiles, 0);
  for (uint32_t bin = 0; bin < GroupBins(); ++bin) {
    GenGprMoveInstImmU(tiles, CeilDiv(m_rows.layout.dout_width, kLanes));
    GenReadRecord(addr, width, height);
    GenSSSubInstImm(m_g.windows_left, m_t[5], m_g.windows_left, 1);
    if (m_rows.layout.ping_pong) GenRecordHalf(addr);

    GenSSEqInstImmToFlag(kRoiListDone, m_g.windows_left, 0);
    auto* list_done = GenGotoConInstFlag(kRoiListDone, {}, true);
    GenSSSubInstImm(m_g.records_left, m_t[5], m_g.records_left, 1);
    auto* half_left = GenGotoConInst(m_g.records_left);
    auto* idle = GenGotoConInstFlag(kRoiRecordsInFlight, {}, false);
    Wait(FLAG_REG_GPR_LOAD_DONE);
    ClearFlag(kRoiRecordsInFlight);
    Land(idle);
    GenGprMoveInstImmU(m_g.records_left, roi_ram::kHalfRecords);
    GenHalfSwitch();
    GenSSGtInstImmToFlag(kRoiListDone, m_g.windows_left, roi_ram::kHalfRecords);
    auto* all_read = GenGotoConInstFlag(kRoiListDone, {}, false);
    GenGprMoveInstImmU(m_t[6], roi_ram::kHalfBytes);
    GenGprLoadInst(m_t[5], m_t[6], m_g.bands_low, m_g.bands_high, NO_BASE_TYPE);
    GenListStep(m_g.bands_low, m_g.bands_high, roi_ram::kHalfBytes, m_t[5], m_t[6]);
    GenFlagSetInst(true, Bits(kRoiRecordsInFlight));
    Land(list_done);
    Land(half_left);
    Land(all_read);

    GenSSMulInst(pixels, m_t[6], width, height);
    GenROIPoolCalcInst({addr, tiles, width, height, pixels}, {lanes, bin * lanes % kWordLanes},
                       m_is_16bit, kSumMode, /*transpose=*/false);
  }
  GenSSSubInstImm(rois, m_t[1], rois, 1);
  GenGotoConInst(rois, next_roi);
  last ? Wait(FLAG_REG_DOUT_DONE, FLAG_REG_DOUT_DOUT_DONE) : Wait(FLAG_REG_DOUT_DONE);
  return kOk;
}

// All planes of a band, in channel order: the gs x gs planes of a group of od take the lanes of a
// few lines of a RAM, each next group the next RAM, and each sixteen groups a tile of the row's
// positions, as many tiles as the height offset holds. Past the sixteenth group the step into the
// next RAM would carry into the next line, which a position or a group's line of planes already
// takes: the group goes on in the next tile.
Status PSROIPoolingBlockNode::GenDataLoadLoopInstPingPong() {
  const GprId ram = m_t[0], words_left = m_t[1], carry = m_t[2], zero = m_t[3], len = m_t[4];
  const uint32_t bins = GroupBins();
  const auto planes =
      static_cast<uint32_t>(CeilDiv(m_map.channels * m_map.element_bytes, m_unit_bytes));
  const uint32_t word_planes = kWordLanes / m_unit_bytes;
  const auto words = static_cast<uint32_t>(CeilDiv(bins, word_planes));
  const uint32_t last_planes = bins - word_planes * (words - 1);

  GenGprMoveInstImmU(len, m_row_pitch * m_rows.height);
  GenGprMoveInstImm(zero, 0);
  GenSSAndInstImm(ram, m_g.ram, 1);
  GenSSAddInstImmU(ram, words_left, ram, 0);
  if (planes % bins != 0) {
    return LOG_FAILURE(kFailure,
                       "function call error, inst_num should be n times output size, return = %d",
                       planes);
  }

  const auto gen_loads = [&](uint32_t count, bool report) {
    for (uint32_t plane = 0; plane < count; ++plane) {
      GenDataLoadInst({ram, len, m_g.src, zero, zero},
                      {.mask_start = LaneField(plane * m_unit_bytes),
                       .mask = m_unit_bytes,
                       .quant_mode = m_in_quant_mode,
                       .quant_delta = m_op_node.m_data_delta,
                       .report_flag = report && plane + 1 == count});
      GenSSAddInstImmU(m_g.src, carry, m_g.src, m_plane_bytes);
    }
  };
  const uint32_t groups = planes / bins;
  for (uint32_t group = 0; group < groups; ++group) {
    if (words > 1) {
      GenGprMoveInstImmU(words_left, words - 1);
      const auto next_word = Here();
      gen_loads(word_planes, /*report=*/false);
      GenSSAddInstImmU(ram, carry, ram, kLoadLineStep);
      GenSSSubInstImm(words_left, carry, words_left, 1);
      GenGotoConInst(words_left, next_word);
    }
    gen_loads(last_planes, /*report=*/group + 1 == groups);
    GenSSSubInstImmU(ram, carry, ram, (words - 1) * kLoadLineStep);
    // No load takes the step after the last group, which stays the one into the next RAM.
    if ((group + 1) % kGroupsPerTile != 0 || group + 1 == groups) {
      GenSSAddInstImmU(ram, carry, ram, kGroupAddrStep);
    } else {
      const RoiLayout& layout = m_rows.layout;
      GenSSAndInstImm(ram, ram, kWithoutRamBits);
      GenSSAddInstImmU(ram, carry, ram, layout.width_step * layout.w_ram_offset * kLoadLineStep);
    }
  }
  return kOk;
}

// ---- Averaging ----

// Every row of sums comes back into the buffer, one half after the other, and goes out scaled by
// its factor, in the consumer's format and over the same rows.
Status PSROIPoolingBlockNode::GenVpuaveNodeInst() {
  const uint32_t channels = m_op_node.m_output_channel;
  GenFactorListSetUp();
  GenFactorLoad();

  // The consumer's format is looked at only once the factors are on their way.
  const OpNode* consumer = FirstConsumer();
  if (consumer && consumer->m_data_bit_mode > DataBitMode::k32Bit) {
    return LOG_FAILURE(kBadOutputBitMode, "output data bit mode set wrong, Return = %d\n",
                       static_cast<int>(consumer->m_data_bit_mode));
  }
  const OutQuantizationMode quant_mode =
      consumer ? StoreQuantMode(consumer->m_data_bit_mode) : OUT_NO_QUANT;
  const uint32_t bytes = consumer ? BytesPerElement(consumer->m_data_bit_mode) : kPointBytes;
  const uint32_t row_bytes = channels * bytes;
  const uint32_t row_pitch = CeilAlign(row_bytes, m_op_node.m_align_bytes);
  GenGprMoveInstImmU(m_t[0], (row_pitch - row_bytes) / kUnitBytes);
  GenConfigSetInst(m_t[0], CONFIG_DOUT_REST_BYTE);

  const GprId scaled_half = m_g.in_base;
  const auto gen_row_load = [&] {
    GenGprMoveInstImmU(m_t[0], m_out_row_pitch);
    GenGprMoveInstImm(m_t[1], 0);
    GenDataLoadInst({m_g.ram, m_t[0], m_g.src, m_t[1], m_t[1]}, {.mask_start = 0,
                                                                 .mask = kPointBytes,
                                                                 .quant_delta = m_out_quant_delta,
                                                                 .data_mode = VECTOR_512_MODE,
                                                                 .report_flag = true});
    GenSSAddInstImmU(m_g.src, m_t[0], m_g.src, m_out_row_pitch);
  };
  const auto gen_scaled_row = [&](bool report) {
    GenGprMoveInstImmU(m_t[0], row_pitch / kUnitBytes);
    GenGprMoveInstImm(m_t[1], 1);
    GenGprMoveInstImmU(m_t[2], channels);
    GenDataStoreInst({.addr = m_g.out, .len = m_t[0], .height = m_t[1], .width = m_t[2]},
                     {.bond = 1,
                      .quant_mode = quant_mode,
                      .quant_delta = m_out_quant_delta,
                      .data_mode = VECTOR_512_MODE,
                      .report_flag = report});
  };

  GenGprMoveInstImm(m_g.ram, 0);
  gen_row_load();
  const auto next_row = Here();
  GenSSXorInstImm(m_g.ram, m_g.ram, 1);
  GenSSGtInstImmToFlag(kRoiMoreRows, m_g.windows_left, 1);
  auto* to_tail = GenGotoConInstFlag(kRoiMoreRows, {}, false);
  gen_row_load();
  GenWaitByHalf();
  GenGprMoveInstImm(m_t[0], 0);
  GenSSXorInstImm(scaled_half, m_g.ram, 1);
  gen_scaled_row(/*report=*/false);
  GenSSAddInstImmU(m_g.out, m_t[0], m_g.out, row_pitch);
  GenRowScale(channels, scaled_half);

  GenFactorRefill();
  GenSSGtInstImmToFlag(kRoiListDone, m_g.windows_left, 1);
  auto* last_row = GenGotoConInstFlag(kRoiListDone, {}, false);
  Wait(FLAG_REG_DOUT_DONE);
  Land(last_row);
  GenGotoConInstFlag(kRoiListDone, next_row, true);
  Wait(FLAG_REG_DOUT_DONE);
  GenSSXorInstImm(m_g.ram, m_g.ram, 1);

  Land(to_tail);
  gen_scaled_row(/*report=*/true);
  GenWaitByHalf();
  GenGprMoveInstImm(m_t[0], 0);
  GenSSXorInstImm(scaled_half, m_g.ram, 1);
  GenRowScale(channels, scaled_half);
  Wait(FLAG_REG_DOUT_DONE, FLAG_REG_DOUT_DOUT_DONE);
  return kOk;
}

// The list of factors follows the header; its rows come into the buffer one at a time.
void PSROIPoolingBlockNode::GenFactorListSetUp() {
  const GprId carry = m_t[1];
  GenHeaderLoad(/*header_bytes=*/0);
  GenRecordCount({.reads_first_word = true,
                  .sets_batch = false,
                  .bins_h = static_cast<uint32_t>(m_op_node.m_roi.group_size),
                  .bins_w = static_cast<uint32_t>(m_op_node.m_roi.group_size)});
  GenSSAddInstImm(m_g.header_word, carry, m_g.header_word, 1);
  GenGprMoveInst(m_t[0], m_g.header_word, GPR_RAM_TO_GPR);
  GenSSAddInst(m_g.list_low, carry, m_g.info_low, m_t[0]);
  GenSSAddInst(m_g.list_high, m_t[2], m_g.info_high, carry);

  GenGprMoveInstImmU(m_g.out, OutputAddr());
  GenGprMoveInstImmU(m_g.src, OutputAddr());
  LoadTable(m_t[0], m_t[1], AddrKind::kIbdRow,
            AddIbdRow({.m_din_width = m_out_row_pitch,
                       .m_align_bytes = m_out_row_pitch / kUnitBytes,
                       .m_din_w_ram_offset = 1,
                       .m_din_h_ram_offset = 1,
                       .m_width_step = 1}));
}

// The factors: 124 in each half of the record area.
void PSROIPoolingBlockNode::GenFactorLoad() {
  GenGprMoveInstImmU(m_t[1], roi_ram::kRecordLine);
  GenGprMoveInstImmU(m_t[2], roi_ram::kHalfBytes);
  GenListHalfLoad(m_t[1], m_t[2], m_t[3], m_t[4]);
  Wait(FLAG_REG_GPR_LOAD_DONE);
  GenSSGtInstImmToFlag(kRoiTest, m_g.windows_left, kHalfFactors);
  auto* one_half = GenGotoConInstFlag(kRoiTest, {}, false);
  GenGprMoveInstImmU(m_t[1], roi_ram::kRecordLinePong);
  GenListHalfLoad(m_t[1], m_t[2], m_t[3], m_t[4]);
  Land(one_half);
  GenGprMoveInstImmU(m_g.records_left, kHalfFactors);
  GenGprMoveInstImmU(m_g.record_word, roi_ram::kRecordWord);
}

// The next row of sums times its factor, which the next record holds.
void PSROIPoolingBlockNode::GenRowScale(uint32_t channels, GprId scaled_half) {
  GenSSSubInstImm(m_g.windows_left, m_t[0], m_g.windows_left, 1);
  GenSSSubInstImm(m_g.records_left, m_t[0], m_g.records_left, 1);
  GenGprMoveInst(m_t[0], m_g.record_word, GPR_RAM_TO_GPR);
  GenSSAddInstImm(m_g.record_word, m_t[1], m_g.record_word, 1);
  GenGprMoveInstImmU(m_t[1], channels);
  GenGprMoveInstImm(m_t[3], 0);
  GenVSEmadInst(m_t[1], scaled_half, m_t[3], m_t[0], 0, EMAD_M20_N12, m_relu);
}

// When a half of the factors is used up, the other half goes on while this one refills.
void PSROIPoolingBlockNode::GenFactorRefill() {
  auto* factors_left = GenGotoConInst(m_g.records_left);
  Wait(FLAG_REG_GPR_LOAD_DONE);
  GenGprMoveInstImmU(m_g.records_left, kHalfFactors);
  GenHalfSwitch();
  GenSSGtInstImmToFlag(kRoiTest, m_g.windows_left, kHalfFactors);
  auto* all_loaded = GenGotoConInstFlag(kRoiTest, {}, false);
  GenGprMoveInstImmU(m_t[6], roi_ram::kHalfBytes);
  GenListHalfLoad(m_t[5], m_t[6], m_t[3], m_t[4]);
  Land(factors_left);
  Land(all_loaded);
}

}  // namespace tarlen
