#include "encoder/word_layouts.h"

#include "isa/visit.h"

namespace tarlen {
namespace {

WordField Field(const char* label, uint32_t lo, uint32_t hi, auto value) {
  if constexpr (requires { value.to_ulong(); }) {
    return Field(label, lo, hi, value.to_ulong());
  } else {
    return {label, lo, hi, static_cast<uint32_t>(value)};
  }
}

WordField Reg(const char* label, uint32_t lo, GprId reg) { return Field(label, lo, lo + 4, reg); }
WordField Flag(const char* label, uint32_t bit, bool flag) { return Field(label, bit, bit, flag); }
WordField Source(Operand operand) { return Field("src_reg1_immed", 22, 53, operand.bits); }
WordField Relu(bool flag) { return Flag("relu_flag(F3)", 62, flag); }

WordLayout Join(WordLayout front, const WordLayout& back) {
  front.insert(front.end(), back.begin(), back.end());
  return front;
}

// A backward jump wraps to its two's complement.
uint32_t JumpOffset(const InstructionBase& jump) { return jump.GetTargetAddr() - jump.GetAddr(); }

// The layouts are tables, one field a line.
// clang-format off
WordLayout LayoutOf(const GotoInst& inst) {
  return {
      Field("inst_addr", 7, 38, JumpOffset(inst)),
  };
}

WordLayout LayoutOf(const GotoConInst& inst) {
  return {
      Field("con_reg", 7, 11, inst.con_reg.number),
      Flag("F2", 13, inst.value_flag),
      Flag("F1", 14, inst.con_reg.is_flag),
      Field("inst_addr", 15, 46, JumpOffset(inst)),
  };
}

WordLayout LayoutOf(const FlagSetFields& inst) {
  return {
      Flag("value_flag", 11, inst.value_flag),
      Field("bit_list", 12, 43, inst.bit_list),
  };
}

WordLayout LayoutOf(const WaitUntilFields& inst) {
  return {
      Flag("is_clear_flag", 11, inst.is_clear_flag),
      Field("bit_list", 12, 43, inst.bit_list),
  };
}

WordLayout LayoutOf(const MatrixSetFields& inst) {
  return {
      Field("engine", 7, 8, inst.engine),
      Flag("engine_valid", 11, inst.engine_valid),
      Field("bit_list", 12, 43, inst.bit_list),
  };
}

WordLayout LayoutOf(const ConfigSetFields& inst) {
  return {
      Reg("src_addr_reg", 7, inst.src_addr_reg),
      Field("reg_num", 12, 27, inst.reg_num),
  };
}

WordLayout LayoutOf(const TableLoadFields& inst) {
  return {
      Reg("src_addr_addr", 7, inst.src_ddr_addr),
      Reg("data_len", 12, inst.data_len),
      Reg("align_bytes", 17, inst.aligned_bytes),
      Reg("data_m_ddr_offset", 22, inst.data_m_addr_offset),
      Field("type", 32, 33, inst.type),
      Flag("mode(F1)", 34, inst.mode),
  };
}

WordLayout LayoutOf(const ImageLoadFields& inst) {
  return {
      Reg("des_ram_addr", 7, inst.m_des_ram_addr_reg),
      Reg("data_len", 12, inst.m_data_len_reg),
      Reg("src_ddr_addr_y_high", 17, inst.m_src_ddr_addr_y_high_reg),
      Reg("src_ddr_addr_y_low", 22, inst.m_src_ddr_addr_y_low_reg),
      Reg("src_ddr_addr_uv_high", 27, inst.m_src_ddr_addr_uv_high_reg),
      Reg("src_ddr_addr_uv_low", 32, inst.m_src_ddr_addr_uv_low_reg),
      Field("mode", 37, 39, inst.m_mode),
      Flag("report_flag(F1)", 41, inst.m_report_flag),
  };
}

WordLayout LayoutOf(const DataLoadFields& inst) {
  return {
      Reg("des_ram_addr", 7, inst.des_ram_addr),
      Reg("data_len", 12, inst.data_len),
      Reg("src_ddr_addr1", 17, inst.src_ddr_addr1),
      Reg("src_ddr_addr0", 22, inst.src_ddr_addr0),
      Reg("ddr_addr_offset", 27, inst.ddr_addr_offset),
      Field("mask_start", 32, 35, inst.mask_start),
      Field("mask", 36, 39, inst.mask),
      Field("in_mode", 40, 41, inst.in_mode),
      Flag("(special_quant_flag)F4", 42, inst.GetSpecialQuantFlag()),
      Field("(data_mode)F3", 43, 44, inst.data_mode),
      Flag("(addr_mode)F2", 45, inst.addr_mode),
      Flag("F1", 46, inst.report_flag),
      Field("quant_mode", 47, 49, inst.quant_mode),
      Field("quant_delta", 50, 62, inst.quant_delta),
  };
}

WordLayout LayoutOf(const DataStoreFields& inst) {
  return {
      Reg("des_addr", 7, inst.des_addr),
      Reg("data_len", 12, inst.data_len),
      Reg("data_h", 17, inst.data_h),
      Reg("data_w", 22, inst.data_w),
      Reg("batchNum", 27, inst.batch_num),
      Field("bond", 32, 33, inst.m_bond),
      Field("af_type", 34, 36, inst.af_type),
      Flag("upload(F5)", 40, inst.upload_flag),
      Flag("report_flag(F4)", 41, inst.report_flag),
      Flag("para_flag(F3)", 42, inst.para_flag),
      Field("data_mode(F2)", 43, 44, inst.data_mode),
      Field("output_mode(F1)", 45, 46, inst.output_mode),
      Field("quant_mode", 47, 49, inst.quant_mode),
      Field("quant_delta", 50, 62, inst.quant_delta),
  };
}

WordLayout LayoutOf(const DataTransFields& inst) {
  return {
      Reg("data_len", 7, inst.m_data_len_reg),
      Reg("src_ram_addr", 12, inst.m_src_ram_addr_reg),
      Reg("ram_id", 17, inst.m_ram_id_reg),
  };
}

WordLayout LayoutOf(const ParaLoadFields& inst) {
  return {
      Reg("des_ram_addr", 7, inst.des_ram_addr),
      Reg("data_len", 12, inst.data_len),
      Reg("src_ddr_addr", 17, inst.src_ddr_addr),
      Field("engine", 22, 23, inst.engine),
      Field("base type", 25, 26, inst.base_type),
      Flag("F2", 27, inst.report_flag),
      Field("dw_mode(F1)", 28, 29, inst.dw_mode),
  };
}

WordLayout LayoutOf(const ParaReadFields& inst) {
  return {
      Reg("data_len", 7, inst.data_len),
      Reg("src_ram_addr0", 12, inst.src_ram_addr0),
      Reg("src_ram_addr1", 17, inst.src_ram_addr1),
      Reg("valid_ram_addr", 22, inst.valid_ram_addr),
      Reg("kernel_reused_num", 27, inst.kernel_rused_num),
      Field("mask", 32, 35, inst.mask),
      Field("mask_start", 36, 39, inst.mask_start),
      Flag("ram_mode(F1)", 44, inst.ram_mode),
  };
}

WordLayout LayoutOf(const GPRLoadFields& inst) {
  return {
      Reg("des_ram_addr", 7, inst.des_ram_addr),
      Reg("data_len", 12, inst.data_len),
      Reg("src_ddr_ram_low", 17, inst.src_ddr_addr_low),
      Reg("src_ddr_ram_high", 22, inst.src_ddr_addr_high),
      Field("base_type", 27, 28, inst.base_type),
  };
}

WordLayout LayoutOf(const GPRMoveFields& inst) {
  return {
      Reg("des_addr", 7, inst.des_addr),
      Field("src_reg1_immed", 12, 43, inst.src_addr.bits),
      Field("F1", 44, 45, inst.mode_flag),
  };
}

WordLayout LayoutOf(const GPRStoreFields& inst) {
  return {
      Reg("des_ddr_addr", 7, inst.des_addr),
      Reg("data_len", 12, inst.data_len),
      Reg("src_ram_addr", 17, inst.src_ram_addr),
      Flag("upload_flag(F1)", 24, inst.upload_flag),
  };
}

WordLayout ArithmeticOperands(const auto& inst) {
  return {
      Reg("des_reg0", 7, inst.m_des_reg0),
      Reg("des_reg1", 12, inst.m_des_reg1),
      Reg("src_reg0", 17, inst.m_src_reg0),
      Source(inst.m_src_reg1),
  };
}

template <InstOpCode Opcode>
WordLayout LayoutOf(const Inst<Opcode, AddSubFields>& inst) {
  return Join(ArithmeticOperands(inst), {
      Flag(Opcode == InstOpCode::SS_ADD ? "sign_flag(F2)" : "sign_flag", 54, inst.m_sign_flag),
      Flag("mode_flag", 55, inst.m_src_reg1.is_immediate),
  });
}

WordLayout LayoutOf(const SSMulFields& inst) {
  return Join(ArithmeticOperands(inst), {
      Field("sign_flag(F2)", 54, 54, inst.m_data_mode),
      Flag("mode_flag(F1)", 55, inst.m_src_reg1.is_immediate),
  });
}

WordLayout LayoutOf(const SSDivFields& inst) {
  return Join(ArithmeticOperands(inst), {
      Flag("mode_flag(F1)", 55, inst.m_src_reg1.is_immediate),
  });
}

WordLayout LayoutOf(const CompareFields& inst) {
  return {
      Field("des_reg", 7, 11, inst.m_des_reg.number),
      Reg("src_reg0", 17, inst.m_src_reg0),
      Source(inst.m_src_reg1),
      Flag("sign_flag(F2)", 54, inst.m_des_reg.is_flag),
      Flag("mode_flag(F1)", 55, inst.m_src_reg1.is_immediate),
  };
}

template <InstOpCode Opcode>
WordLayout LayoutOf(const Inst<Opcode, LogicFields>& inst) {
  return {
      Reg("des_reg", 7, inst.m_des_reg),
      Reg("src_reg0", 17, inst.m_src_reg0),
      Source(inst.m_src_reg1),
      Flag(Opcode == InstOpCode::SS_AND ? "mode_flag(F1)" : "mode_flag", 55, inst.m_src_reg1.is_immediate),
  };
}

WordLayout LayoutOf(const SNotFields& inst) {
  return {
      Reg("des_reg", 7, inst.m_des_reg),
      Source(inst.m_src_reg),
      Flag("mode_flag(F1)", 55, inst.m_src_reg.is_immediate),
  };
}

WordLayout DetectionModes(const auto& inst) {
  return {
      Flag("(small_mode_flag)F2", 61, inst.small_mode_flag),
      Flag("(low_score_mode_flag)F1", 62, inst.low_score_mode_flag),
  };
}

WordLayout LayoutOf(const SortFields& inst) {
  return Join({
      Reg("src_ddr_addr", 7, inst.src_ddr_addr_reg),
      Reg("buf_ddr_addr", 12, inst.buf_ddr_addr_reg),
      Reg("data_len", 17, inst.data_len_reg),
      Reg("top_num", 27, inst.top_num_reg),
  }, DetectionModes(inst));
}

WordLayout LayoutOf(const NmsFields& inst) {
  return Join({
      Reg("src_ddr_addr", 7, inst.src_ddr_addr_reg),
      Reg("buf_ddr_addr", 12, inst.buf_ddr_addr_reg),
      Reg("data_len", 17, inst.data_len_reg),
      Reg("output_len", 22, inst.output_len_reg),
  }, DetectionModes(inst));
}

WordLayout LayoutOf(const FilterFields& inst) {
  return Join({
      Reg("src_ddr_addr", 7, inst.src_ddr_addr_reg),
      Reg("data_len", 17, inst.data_len_reg),
      Reg("output_len", 22, inst.output_len_reg),
  }, DetectionModes(inst));
}

// The calculations and most vector instructions open with these two.
WordLayout LengthAndSource(const auto& inst) {
  return {
      Reg("data_len", 7, inst.m_data_len_reg),
      Reg("src_ram_addr", 12, inst.m_src_ram_addr_reg),
  };
}

WordLayout LayoutOf(const ConvCalcFields& inst) {
  return Join(LengthAndSource(inst), {
      Reg("data_h_extent", 17, inst.m_data_h_extent_reg),
      Flag("F2", 22, inst.m_calc_type),
      Flag("F1", 25, inst.m_mode_flag),
      Field("pad_u", 26, 33, inst.m_pad_u),
      Field("pad_l", 34, 41, inst.m_pad_l),
  });
}

WordLayout LayoutOf(const PoolCalcFields& inst) {
  return Join(LengthAndSource(inst), {
      Reg("data_h_extent", 17, inst.m_data_h_extent_reg),
      Flag("F2", 22, inst.m_calc_type),
      Field("F1", 24, 25, inst.m_mode_flag),
      Field("pad_u", 26, 33, inst.m_pad_u),
      Field("pad_l", 34, 41, inst.m_pad_l),
      Field("mask_start", 42, 45, inst.m_mask_start),
      Field("mask", 46, 49, inst.m_mask),
  });
}

WordLayout LayoutOf(const IPCalcFields& inst) {
  return Join(LengthAndSource(inst), {
      Reg("read_data_len", 17, inst.m_read_data_len_reg),
      Reg("batchNum", 22, inst.m_batch_num_reg),
      Field("F3(cal_type)", 31, 31, inst.m_cal_type),
      Flag("F2(bias flag)", 32, inst.m_bias_flag),
      Flag("F1(mode_flag)", 33, inst.m_mode_flag),
  });
}

WordLayout LayoutOf(const ROIPoolCalcFields& inst) {
  return Join(LengthAndSource(inst), {
      Reg("kernel_w", 17, inst.m_kernel_w_reg),
      Reg("kernel_h", 22, inst.m_kernel_h_reg),
      Reg("calc_round_num", 27, inst.m_calc_round_num_reg),
      Flag("calc_type(F2)", 32, inst.m_calc_type),
      Field("mode_flag(F1)", 34, 35, inst.m_mode_flag),
      Flag("transpose_flag(F3)", 36, inst.m_transpose_flag),
      Field("mask_start", 42, 45, inst.m_mask_start),
      Field("mask", 46, 49, inst.m_mask),
  });
}

WordLayout LayoutOf(const TwoVectorFields& inst) {
  return Join(LengthAndSource(inst), {
      Field("mask", 22, 25, inst.m_mask),
      Relu(inst.m_relu_flag),
  });
}

WordLayout LayoutOf(const VVESubFields& inst) {
  return Join(LengthAndSource(inst), {
      Field("mask", 22, 25, inst.m_mask),
      Field("data_mode", 26, 27, inst.m_data_mode),
      Relu(inst.m_relu_flag),
  });
}

WordLayout LayoutOf(const VVEMulFields& inst) {
  return Join(LengthAndSource(inst), {
      Field("mask", 22, 25, inst.m_mask),
      Field("data_mode", 26, 28, inst.m_data_mode),
      Relu(inst.m_relu_flag),
  });
}

WordLayout LayoutOf(const OneVectorFields& inst) {
  return Join(LengthAndSource(inst), {
      Field("mask", 22, 23, inst.m_mask),
      Relu(inst.m_relu_flag),
  });
}

WordLayout LayoutOf(const BitModeVectorFields& inst) {
  return Join(LengthAndSource(inst), {
      Field("mask", 22, 23, inst.m_mask),
      Flag("bit_mode(F1)", 26, inst.m_bit_mode),
      Relu(inst.m_relu_flag),
  });
}

WordLayout LayoutOf(const VDivFields& inst) {
  return Join(LengthAndSource(inst), {
      Reg("src_reg", 17, inst.m_src_reg),
      Field("mask", 22, 23, inst.m_mask),
      Relu(inst.m_relu_flag),
  });
}

template <size_t MaskBits>
WordLayout LayoutOf(const ReductionFieldsWith<std::bitset<MaskBits>>& inst) {
  return {
      Reg("read_data_len", 7, inst.m_read_data_len),
      Reg("src_ram_addr", 12, inst.m_src_ram_addr),
      Reg("des_reg", 17, inst.m_des_reg),
      Field("mask", 22, 21 + MaskBits, inst.m_mask),
  };
}

WordLayout LayoutOf(const VReluFields& inst) {
  return {
      Reg("data_len", 7, inst.m_data_len),
      Reg("src_ram_addr", 12, inst.m_src_ram_addr),
      Source(inst.m_src_reg),
      Flag("mode_flag", 55, inst.m_src_reg.is_immediate),
      Field("mask", 56, 57, inst.m_mask),
  };
}

WordLayout LayoutOf(const VSEmadFields& inst) {
  return {
      Reg("data_len", 7, inst.m_data_len),
      Reg("src_ram_addr", 12, inst.m_src_ram_addr),
      Reg("src_reg0", 17, inst.m_src_reg0),
      Source(inst.m_src_reg1),
      Flag("mode_flag", 55, inst.m_src_reg1.is_immediate),
      Field("mask", 56, 57, inst.m_mask),
      Field("data_mode", 58, 59, inst.m_data_mode),
      Relu(inst.m_relu_flag),
  };
}

WordLayout LayoutOf(const VLutFields& inst) {
  return {
      Reg("data_len", 7, inst.m_data_len),
      Reg("src_ram_addr", 12, inst.m_src_ram_addr),
      Reg("upper_bound", 17, inst.m_upper_bound_reg),
      Reg("lower_bound", 22, inst.m_lower_bound_reg),
      Field("range", 27, 31, inst.m_range),
      Field("mask", 56, 57, inst.m_mask),
      Relu(inst.m_relu_flag),
  };
}
// clang-format on

struct LayoutVisitor {
  std::optional<WordLayout> Visit(const InstructionBase& /*unclassed*/) const {
    return std::nullopt;
  }
  std::optional<WordLayout> Visit(const auto& inst) const { return LayoutOf(inst); }
};

}  // namespace

std::optional<WordLayout> GetWordLayout(const InstructionBase& inst) {
  return inst.Accept(LayoutVisitor{});
}

}  // namespace tarlen
