// The fields of the instructions that run the vector unit over elements in the input buffer.
#pragma once

#include <cstdint>

#include "global/status.h"
#include "isa/modes.h"
#include "isa/operands.h"

namespace tarlen {

struct TwoVectorFields {
  GprId m_data_len_reg{}, m_src_ram_addr_reg{};
  Mask4 m_mask{};
  bool m_relu_flag = false;
};

struct VVESubFields {
  GprId m_data_len_reg{}, m_src_ram_addr_reg{};
  Mask4 m_mask{};
  SubDataMode m_data_mode{};
  bool m_relu_flag = false;
};

struct VVEMulFields {
  GprId m_data_len_reg{}, m_src_ram_addr_reg{};
  uint32_t m_data_mode = 0;
  Mask4 m_mask{};
  bool m_relu_flag = false;
};

struct OneVectorFields {
  GprId m_data_len_reg{}, m_src_ram_addr_reg{};
  Mask2 m_mask{};
  bool m_relu_flag = false;
};

struct BitModeVectorFields {
  GprId m_data_len_reg{}, m_src_ram_addr_reg{};
  Mask2 m_mask{};
  bool m_relu_flag = false, m_bit_mode = false;
};

// Divides `m_src_reg` by each element.
struct VDivFields {
  GprId m_data_len_reg{}, m_src_ram_addr_reg{}, m_src_reg{};
  Mask2 m_mask{};
  bool m_relu_flag = false;
};

// Reduces the elements into `m_des_reg`.
template <typename Mask>
struct ReductionFieldsWith {
  GprId m_des_reg{}, m_read_data_len{}, m_src_ram_addr{};
  Mask m_mask{};
};
using ReductionFields = ReductionFieldsWith<Mask2>;
using VVMulFields = ReductionFieldsWith<Mask4>;

struct VReluFields {
  GprId m_data_len{}, m_src_ram_addr{};
  Mask2 m_mask{};
  Operand m_src_reg{};
};

// Multiplies each element by `m_src_reg1` and adds `m_src_reg0`.
struct VSEmadFields {
  GprId m_data_len{}, m_src_ram_addr{}, m_src_reg0{};
  Operand m_src_reg1{};
  Mask2 m_mask{};
  EmadDataMode m_data_mode{};
  bool m_relu_flag = false;
};

// Looks the elements up in the loaded activation table, between two fixed-point bounds.
struct VLutFields {
  GprId m_data_len{}, m_src_ram_addr{};
  Mask2 m_mask{};
  GprId m_upper_bound_reg{}, m_lower_bound_reg{};
  bool m_relu_flag = false;
  uint32_t m_range = 0;  // set through SetRange

  // Refuses a range that the lookup unit does not have.
  Status SetRange(uint32_t range);
};

}  // namespace tarlen
