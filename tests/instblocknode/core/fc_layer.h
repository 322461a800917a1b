// An inner product over a vector, as the tests of its code build it.
#pragma once

#include "opgraph/op_node.h"

namespace tarlen {

inline constexpr uint32_t kFcInputAddr = 0x1000'0000, kFcOutputAddr = 0x4000'0000;
inline constexpr uint32_t kFcAlign = 16;

// With a bias, its input at kFcInputAddr and its output at kFcOutputAddr.
inline void MakeVectorFc(OpNode& node, int32_t inputs, int32_t outputs, bool is_16bit) {
  node.m_input_channel = inputs;
  node.m_input_height = node.m_input_width = 1;
  node.m_output_channel = outputs;
  node.m_output_height = node.m_output_width = 1;
  node.m_bond_type = BondType::kBond0;
  node.m_has_bias = true;
  node.m_calc_type = is_16bit ? CalcType::k16Bit : CalcType::k8Bit;
  node.m_data_bit_mode = is_16bit ? DataBitMode::k16Bit : DataBitMode::k8Bit;
  node.m_align_bytes = kFcAlign;
  node.m_input_addrs = {kFcInputAddr};
  node.m_output_addrs = {kFcOutputAddr};
}

}  // namespace tarlen
