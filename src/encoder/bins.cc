#include "encoder/bins.h"

#include "encoder/file_format.h"

namespace tarlen {
namespace {

// One byte holds the range above the three bits of beta.
constexpr uint32_t kBetaBits = 3;
constexpr uint32_t kBetaMask = (1u << kBetaBits) - 1;

void ConvertDout2Bin(const DoutMivoParaTableItem& row, ByteWriter& out) {
  out.U32(row.m_dout_c_addr_offset, row.m_delta_a, row.m_delta_b, row.m_prelu_c);
  out.U8(row.m_rest_bytes, row.m_range << kBetaBits | (row.m_beta & kBetaMask));
  out.U32(row.m_lower_bound, row.m_up_bound).Align(kLineBytes);
}

void ConvertMivo2Bin(const DoutMivoParaTableItem& row, ByteWriter& out) {
  out.U16(row.m_dout_width, row.m_pad_r_locate, row.m_din_w_ram_offset, row.m_din_h_ram_offset);
  out.U8(row.m_kernel_width, row.m_kernel_height, row.m_dilation_width, row.m_dilation_height);
  out.U8(row.m_deconv_stride_w, row.m_deconv_stride_h, row.m_conv_stride_w, row.m_conv_stride_h);
  out.U16(row.m_din_w_ram_offset_s).U32(row.m_cal_round_num).Align(kLineBytes);

  for (const uint32_t quotient : row.m_stride_w_plus_rslt_cfg) out.U16(quotient);
  out.Align(kLineBytes);
  out.Append(row.m_stride_w_plus_remain_cfg).Align(kLineBytes);

  out.U16(row.m_dout_x_cnt_rslt_cfg).U8(row.m_dout_x_cnt_remain_cfg);
  out.U8(row.m_kernel_x_locate_rslt_cfg, row.m_kernel_x_locate_remain_cfg);
  out.U8(row.m_pad_l_rslt_cfg, row.m_pad_l_remain_cfg);
  out.U8(row.m_dout_y_cnt_rslt_cfg, row.m_dout_y_cnt_remain_cfg);
  out.U8(row.m_kernel_y_locate_rslt_cfg, row.m_kernel_y_locate_remain_cfg);
  out.U8(row.m_pad_u_rslt_cfg, row.m_pad_u_remain_cfg).Align(kLineBytes);
}

}  // namespace

void ConvertIBD2Bin(const IBDParaTableItem& row, ByteWriter& out) {
  out.U24(row.m_din_width, row.m_align_bytes);
  out.U16(row.m_din_w_ram_offset, row.m_din_h_ram_offset);
  out.U8(row.m_width_step).Align(kLineBytes);
}

void ConvertDoutMivo2Bin(const DoutMivoParaTableItem& row, ByteWriter& out) {
  ConvertDout2Bin(row, out);
  if (!row.m_dout_only_flag) ConvertMivo2Bin(row, out);
}

// The result's height is split: its low half is in the first line, its high half in the third.
void ConvertDebugInfo2Bin(const DebugInfo& info, ByteWriter& out) {
  out.U8(info.m_layer_type, info.m_data_width).U32(info.m_result_w).U16(info.m_result_h);
  out.U32(info.m_result_c, info.m_new_data_addr);

  out.U8(info.m_m2m_flag, info.m_report_flag, info.m_batch_flag, info.m_bond_flag);
  out.U32(info.m_row_ddr_size).U8(info.m_is_recurrent_fc, info.m_feeds_batch_node);
  out.U16(info.m_layer_id).U32(info.m_inst_base_addr);

  out.U32(info.m_output_delta, info.m_output_mem_size);
  out.U8(info.m_var_length_flag, info.m_multi_class_output, info.m_report_block_flag, 0);
  out.U16(info.m_result_h >> 16).Align(kLineBytes);
}

}  // namespace tarlen
