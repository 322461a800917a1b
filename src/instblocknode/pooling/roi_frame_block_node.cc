#include "instblocknode/pooling/roi_frame_block_node.h"

#include <algorithm>

#include "instblocknode/framework/branch_wait.h"
#include "instblocknode/framework/window_plan.h"

namespace tarlen {
namespace {

constexpr uint32_t kLayerGprs = 17;
constexpr uint32_t kTmpGprs = 10;

}  // namespace

Status RoiFrameBlockNode::AnalyseInput(const RoiInputRules& rules) {
  const OpNode& node = m_op_node;
  m_map.channels = node.m_input_channel;
  m_map.width = node.m_input_width + std::min(node.m_pad_right, 0);
  m_map.height = node.m_input_height + std::min(node.m_pad_down, 0);
  if (node.m_data_bit_mode > DataBitMode::k32Bit) {
    return LOG_FAILURE(Status{rules.status_base + 4}, "input data bit is not correct, return = %d",
                       static_cast<int>(node.m_data_bit_mode));
  }
  if (node.m_bond_type != BondType::kBond1 && node.m_bond_type != BondType::kBond4) {
    return LOG_FAILURE(Status{rules.status_base + 3}, "input bond type is not correct, return = %d",
                       static_cast<int>(node.m_bond_type));
  }
  if (node.m_calc_type != CalcType::k8Bit && node.m_calc_type != CalcType::k16Bit) {
    return LOG_FAILURE(Status{rules.status_base + 5}, rules.bad_calc_type,
                       static_cast<int>(node.m_calc_type));
  }
  const auto bonded = static_cast<uint32_t>(node.m_bond_type);
  const uint32_t pixel_bytes = bonded * BytesPerElement(node.m_data_bit_mode);
  m_din_width = m_map.width * pixel_bytes;
  m_row_pitch = CeilAlign(node.m_input_width * pixel_bytes,
                          node.m_input_op ? kUnitBytes : node.m_align_bytes);
  m_is_16bit = node.m_calc_type == CalcType::k16Bit;
  m_map.element_bytes = m_is_16bit ? 2 : 1;
  m_unit_bytes = bonded * m_map.element_bytes;
  return kOk;
}

Status RoiFrameBlockNode::SetInputQuantMode(const RoiInputRules& rules) {
  const Status mismatch{rules.status_base + 5};
  const auto calc_type = static_cast<int>(m_op_node.m_calc_type);
  m_in_quant_mode = IN_NO_QUANT;
  if (m_op_node.m_data_bit_mode == DataBitMode::k32Bit) {
    m_in_quant_mode = m_is_16bit ? IN_LINEAR32_TO_NONLINEAR16 : IN_LINEAR32_TO_NONLINEAR8;
  } else if (m_op_node.m_data_bit_mode == DataBitMode::k16Bit) {
    if (!m_is_16bit) {
      return LOG_FAILURE(
          mismatch, "calc type only support 16 bit when input is 16 bit, Return = %d\n", calc_type);
    }
  } else if (m_is_16bit) {
    return LOG_FAILURE(mismatch, rules.calc_not_8bit, calc_type);
  } else if (m_op_node.m_input_op) {
    m_in_quant_mode = IN_LINEAR8_TO_NONLINEAR8;
  }
  return kOk;
}

DoutMivoParaTableItem RoiFrameBlockNode::PassDoutRow(const RoiLayout& layout,
                                                     uint32_t out_row_pitch,
                                                     uint32_t out_row_bytes) const {
  DoutMivoParaTableItem row = ScaledDoutRow(m_op_node);
  row.m_din_w_ram_offset = layout.w_ram_offset;
  row.m_din_h_ram_offset = layout.h_ram_offset;
  row.m_rest_bytes = (out_row_pitch - out_row_bytes) / kUnitBytes;
  row.m_dout_c_addr_offset = out_row_pitch * m_op_node.m_output_height;
  row.m_dout_width = layout.dout_width;
  row.m_pad_r_locate = layout.pad_r_locate;
  row.m_cal_round_num = 1;
  const auto stride_w = static_cast<uint8_t>(layout.width_step);
  row.m_conv_stride_w = stride_w == 0 ? 1 : stride_w;
  row.m_conv_stride_h = 1;
  row.m_kernel_height = row.m_kernel_width = 1;
  row.m_dilation_width = row.m_dilation_height = 1;
  row.m_deconv_stride_h = row.m_deconv_stride_w = 1;
  return row;
}

void RoiFrameBlockNode::AddPooledDebugInfo(const PooledRecord& record) {
  DebugInfo& info = AddDebugInfo();
  info.m_data_width = record.element_bytes;
  info.m_result_w = record.width;
  info.m_result_h = record.bins;
  info.m_result_c = m_op_node.m_roi.max_roi_frame_cnt;
  info.m_report_flag = record.report;
  info.m_row_ddr_size = record.row_pitch;
  info.m_output_delta = record.quant_delta;
}

void RoiFrameBlockNode::RecordBlocking(const RoiLayout& layout) {
  RoiBlocking& blocking = m_op_node.m_roi.blocking;
  blocking.total_is_ping_pong_mode = layout.ping_pong;
  blocking.total_din_w_ram_offset = layout.w_ram_offset;
  blocking.total_din_h_ram_offset = layout.h_ram_offset;
}

void RoiFrameBlockNode::LoadPassRows(const RoiLayout& layout, uint32_t width_step,
                                     const DoutMivoParaTableItem& dout) {
  const GprId addr = m_t[0], len = m_t[1];
  const IBDParaTableItem ibd{.m_din_width = m_din_width,
                             .m_align_bytes = m_row_pitch / kUnitBytes,
                             .m_din_w_ram_offset = layout.w_ram_offset,
                             .m_din_h_ram_offset = layout.h_ram_offset,
                             .m_width_step = static_cast<uint8_t>(width_step)};
  LoadTable(addr, len, AddrKind::kIbdRow, AddIbdRow(ibd));
  LoadTable(addr, len, AddrKind::kDoutRow, AddDoutRow(dout), kFullDoutRowBytes);
}

uint32_t roi_info::HeaderBytes(uint32_t bands) {
  return CeilAlign((kBandRecords + bands) * kWordBytes, kUnitBytes);
}

std::vector<ScopedGpr> RoiFrameBlockNode::TakeFrameRegs() {
  auto gprs = TakeGprs(kLayerGprs);
  auto tmp = TakeGprs(kTmpGprs);
  m_g = {gprs[0], gprs[1],  gprs[2],  gprs[3],  gprs[4],  gprs[5],  gprs[6],  gprs[7], gprs[8],
         gprs[9], gprs[10], gprs[11], gprs[12], gprs[13], gprs[14], gprs[15], gprs[16]};
  m_t.assign(tmp.begin(), tmp.end());
  for (ScopedGpr& gpr : tmp) gprs.push_back(std::move(gpr));
  return gprs;
}

void RoiFrameBlockNode::GenHeaderLoad(uint32_t header_bytes) {
  const uint32_t addr_word = gpr_ram::kRoiAddrs + 2 * m_op_node.m_roi.layer_index;
  GenGprMoveInstImmU(m_t[3], addr_word);
  GenSSAddInstImm(m_t[4], m_t[5], m_t[3], 1);
  GenGprMoveInst(m_g.info_low, m_t[3], GPR_RAM_TO_GPR);
  GenGprMoveInst(m_g.info_high, m_t[4], GPR_RAM_TO_GPR);
  if (header_bytes != 0) {
    GenSSAddInstImmU(m_g.list_low, m_t[5], m_g.info_low, header_bytes);
    GenSSAddInst(m_g.list_high, m_t[6], m_g.info_high, m_t[5]);
  }

  GenGprMoveInstImmU(m_t[0], roi_ram::kHeaderLine);
  GenGprMoveInstImmU(m_t[1], roi_ram::kHeaderChunkBytes);
  GenGprLoadInst(m_t[0], m_t[1], m_g.info_low, m_g.info_high, NO_BASE_TYPE);
  Wait(FLAG_REG_GPR_LOAD_DONE);
}

void RoiFrameBlockNode::GenRecordCount(const RecordCount& count) {
  const GprId carry = m_t[1];
  GenGprMoveInstImm(m_g.header_word, 0);
  if (count.reads_first_word) GenGprMoveInst(m_t[0], m_g.header_word, GPR_RAM_TO_GPR);
  GenSSAddInstImm(m_g.header_word, carry, m_g.header_word, 1);
  GenGprMoveInst(m_t[0], m_g.header_word, GPR_RAM_TO_GPR);
  if (count.sets_batch) GenGprMoveInst(REG_FLX_BATCH_NUM, m_t[0]);
  GenSSAddInstImm(m_g.header_word, carry, m_g.header_word, 1);
  GenSSMulInstImm(m_t[0], carry, m_t[0], count.bins_h);
  GenSSMulInstImm(m_t[0], carry, m_t[0], count.bins_w);
  GenGprMoveInst(m_g.windows_left, m_t[0]);
}

void RoiFrameBlockNode::GenBandListAddr() {
  const GprId carry = m_t[1];
  GenGprMoveInst(m_t[0], m_g.header_word, GPR_RAM_TO_GPR);
  GenSSAddInstImm(m_g.header_word, carry, m_g.header_word, 1);
  GenSSAddInst(m_g.bands_low, carry, m_g.info_low, m_t[0]);
  GenSSAddInst(m_g.bands_high, m_t[2], m_g.info_high, carry);
  GenSSAddInstImm(m_g.header_word, carry, m_g.header_word, 1);
}

void RoiFrameBlockNode::GenHeaderRefill() {
  GenSSEqInstImmToFlag(kRoiHeaderUsed, m_g.header_word, roi_ram::kHeaderChunkWords);
  auto* unused = GenGotoConInstFlag(kRoiHeaderUsed, {}, false);
  auto* idle = GenGotoConInstFlag(kRoiRecordsInFlight, {}, false);
  Wait(FLAG_REG_GPR_LOAD_DONE);
  ClearFlag(kRoiRecordsInFlight);
  Land(idle);
  GenGprMoveInstImmU(m_t[1], roi_ram::kHeaderLine);
  GenGprMoveInstImmU(m_t[2], roi_ram::kHeaderChunkBytes);
  GenGprLoadInst(m_t[1], m_t[2], m_g.info_low, m_g.info_high, NO_BASE_TYPE);
  GenListStep(m_g.info_low, m_g.info_high, roi_ram::kHeaderChunkBytes, m_t[3], m_t[4]);
  Wait(FLAG_REG_GPR_LOAD_DONE);
  GenGprMoveInstImm(m_g.header_word, 0);
  Land(unused);
}

InstructionBase* RoiFrameBlockNode::GenWholeListLoad(GprId records, GprId low, GprId high) {
  GenSSMulInstImm(m_t[0], m_t[1], records, roi_info::kRecordBytes);
  GenSSGtInstImmToFlag(kRoiLongList, m_t[0], 2 * roi_ram::kHalfBytes);
  auto* long_list = GenGotoConInstFlag(kRoiLongList, {}, true);
  GenGprMoveInstImmU(m_t[1], roi_ram::kRecordLine);
  GenGprLoadInst(m_t[1], m_t[0], low, high, NO_BASE_TYPE);
  Wait(FLAG_REG_GPR_LOAD_DONE);
  GenGprMoveInst(m_g.records_left, records);
  return long_list;
}

// Past the start of the second half, the second half was being read.
void RoiFrameBlockNode::GenHalfSwitch() {
  const GprId line = m_t[5];
  GenSSGtInstImmToFlag(kRoiTest, m_g.record_word, roi_ram::kRecordWordPong);
  auto* in_pong = GenGotoConInstFlag(kRoiTest, {}, true);
  GenGprMoveInstImmU(line, roi_ram::kRecordLine);
  GenGprMoveInstImmU(m_g.record_word, roi_ram::kRecordWordPong);
  auto* chosen = GenGotoInst();
  Land(in_pong);
  GenGprMoveInstImmU(line, roi_ram::kRecordLinePong);
  GenGprMoveInstImmU(m_g.record_word, roi_ram::kRecordWord);
  Land(chosen);
}

void RoiFrameBlockNode::GenReadRecord(GprId addr, GprId width, GprId height) {
  const GprId carry = m_t[5];
  GenGprMoveInst(addr, m_g.record_word, GPR_RAM_TO_GPR);
  GenSSAddInstImm(m_g.record_word, carry, m_g.record_word, 1);
  GenGprMoveInst(width, m_g.record_word, GPR_RAM_TO_GPR);
  GenSSAddInstImm(m_g.record_word, carry, m_g.record_word, 1);
  GenGprMoveInst(height, m_g.record_word, GPR_RAM_TO_GPR);
  GenSSAddInstImm(m_g.record_word, carry, m_g.record_word, 2);
}

void RoiFrameBlockNode::GenWaitByHalf() {
  GenSSAndInstImm(m_t[0], m_g.ram, 1);
  GenBranchWait(*this, m_t[0], Bits(FLAG_REG_DATA_LOAD_PONG_DONE),
                Bits(FLAG_REG_DATA_LOAD_PING_DONE));
}

void RoiFrameBlockNode::GenListStep(GprId low, GprId high, uint32_t step, GprId carry,
                                    GprId high_carry) {
  GenSSAddInstImmU(low, carry, low, step);
  GenSSAddInst(high, high_carry, high, carry);
}

void RoiFrameBlockNode::GenListHalfLoad(GprId line, GprId bytes, GprId carry, GprId high_carry) {
  GenGprLoadInst(line, bytes, m_g.list_low, m_g.list_high, NO_BASE_TYPE);
  GenListStep(m_g.list_low, m_g.list_high, roi_ram::kHalfBytes, carry, high_carry);
}

void RoiFrameBlockNode::GenRecordHalf(GprId addr) {
  const GprId half = m_t[5];
  GenSSAndInstImm(half, m_g.ram, 1);
  GenSSXorInstImm(half, half, 1);
  GenSSAddInst(addr, m_t[6], addr, half);
}

void RoiFrameBlockNode::GenBandStep(GprId bands_left, uint32_t step, uint32_t last_step,
                                    GprId carry) {
  GenSSEqInstImmToFlag(kRoiCount, bands_left, 1);
  auto* into_last = GenGotoConInstFlag(kRoiCount, {}, true);
  GenSSAddInstImmU(m_g.in_base, carry, m_g.in_base, step);
  auto* stepped = GenGotoInst();
  Land(into_last);
  GenSSAddInstImmU(m_g.in_base, carry, m_g.in_base, last_step);
  Land(stepped);
}

void RoiFrameBlockNode::GenSliceLoads(const SliceLoad& load) {
  const GprId ram = m_t[0], words_left = m_t[1], carry = m_t[2], zero = m_t[3], len = m_t[4];
  const GprId src = load.through_copy ? m_t[5] : m_g.src;
  const uint32_t word_planes = kWordLanes / load.unit_bytes;
  const auto gen_word = [&](uint32_t planes, bool last_word) {
    for (uint32_t plane = 0; plane < planes; ++plane) {
      GenDataLoadInst({ram, len, src, zero, zero},
                      {.mask_start = LaneField(plane * load.unit_bytes),
                       .mask = load.unit_bytes,
                       .quant_mode = load.quant_mode,
                       .quant_delta = load.quant_delta,
                       .report_flag = last_word && load.report && plane + 1 == planes});
      GenSSAddInstImmU(src, carry, src, load.plane_step);
    }
  };

  GenGprMoveInst(ram, m_g.ram);
  GenGprMoveInstImmU(len, load.load_bytes);
  if (load.through_copy) GenGprMoveInst(src, m_g.src);
  GenGprMoveInstImm(zero, 0);
  GenPlaneWords(load.planes, word_planes, ram, words_left, carry, gen_word);
  GenSSAddInstImmU(ram, carry, ram, kLoadLineStep);
  GenGprMoveInst(m_g.ram, ram);
}

void RoiFrameBlockNode::GenSlicePooling(uint32_t channels, PoolMode mode) {
  const GprId addr = m_t[0], width = m_t[1], height = m_t[2];
  const GprId pixels = m_t[3], one = m_t[4], carry = m_t[5], words_left = m_t[6];
  const uint32_t lanes = m_map.element_bytes;
  const uint32_t channel_bytes = m_map.element_bytes * channels;
  const auto words = static_cast<uint32_t>(CeilDiv(channel_bytes, kWordLanes));
  GenSSMulInst(pixels, one, width, height);
  GenGprMoveInstImm(one, 1);
  const auto gen_pools = [&](uint32_t count) {
    for (uint32_t pool = 0; pool < count; ++pool) {
      GenROIPoolCalcInst({addr, one, width, height, pixels}, {lanes, LaneField(pool * lanes)},
                         m_is_16bit, mode, /*transpose=*/false);
      Wait(FLAG_REG_MIVO_CAL_DONE);
    }
  };
  const auto gen_word_loop = [&](uint32_t count, auto&& gen_body) {
    GenGprMoveInstImmU(words_left, count);
    const auto next_word = Here();
    GenSSSubInstImm(words_left, carry, words_left, 1);
    gen_body();
    GenSSAddInstImm(addr, carry, addr, kLoadLineStep);
    GenGotoConInst(words_left, next_word);
  };
  if (!m_is_16bit) {
    gen_word_loop(words, [&] {
      GenROIPoolCalcInst({addr, one, width, height, pixels}, {}, m_is_16bit, mode,
                         /*transpose=*/true);
      Wait(FLAG_REG_MIVO_CAL_DONE);
    });
    return;
  }
  if (words > 1) gen_word_loop(words - 1, [&] { gen_pools(kWordLanes / lanes); });
  gen_pools(CeilDiv(GetLastBlock(channel_bytes, kWordLanes), lanes));
}

void RoiFrameBlockNode::GenEngineReset() {
  for (uint32_t engine = 0; engine < kEngineCount; ++engine) GenMatrixSetInst(false, engine, 0);
}

}  // namespace tarlen
