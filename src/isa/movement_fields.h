// The fields of the instructions that move data between DDR, the on-chip RAMs and the registers.
#pragma once

#include <cstdint>

#include "isa/modes.h"
#include "isa/operands.h"

namespace tarlen {

struct TableLoadFields {
  TableType type{};
  GprId src_ddr_addr{}, data_len{}, aligned_bytes{}, data_m_addr_offset{};
  bool mode = false;  // set in the form that names the last two registers
};

// Loads feature-map data into the input buffer, converting it on the way.
struct DataLoadFields {
  GprId des_ram_addr{}, data_len{}, src_ddr_addr0{}, src_ddr_addr1{}, ddr_addr_offset{};
  InMode in_mode{};
  Mask4 mask_start{}, mask{};
  InQuantizationMode quant_mode = IN_LINEAR8_TO_NONLINEAR16;
  int32_t quant_delta = 0;
  DataMode data_mode{};
  bool addr_mode = false, report_flag = false;

  // The mode field has three bits; this flag is the fourth.
  bool GetSpecialQuantFlag() const { return quant_mode >= IN_NOLINEAR16_TO_EXTEND32; }
};

// Stores the results of the output unit, converted and activated.
struct DataStoreFields {
  GprId des_addr{}, data_len{}, data_h{}, data_w{}, batch_num{};
  uint32_t m_bond : 2 = 1;  // a bond of 4 is held as 0
  OutMode output_mode{};
  OutQuantizationMode quant_mode{};
  int32_t quant_delta = 0;
  DataMode data_mode{};
  bool para_flag = true;
  AfType af_type{};
  bool report_flag = false, upload_flag = false;
};

// Loads weights from DDR into the parameter RAM.
struct ParaLoadFields {
  GprId des_ram_addr{}, data_len{}, src_ddr_addr{};
  int32_t engine = 0;
  DWMode dw_mode{};
  bool report_flag = false;
  BaseType base_type = INTER_BASE_TYPE;
};

// Reads weights from the parameter RAM into the computing engine.
struct ParaReadFields {
  GprId data_len{}, src_ram_addr0{}, src_ram_addr1{}, valid_ram_addr{};
  Mask4 mask{}, mask_start{};
  GprId kernel_rused_num{};
  bool ram_mode = false;
};

// Loads a picture of one plane (Y) or of two (Y and UV).
struct ImageLoadFields {
  GprId m_des_ram_addr_reg{}, m_data_len_reg{};
  GprId m_src_ddr_addr_y_low_reg{}, m_src_ddr_addr_y_high_reg{};
  GprId m_src_ddr_addr_uv_low_reg{}, m_src_ddr_addr_uv_high_reg{};
  ImageMode m_mode{};
  bool m_report_flag = false;
};

// Transfers data out of an on-chip RAM.
struct DataTransFields {
  GprId m_src_ram_addr_reg{}, m_data_len_reg{}, m_ram_id_reg{};
};

// Loads words from DDR into the GPR RAM.
struct GPRLoadFields {
  GprId des_ram_addr{}, data_len{}, src_ddr_addr_low{}, src_ddr_addr_high{};
  BaseType base_type{};
};

struct GPRMoveFields {
  GprId des_addr{};
  Operand src_addr{};  // `mode_flag` alone says how the accelerator reads these bits
  MoveMode mode_flag = IMMED_TO_GPR;
};

// Stores words of the GPR RAM to DDR.
struct GPRStoreFields {
  GprId des_addr{}, data_len{}, src_ram_addr{};
  bool upload_flag = false;
};

}  // namespace tarlen
