// The fields of the instructions that compute on general-purpose registers.
#pragma once

#include <cstdint>

#include "isa/modes.h"
#include "isa/operands.h"

namespace tarlen {

// `m_des_reg1` receives the carry.
struct AddSubFields {
  GprId m_des_reg0{}, m_des_reg1{}, m_src_reg0{};
  Operand m_src_reg1{};
  bool m_sign_flag = false;
};

// `m_des_reg1` receives the product's high word.
struct SSMulFields {
  GprId m_des_reg0{}, m_des_reg1{}, m_src_reg0{};
  Operand m_src_reg1{};
  MulDataMode m_data_mode = INT_S32;
};

// `m_des_reg1` receives the remainder.
struct SSDivFields {
  GprId m_des_reg0{}, m_des_reg1{}, m_src_reg0{};
  Operand m_src_reg1{};
};

struct CompareFields {
  GprOrFlag m_des_reg{};
  GprId m_src_reg0{};
  Operand m_src_reg1{};
};

struct LogicFields {
  GprId m_des_reg{}, m_src_reg0{};
  Operand m_src_reg1{};
};

struct SNotFields {
  GprId m_des_reg{};
  Operand m_src_reg{};
};

}  // namespace tarlen
