// The text form of the instructions. The irregular labels and brackets are part of the dump format.
#include <iomanip>
#include <ostream>
#include <type_traits>

#include "isa/visit.h"

namespace tarlen {
namespace {

// How a field departs from "[label: value] ".
enum Style { kRegular, kNoBlankAfter, kDollarBeforeValue };

class FieldPrinter {
 public:
  explicit FieldPrinter(std::ostream& os) : m_os(os) {}

  template <typename T>
  void operator()(const char* label, const T& value, Style style = kRegular) const {
    m_os << '[' << label << (style == kDollarBeforeValue ? ": $" : ": ");
    Write(value);
    m_os << (style == kNoBlankAfter ? "]" : "] ");
  }

 private:
  void Write(GprId reg) const { m_os << '$' << static_cast<uint32_t>(reg); }
  void Write(Operand operand) const {
    operand.is_immediate ? Write(static_cast<int32_t>(operand.bits)) : Write(GprId{operand.bits});
  }
  void Write(GprOrFlag place) const {
    place.is_flag ? Write(FlagRegisterId{place.number}) : Write(GprId{place.number});
  }
  template <typename T>
  void Write(const T& value) const {
    if constexpr (std::is_enum_v<T>) {
      const std::string_view name = EnumName(value);
      m_os << (name.empty() ? "ERROR!!!!" : name);
    } else if constexpr (std::is_integral_v<T>) {
      m_os << int64_t{value};
    } else {
      m_os << value;
    }
  }

  std::ostream& m_os;
};

// Most fields are labelled with their own name; some modes print as their number.
#define FIELD(member, ...) p(#member, inst.member __VA_OPT__(, ) __VA_ARGS__)
#define NUMBER(member) p(#member, static_cast<int32_t>(inst.member))

void PrintFields(const GotoFields& /*inst*/, FieldPrinter /*p*/) {}

void PrintFields(const GotoConFields& inst, FieldPrinter p) {
  FIELD(value_flag);
  p("type_flag", inst.con_reg.is_flag);
  FIELD(con_reg);
}

void PrintFields(const FlagSetFields& inst, FieldPrinter p) {
  FIELD(value_flag);
  FIELD(bit_list);
}

void PrintFields(const WaitUntilFields& inst, FieldPrinter p) {
  FIELD(is_clear_flag);
  FIELD(bit_list);
}

void PrintFields(const ConfigSetFields& inst, FieldPrinter p) {
  FIELD(src_addr_reg);
  FIELD(reg_num);
}

void PrintFields(const MatrixSetFields& inst, FieldPrinter p) {
  FIELD(engine);
  FIELD(engine_valid);
  FIELD(bit_list);
}

void PrintFields(const TableLoadFields& inst, FieldPrinter p) {
  p("src_ddr_addr ", inst.src_ddr_addr);
  p("data_len ", inst.data_len);
  p("aligned_bytes ", inst.aligned_bytes);
  p("data_m_addr_offset ", inst.data_m_addr_offset);
  FIELD(mode);
  FIELD(type);
}

void PrintFields(const DataLoadFields& inst, FieldPrinter p) {
  FIELD(des_ram_addr);
  FIELD(data_len);
  FIELD(src_ddr_addr0);
  FIELD(src_ddr_addr1);
  FIELD(ddr_addr_offset);
  FIELD(in_mode);
  FIELD(mask);
  FIELD(mask_start);
  FIELD(quant_mode);
  FIELD(quant_delta);
  FIELD(data_mode);
  FIELD(addr_mode);
  FIELD(report_flag);
}

void PrintFields(const DataStoreFields& inst, FieldPrinter p) {
  FIELD(des_addr);
  FIELD(data_len);
  FIELD(data_h);
  FIELD(data_w);
  FIELD(batch_num);
  FIELD(m_bond);
  FIELD(output_mode);
  FIELD(data_mode);
  FIELD(quant_mode);
  FIELD(quant_delta);
  FIELD(para_flag);
  FIELD(af_type);
  FIELD(report_flag);
  FIELD(upload_flag);
}

void PrintFields(const ParaLoadFields& inst, FieldPrinter p) {
  FIELD(des_ram_addr);
  FIELD(data_len);
  FIELD(src_ddr_addr);
  FIELD(engine);
  FIELD(dw_mode);
  FIELD(report_flag);
  NUMBER(base_type);
}

void PrintFields(const ParaReadFields& inst, FieldPrinter p) {
  FIELD(data_len);
  FIELD(src_ram_addr0);
  FIELD(src_ram_addr1);
  FIELD(valid_ram_addr);
  FIELD(mask);
  FIELD(mask_start);
  FIELD(ram_mode);
  FIELD(kernel_rused_num);
}

void PrintFields(const ImageLoadFields& inst, FieldPrinter p) {
  FIELD(m_des_ram_addr_reg);
  FIELD(m_data_len_reg);
  FIELD(m_src_ddr_addr_y_low_reg);
  FIELD(m_src_ddr_addr_y_high_reg);
  FIELD(m_src_ddr_addr_uv_low_reg);
  FIELD(m_src_ddr_addr_uv_high_reg);
  FIELD(m_mode, kDollarBeforeValue);
  FIELD(m_report_flag);
}

void PrintFields(const DataTransFields& inst, FieldPrinter p) {
  FIELD(m_src_ram_addr_reg);
  FIELD(m_data_len_reg);
  FIELD(m_ram_id_reg, kNoBlankAfter);
}

void PrintFields(const GPRLoadFields& inst, FieldPrinter p) {
  FIELD(des_ram_addr);
  FIELD(data_len);
  FIELD(src_ddr_addr_low);
  FIELD(src_ddr_addr_high, kNoBlankAfter);
  NUMBER(base_type);
}

void PrintFields(const GPRMoveFields& inst, FieldPrinter p) {
  const uint32_t source = inst.src_addr.bits;
  FIELD(des_addr);
  p("src_addr", inst.mode_flag == IMMED_TO_GPR ? Operand(source) : Operand(GprId{source}));
  FIELD(mode_flag);
}

void PrintFields(const GPRStoreFields& inst, FieldPrinter p) {
  FIELD(des_addr);
  FIELD(data_len);
  FIELD(src_ram_addr);
  FIELD(upload_flag, kDollarBeforeValue);
}

void PrintWindowFields(const auto& inst, FieldPrinter p) {
  FIELD(m_src_ram_addr_reg);
  FIELD(m_data_len_reg);
  FIELD(m_data_h_extent_reg);
  FIELD(m_pad_u);
  FIELD(m_pad_l);
}

void PrintPoolingFields(const auto& inst, FieldPrinter p) {
  FIELD(m_mask_start);
  FIELD(m_mask);
  FIELD(m_calc_type);
  NUMBER(m_mode_flag);
}

void PrintFields(const ConvCalcFields& inst, FieldPrinter p) {
  PrintWindowFields(inst, p);
  FIELD(m_calc_type);
  p("m_mode_flag", inst.m_mode_flag ? "DECONV" : "CONV");
}

void PrintFields(const PoolCalcFields& inst, FieldPrinter p) {
  PrintWindowFields(inst, p);
  PrintPoolingFields(inst, p);
}

void PrintFields(const IPCalcFields& inst, FieldPrinter p) {
  FIELD(m_src_ram_addr_reg);
  FIELD(m_read_data_len_reg);
  FIELD(m_data_len_reg);
  FIELD(m_batch_num_reg);
  FIELD(m_bias_flag);
  FIELD(m_mode_flag);
}

void PrintFields(const ROIPoolCalcFields& inst, FieldPrinter p) {
  FIELD(m_src_ram_addr_reg);
  FIELD(m_data_len_reg);
  FIELD(m_kernel_w_reg, kNoBlankAfter);
  FIELD(m_kernel_h_reg, kNoBlankAfter);
  FIELD(m_calc_round_num_reg, kNoBlankAfter);
  PrintPoolingFields(inst, p);
  FIELD(m_transpose_flag);
}

void PrintFields(const SortFields& inst, FieldPrinter p) {
  FIELD(src_ddr_addr_reg);
  FIELD(buf_ddr_addr_reg);
  FIELD(data_len_reg);
  FIELD(top_num_reg);
  FIELD(small_mode_flag);
  FIELD(low_score_mode_flag);
}

void PrintFields(const NmsFields& inst, FieldPrinter p) {
  FIELD(src_ddr_addr_reg);
  FIELD(buf_ddr_addr_reg);
  FIELD(data_len_reg);
  FIELD(output_len_reg);
  FIELD(small_mode_flag);
  FIELD(low_score_mode_flag);
}

void PrintFields(const FilterFields& inst, FieldPrinter p) {
  FIELD(src_ddr_addr_reg);
  FIELD(data_len_reg);
  FIELD(output_len_reg);
  FIELD(small_mode_flag);
  FIELD(low_score_mode_flag);
}

void PrintArithmeticOperands(const auto& inst, FieldPrinter p) {
  FIELD(m_des_reg0);
  FIELD(m_des_reg1);
  FIELD(m_src_reg0);
  FIELD(m_src_reg1);
}

void PrintFields(const AddSubFields& inst, FieldPrinter p) {
  PrintArithmeticOperands(inst, p);
  FIELD(m_sign_flag);
  p("m_mode_flag", inst.m_src_reg1.is_immediate);
}

void PrintFields(const SSMulFields& inst, FieldPrinter p) {
  PrintArithmeticOperands(inst, p);
  NUMBER(m_data_mode);
  p("m_mode_flag", inst.m_src_reg1.is_immediate);
}

void PrintFields(const SSDivFields& inst, FieldPrinter p) {
  PrintArithmeticOperands(inst, p);
  p("m_mode_flag", inst.m_src_reg1.is_immediate);
}

void PrintFields(const CompareFields& inst, FieldPrinter p) {
  FIELD(m_des_reg);
  FIELD(m_src_reg0);
  FIELD(m_src_reg1);
  p("m_addr_flag", inst.m_des_reg.is_flag);
  p("m_mode_flag", inst.m_src_reg1.is_immediate);
}

void PrintFields(const LogicFields& inst, FieldPrinter p) {
  FIELD(m_des_reg);
  FIELD(m_src_reg0);
  FIELD(m_src_reg1);
  p("m_mode_flag", inst.m_src_reg1.is_immediate);
}

void PrintFields(const SNotFields& inst, FieldPrinter p) {
  FIELD(m_des_reg);
  FIELD(m_src_reg);
  p("m_mode_flag", inst.m_src_reg.is_immediate);
}

void PrintElementRun(const auto& inst, FieldPrinter p) {
  FIELD(m_data_len_reg);
  FIELD(m_src_ram_addr_reg);
  FIELD(m_mask);
}

template <typename Fields>
requires std::same_as<Fields, OneVectorFields> || std::same_as<Fields, TwoVectorFields> ||
    std::same_as<Fields, VVEMulFields>
void PrintFields(const Fields& inst, FieldPrinter p) {
  PrintElementRun(inst, p);
  FIELD(m_relu_flag, kNoBlankAfter);
}

void PrintFields(const VVESubFields& inst, FieldPrinter p) {
  PrintElementRun(inst, p);
  FIELD(m_data_mode);
  FIELD(m_relu_flag, kNoBlankAfter);
}

void PrintFields(const BitModeVectorFields& inst, FieldPrinter p) {
  PrintElementRun(inst, p);
  FIELD(m_relu_flag);
  FIELD(m_bit_mode, kNoBlankAfter);
}

void PrintFields(const VDivFields& inst, FieldPrinter p) {
  FIELD(m_data_len_reg);
  FIELD(m_src_ram_addr_reg);
  FIELD(m_src_reg, kNoBlankAfter);
  FIELD(m_mask);
  FIELD(m_relu_flag, kNoBlankAfter);
}

template <typename Mask>
void PrintFields(const ReductionFieldsWith<Mask>& inst, FieldPrinter p) {
  FIELD(m_des_reg);
  FIELD(m_read_data_len);
  FIELD(m_src_ram_addr);
  FIELD(m_mask);
}

void PrintFields(const VReluFields& inst, FieldPrinter p) {
  FIELD(m_data_len);
  FIELD(m_src_ram_addr);
  FIELD(m_src_reg);
  FIELD(m_mask);
  p("m_mode_flag", inst.m_src_reg.is_immediate);
}

void PrintFields(const VSEmadFields& inst, FieldPrinter p) {
  FIELD(m_data_len);
  FIELD(m_src_ram_addr);
  FIELD(m_src_reg0);
  FIELD(m_src_reg1);
  FIELD(m_mask);
  FIELD(m_data_mode);
  p("m_mode_flag", inst.m_src_reg1.is_immediate);
  FIELD(m_relu_flag, kNoBlankAfter);
}

void PrintFields(const VLutFields& inst, FieldPrinter p) {
  FIELD(m_data_len);
  FIELD(m_src_ram_addr);
  FIELD(m_mask);
  FIELD(m_upper_bound_reg);
  FIELD(m_lower_bound_reg);
  FIELD(m_range);
  FIELD(m_relu_flag, kNoBlankAfter);
}

struct LinePrinter {
  static constexpr int kNameColumns = 16;

  void Visit(const InstructionBase& /*unclassed*/) const {}

  template <InstOpCode Opcode, typename Fields>
  void Visit(const Inst<Opcode, Fields>& inst) const {
    os << std::left << std::setw(kNameColumns) << ClassName(Opcode) << "-----\t";
    PrintFields(static_cast<const Fields&>(inst), FieldPrinter(os));
    os << std::endl;
    // The detection classes leave the stream right-adjusted, the others merely not left-adjusted.
    if constexpr (std::is_same_v<Fields, SortFields> || std::is_same_v<Fields, NmsFields> ||
                  std::is_same_v<Fields, FilterFields>)
      os.setf(std::ios::right, std::ios::adjustfield);
    else
      os.unsetf(std::ios::left);
  }

  std::ostream& os;
};

}  // namespace

void InstructionBase::Print(std::ostream& os) const { Accept(LinePrinter{os}); }

}  // namespace tarlen
