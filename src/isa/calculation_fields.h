// The fields of the instructions that start the computing engine and the detection units. Geometry
// comes from the loaded table rows, and thresholds from the configuration registers.
#pragma once

#include <cstdint>

#include "isa/modes.h"
#include "isa/operands.h"

namespace tarlen {

struct ConvCalcFields {
  GprId m_src_ram_addr_reg{}, m_data_len_reg{}, m_data_h_extent_reg{};
  uint8_t m_pad_u = 0, m_pad_l = 0;
  bool m_calc_type = false;
  bool m_mode_flag = false;  // set for a deconvolution
};

struct PoolCalcFields {
  GprId m_src_ram_addr_reg{}, m_data_len_reg{}, m_data_h_extent_reg{};
  uint8_t m_pad_u = 0, m_pad_l = 0;
  Mask4 m_mask{}, m_mask_start{};
  bool m_calc_type = false;
  PoolMode m_mode_flag{};
};

struct IPCalcFields {
  GprId m_src_ram_addr_reg{}, m_read_data_len_reg{}, m_data_len_reg{}, m_batch_num_reg{};
  uint8_t m_cal_type = 0;
  bool m_bias_flag = false, m_mode_flag = false;
};

struct ROIPoolCalcFields {
  GprId m_src_ram_addr_reg{}, m_data_len_reg{}, m_kernel_w_reg{}, m_kernel_h_reg{};
  GprId m_calc_round_num_reg{};
  Mask4 m_mask{}, m_mask_start{};
  bool m_calc_type = false;
  PoolMode m_mode_flag{};
  bool m_transpose_flag = false;
};

// Sorts boxes by score and keeps the first `top_num_reg` of them.
struct SortFields {
  GprId src_ddr_addr_reg{}, buf_ddr_addr_reg{}, data_len_reg{}, top_num_reg{};
  bool small_mode_flag = false, low_score_mode_flag = false;
};

struct NmsFields {
  GprId src_ddr_addr_reg{}, buf_ddr_addr_reg{}, data_len_reg{}, output_len_reg{};
  bool small_mode_flag = false, low_score_mode_flag = false;
};

struct FilterFields {
  GprId src_ddr_addr_reg{}, data_len_reg{}, output_len_reg{};
  bool small_mode_flag = false, low_score_mode_flag = false;
};

}  // namespace tarlen
