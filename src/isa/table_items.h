// The rows of the two parameter tables that a TableLoadInst loads: the input buffer's (IBD), and
// that of the output unit (DOUT) and the computing engine (Mivo).
#pragma once

#include <array>
#include <cstdint>
#include <iosfwd>

#include "global/status.h"
#include "isa/operands.h"

namespace tarlen {

// The bytes that a TABLE_LOAD moves for one row: of the IBD table, and of the DOUT table for a row
// that ends after the output unit's values or for a full one.
inline constexpr uint32_t kIbdRowBytes = 16;
inline constexpr uint32_t kDoutOnlyRowBytes = 32;
inline constexpr uint32_t kFullDoutRowBytes = 128;

// How the input buffer reads a layer's feature map.
struct IBDParaTableItem {
  uint32_t m_din_width = 0;
  uint32_t m_align_bytes = 0;
  uint32_t m_din_w_ram_offset = 0;
  uint32_t m_din_h_ram_offset = 0;
  uint8_t m_width_step = 0;

  void Print(std::ostream& os) const;
};

// How the output unit scales, bounds and activates a layer's results and, in a full row, the
// geometry that the engine walks.
struct DoutMivoParaTableItem {
  static constexpr uint32_t kStrideSteps = 15;

  uint8_t m_dout_only_flag = 0;  // 1: the row ends after the output unit's values
  uint32_t m_dout_c_addr_offset = 0;
  uint8_t m_rest_bytes = 0;
  uint8_t m_beta = 0;
  int32_t m_delta_a = 0;
  int32_t m_delta_b = 0;
  int32_t m_prelu_c = 0;
  int32_t m_up_bound = 0;
  int32_t m_lower_bound = 0;
  uint8_t m_range = 0;

  uint32_t m_dout_width = 0;
  uint32_t m_pad_r_locate = 0;
  uint32_t m_din_w_ram_offset = 0;
  uint32_t m_din_h_ram_offset = 0;
  uint32_t m_cal_round_num = 0;

  // The geometry. Use the setters, or assign and then call UpdateAllPara.
  uint8_t m_pad_l = 0, m_pad_u = 0;
  uint8_t m_conv_stride_w = 1, m_conv_stride_h = 1;
  uint8_t m_kernel_width = 0, m_kernel_height = 0;
  uint8_t m_dilation_width = 0, m_dilation_height = 0;
  uint8_t m_deconv_stride_w = 1, m_deconv_stride_h = 1;

  // The engine has no divider, so the row carries quotients (rslt) and remainders by the strides.
  // They stay 0 until UpdateAllPara runs, and rows reach the model file that way.
  uint32_t m_din_w_ram_offset_s = 0;
  uint32_t m_dout_x_cnt_rslt_cfg = 0;
  uint8_t m_dout_x_cnt_remain_cfg = 0;
  uint8_t m_kernel_x_locate_rslt_cfg = 0, m_kernel_x_locate_remain_cfg = 0;
  uint8_t m_pad_l_rslt_cfg = 0, m_pad_l_remain_cfg = 0;
  std::array<uint32_t, kStrideSteps> m_stride_w_plus_rslt_cfg{};  // entry k is for k + 1 strides
  std::array<uint8_t, kStrideSteps> m_stride_w_plus_remain_cfg{};
  uint8_t m_dout_y_cnt_rslt_cfg = 0, m_dout_y_cnt_remain_cfg = 0;
  uint8_t m_kernel_y_locate_rslt_cfg = 0, m_kernel_y_locate_remain_cfg = 0;
  uint8_t m_pad_u_rslt_cfg = 0, m_pad_u_remain_cfg = 0;

  void SetUpBound(float bound) { m_up_bound = ToFixed12(bound); }
  void SetLowerBound(float bound) { m_lower_bound = ToFixed12(bound); }

  // Each stores its value and runs UpdateAllPara.
  Status SetPadLeft(uint8_t pad) { return SetGeometry(m_pad_l, pad); }
  Status SetPadUp(uint8_t pad) { return SetGeometry(m_pad_u, pad); }
  Status SetConvStrideW(uint8_t stride) { return SetGeometry(m_conv_stride_w, stride); }
  Status SetConvStrideH(uint8_t stride) { return SetGeometry(m_conv_stride_h, stride); }
  Status SetKernelWidth(uint8_t size) { return SetGeometry(m_kernel_width, size); }
  Status SetKernelHeight(uint8_t size) { return SetGeometry(m_kernel_height, size); }
  Status SetDilationWidth(uint8_t step) { return SetGeometry(m_dilation_width, step); }
  Status SetDilationHeight(uint8_t step) { return SetGeometry(m_dilation_height, step); }
  Status SetDeconvStrideWidth(uint8_t stride) { return SetGeometry(m_deconv_stride_w, stride); }
  Status SetDeconvStrideHeight(uint8_t stride) { return SetGeometry(m_deconv_stride_h, stride); }

  // Derives the quotients and remainders; fails on a stride of 0.
  Status UpdateAllPara();

  void Print(std::ostream& os) const;

 private:
  Status SetGeometry(uint8_t& field, uint8_t value, const char* setter = __builtin_FUNCTION());
};

}  // namespace tarlen
