#include "assembler/lasm_statements.h"

#include <algorithm>
#include <iterator>
#include <limits>

#include "assembler/operand_reader.h"

namespace tarlen {
namespace {

// Each reader fills the fields of its instruction in source order, which is often not the order of
// the fields: the names say where each operand goes.
struct Statement {
  OperandReader& in;
  InstEmitter& out;
  LasmJumps& jumps;

  template <typename T>
  Status Emit(const typename T::Fields& fields) {
    out.Emit<T>(fields);
    return kOk;
  }
};

constexpr char kPoolModeMessage[] = "INOUT_MODE value error:%d";
constexpr char kAttrGprHint[] = "Need one attribute gpr\n";

// Control and configuration.

// GOTO @label
Status ReadGoto(Statement& s) {
  std::string label;
  RETURN_IF_FAILED(s.in.Label(label));
  s.jumps.emplace_back(s.out.GenGotoInst(), label);
  return kOk;
}

// GOTO_CON $c, @label, VALUE=v, TYPE=t: TYPE 0 tests register c, and VALUE does not count; TYPE 1
// compares flag c with VALUE.
Status ReadGotoCon(Statement& s) {
  GprId condition;
  std::string label;
  bool value = false;
  uint32_t type = 0;
  RETURN_IF_FAILED(s.in.Gpr(condition));
  RETURN_IF_FAILED(s.in.Label(label));
  RETURN_IF_FAILED(s.in.AttrFlag("VALUE", value));
  RETURN_IF_FAILED(s.in.Attr("TYPE", type));
  if (type > 1)
    return LOG_FAILURE(kLasmJumpUnresolved, "goto con type value error:%d, at [%d, %d]", type,
                       s.in.Token().m_row, s.in.Token().m_col);
  InstructionBase* jump =
      type == 0
          ? s.out.GenGotoConInst(condition)
          : s.out.GenGotoConInstFlag(FlagRegisterId{static_cast<uint32_t>(condition)}, {}, value);
  s.jumps.emplace_back(jump, label);
  return kOk;
}

// CONFIG_SET $s, REG_NUM=n
Status ReadConfigSet(Statement& s) {
  ConfigSetFields f;
  uint32_t number = 0;
  RETURN_IF_FAILED(s.in.Gpr(f.src_addr_reg));
  RETURN_IF_FAILED(s.in.Attr("REG_NUM", number, "Need one reg_num value.\n"));
  RETURN_IF_FAILED(s.in.Keyword(number, std::numeric_limits<uint32_t>::max(),
                                "reg_num value error:%d", f.reg_num));
  return s.Emit<ConfigSetInst>(f);
}

// MATRIX_SET ENGINE=e, valid, bits
Status ReadMatrixSet(Statement& s) {
  MatrixSetFields f;
  uint32_t engine = 0, bits = 0;
  RETURN_IF_FAILED(s.in.Attr("ENGINE", engine, "Need one ATTR_GPR.\n"));
  RETURN_IF_FAILED(s.in.Keyword(engine, kLastEngine, "engine_id value error:%d", f.engine));
  RETURN_IF_FAILED(s.in.Flag(f.engine_valid, kFlagHint));
  RETURN_IF_FAILED(s.in.Imm(bits, "Need one bitlist value.\n"));
  f.bit_list = bits;
  return s.Emit<MatrixSetInst>(f);
}

// FLAG_SET layer_debug, task_debug, instr_debug, value, bits
Status ReadFlagSet(Statement& s) {
  FlagSetFields f;
  uint32_t bits = 0;
  RETURN_IF_FAILED(s.in.Flag(f.layer_debug_flag, "Need layer_debug_flag value.\n"));
  RETURN_IF_FAILED(s.in.Flag(f.task_debug_flag, "Need task_debug_flag value.\n"));
  RETURN_IF_FAILED(s.in.Flag(f.instr_debug_flag, "Need instr_debug_flag value.\n"));
  RETURN_IF_FAILED(s.in.Flag(f.value_flag, kFlagHint));
  RETURN_IF_FAILED(s.in.Imm(bits, "Need one bitlist value.\n"));
  f.bit_list = bits;
  return s.Emit<FlagSetInst>(f);
}

// WAIT_UNTIL clear, bits
Status ReadWaitUntil(Statement& s) {
  WaitUntilFields f;
  uint32_t bits = 0;
  RETURN_IF_FAILED(s.in.Flag(f.is_clear_flag, kFlagHint));
  RETURN_IF_FAILED(s.in.Imm(bits, "Need one bitlist value.\n"));
  f.bit_list = bits;
  return s.Emit<WaitUntilInst>(f);
}

// Data movement.

// TABLE_LOAD $src, $len, ALIGNED_BYTES=$a, DATA_M_ADDR_OFFSET=$o, TYPE=t, MODE=m: with MODE 0 the
// two named registers are read and left out.
Status ReadTableLoad(Statement& s) {
  TableLoadFields f;
  GprId aligned_bytes, offset;
  uint32_t mode = 0;
  RETURN_IF_FAILED(s.in.Gprs(f.src_ddr_addr, f.data_len));
  RETURN_IF_FAILED(s.in.AttrGpr("ALIGNED_BYTES", aligned_bytes));
  RETURN_IF_FAILED(s.in.AttrGpr("DATA_M_ADDR_OFFSET", offset));
  RETURN_IF_FAILED(s.in.AttrKeyword("TYPE", SORT_NMS_TABLE, "TABLE_TYPE value error:%d", f.type));
  RETURN_IF_FAILED(s.in.Attr("MODE", mode));
  if (mode != 0) {
    f.aligned_bytes = aligned_bytes;
    f.data_m_addr_offset = offset;
    f.mode = true;
  }
  return s.Emit<TableLoadInst>(f);
}

// IMAGE_LOAD $des, $len, $y_high, $y_low, $uv_high, $uv_low, MODE=m, REPORT_FLAG=f
Status ReadImageLoad(Statement& s) {
  ImageLoadFields f;
  RETURN_IF_FAILED(s.in.Gprs(f.m_des_ram_addr_reg, f.m_data_len_reg, f.m_src_ddr_addr_y_high_reg,
                             f.m_src_ddr_addr_y_low_reg, f.m_src_ddr_addr_uv_high_reg,
                             f.m_src_ddr_addr_uv_low_reg));
  RETURN_IF_FAILED(s.in.AttrKeyword("MODE", ARGB_A_LOW, "IMAGE_MODE value error:%d", f.m_mode));
  RETURN_IF_FAILED(s.in.AttrFlag("REPORT_FLAG", f.m_report_flag));
  return s.Emit<ImageLoadInst>(f);
}

// DATA_LOAD $des, $len, $src0, $src1, DDR_ADDR_OFFSET=$o, IN_MODE=i, MASK_START=m, MASK=m,
//           QUANT_MODE=q, QUANT_DELTA=d, DataMode=v, ADDR_MODE=f, REPORT_FLAG=f
Status ReadDataLoad(Statement& s) {
  DataLoadFields f;
  uint32_t delta = 0;
  RETURN_IF_FAILED(s.in.Gprs(f.des_ram_addr, f.data_len, f.src_ddr_addr0, f.src_ddr_addr1));
  RETURN_IF_FAILED(s.in.AttrGpr("DDR_ADDR_OFFSET", f.ddr_addr_offset));
  RETURN_IF_FAILED(
      s.in.AttrKeyword("IN_MODE", IN_M2M_DIRECT_MODE, "IN_MODE value error:%d", f.in_mode));
  RETURN_IF_FAILED(s.in.AttrMask("MASK_START", f.mask_start));
  RETURN_IF_FAILED(s.in.AttrMask("MASK", f.mask));
  RETURN_IF_FAILED(s.in.AttrKeyword("QUANT_MODE", IN_NOLINEAR16_TO_EXTEND32,
                                    "InQuantizationMode value error:%d", f.quant_mode));
  RETURN_IF_FAILED(s.in.Attr("QUANT_DELTA", delta));
  RETURN_IF_FAILED(
      s.in.AttrKeyword("DATAMODE", VECTOR_128_MODE, "DataMode value error:%d", f.data_mode));
  RETURN_IF_FAILED(s.in.AttrFlag("ADDR_MODE", f.addr_mode));
  RETURN_IF_FAILED(s.in.AttrFlag("REPORT_FLAG", f.report_flag));
  f.quant_delta = static_cast<int32_t>(delta);
  return s.Emit<DataLoadInst>(f);
}

// DATA_STORE $des, $len, DATA_H=$h, DATA_W=$w, BATCH_NUM=$b, M_BOND=b, OUTPUT_MODE=o, DataMode=v,
//            QUANT_MODE=q, QUANT_DELTA=d, PARA_FLAG=f, AF_TYPE=a, REPORT_FLAG=f, UPLOAD_FLAG=f
// The bond keeps its two low bits, so a bond of 4 is written as 4. AF_TYPE=5 is the activation
// after batch norm: the language has no way to write its PReLU form.
Status ReadDataStore(Statement& s) {
  DataStoreFields f;
  uint32_t bond = 0, delta = 0;
  RETURN_IF_FAILED(s.in.Gprs(f.des_addr, f.data_len));
  RETURN_IF_FAILED(s.in.AttrGpr("DATA_H", f.data_h));
  RETURN_IF_FAILED(s.in.AttrGpr("DATA_W", f.data_w));
  RETURN_IF_FAILED(s.in.AttrGpr("BATCH_NUM", f.batch_num));
  RETURN_IF_FAILED(s.in.Attr("M_BOND", bond));
  RETURN_IF_FAILED(s.in.AttrKeyword("OUTPUT_MODE", OUT_M2M_DIRECT_MODE, "OUT_MODE value error:%d",
                                    f.output_mode));
  RETURN_IF_FAILED(
      s.in.AttrKeyword("DATAMODE", VECTOR_128_MODE, "DataMode value error:%d", f.data_mode));
  RETURN_IF_FAILED(s.in.AttrKeyword("QUANT_MODE", OUT_NO_QUANT,
                                    "OutQuantizationMode value error:%d", f.quant_mode));
  RETURN_IF_FAILED(s.in.Attr("QUANT_DELTA", delta));
  RETURN_IF_FAILED(s.in.AttrFlag("PARA_FLAG", f.para_flag));
  RETURN_IF_FAILED(s.in.AttrKeyword("AF_TYPE", BN_PRELU, "af_type value error:%d", f.af_type));
  RETURN_IF_FAILED(s.in.AttrFlag("REPORT_FLAG", f.report_flag));
  RETURN_IF_FAILED(s.in.AttrFlag("UPLOAD_FLAG", f.upload_flag));
  f.m_bond = bond;
  f.quant_delta = static_cast<int32_t>(delta);
  if (f.af_type == BN_PRELU) f.af_type = BN_RELU;
  return s.Emit<DataStoreInst>(f);
}

// PARA_LOAD $des, $len, $src, ENGINE=e, DW_MODE=w, BASE_TYPE=t, REPORT_FLAG=f
Status ReadParaLoad(Statement& s) {
  ParaLoadFields f;
  RETURN_IF_FAILED(s.in.Gprs(f.des_ram_addr, f.data_len, f.src_ddr_addr));
  RETURN_IF_FAILED(s.in.AttrKeyword("ENGINE", kLastEngine, "engine_id value error:%d", f.engine));
  RETURN_IF_FAILED(s.in.AttrKeyword("DW_MODE", DW_MODE_BY_PASS, "DWMode error:%d", f.dw_mode));
  RETURN_IF_FAILED(
      s.in.AttrKeyword("BASE_TYPE", INTER_BASE_TYPE, "PARA_BASE_TYPE value error:%d", f.base_type));
  RETURN_IF_FAILED(s.in.AttrFlag("REPORT_FLAG", f.report_flag));
  return s.Emit<ParaLoadInst>(f);
}

// PARA_READ $len, $src0, $src1, $valid, KERNEL_RUSED_NUM=$k, MASK_START=m, MASK=m, RAM_MODE=f
Status ReadParaRead(Statement& s) {
  ParaReadFields f;
  RETURN_IF_FAILED(s.in.Gprs(f.data_len, f.src_ram_addr0, f.src_ram_addr1, f.valid_ram_addr));
  RETURN_IF_FAILED(s.in.AttrGpr("KERNEL_RUSED_NUM", f.kernel_rused_num));
  RETURN_IF_FAILED(s.in.AttrMask("MASK_START", f.mask_start));
  RETURN_IF_FAILED(s.in.AttrMask("MASK", f.mask));
  RETURN_IF_FAILED(s.in.AttrFlag("RAM_MODE", f.ram_mode));
  return s.Emit<ParaReadInst>(f);
}

// GPR_LOAD $des, $len, $low, $high, BASE_TYPE=t
Status ReadGprLoad(Statement& s) {
  GPRLoadFields f;
  RETURN_IF_FAILED(s.in.Gprs(f.des_ram_addr, f.data_len, f.src_ddr_addr_low, f.src_ddr_addr_high));
  RETURN_IF_FAILED(
      s.in.AttrKeyword("BASE_TYPE", NO_BASE_TYPE, "GPR_BASE_TYPE value error:%d", f.base_type));
  return s.Emit<GPRLoadInst>(f);
}

// GPR_MOVE $des, $src, MODE_FLAG=m or GPR_MOVE $des, imm. A register moved with MODE_FLAG=0 is
// taken as the immediate of its own number.
Status ReadGprMove(Statement& s) {
  GPRMoveFields f;
  RETURN_IF_FAILED(s.in.Gpr(f.des_addr));
  RETURN_IF_FAILED(s.in.GprOrImm(f.src_addr, "GPR_MOVE opcode error:<%s> at [%d, %d]."));
  if (f.src_addr.is_immediate) return s.Emit<GPRMoveInst>(f);
  RETURN_IF_FAILED(s.in.AttrKeyword("MODE_FLAG", GPR_TO_GPR_RAM, kPoolModeMessage, f.mode_flag));
  return s.Emit<GPRMoveInst>(f);
}

// GPR_STORE $des, $len, $src, UPLOAD=u
Status ReadGprStore(Statement& s) {
  GPRStoreFields f;
  RETURN_IF_FAILED(s.in.Gprs(f.des_addr, f.data_len, f.src_ram_addr));
  RETURN_IF_FAILED(s.in.AttrFlag("UPLOAD", f.upload_flag));
  return s.Emit<GPRStoreInst>(f);
}

// DATA_TRANS $len, $src, $ram_id
Status ReadDataTrans(Statement& s) {
  DataTransFields f;
  RETURN_IF_FAILED(s.in.Gprs(f.m_data_len_reg, f.m_src_ram_addr_reg, f.m_ram_id_reg));
  return s.Emit<DataTransInst>(f);
}

// Calculation and detection.

// CONV_CALC $src, $len, DATA_H_EXTENT=$h, PAD_U=u, PAD_L=l, CALC_TYPE=f, MODE_FLAG=f
// POOL_CALC the same, then MASK_START=m, MASK=m; its pool mode is checked after the masks.
template <typename T>
Status ReadWindowCalc(Statement& s) {
  typename T::Fields f;
  uint32_t pad_u = 0, pad_l = 0, mode = 0;
  RETURN_IF_FAILED(s.in.Gprs(f.m_src_ram_addr_reg, f.m_data_len_reg));
  RETURN_IF_FAILED(s.in.AttrGpr("DATA_H_EXTENT", f.m_data_h_extent_reg));
  RETURN_IF_FAILED(s.in.Attr("PAD_U", pad_u));
  RETURN_IF_FAILED(s.in.Attr("PAD_L", pad_l));
  RETURN_IF_FAILED(s.in.AttrFlag("CALC_TYPE", f.m_calc_type));
  RETURN_IF_FAILED(s.in.Attr("MODE_FLAG", mode));
  f.m_pad_u = static_cast<uint8_t>(pad_u);
  f.m_pad_l = static_cast<uint8_t>(pad_l);
  if constexpr (std::is_same_v<T, ConvCalcInst>) {
    RETURN_IF_FAILED(s.in.ToFlag(mode, f.m_mode_flag));
  } else {
    RETURN_IF_FAILED(s.in.AttrMask("MASK_START", f.m_mask_start));
    RETURN_IF_FAILED(s.in.AttrMask("MASK", f.m_mask));
    RETURN_IF_FAILED(s.in.Keyword(mode, CW_CONV, kPoolModeMessage, f.m_mode_flag));
  }
  return s.Emit<T>(f);
}

// ROI_POOL $src, $len, KERNEL_W=$w, KERNEL_H=$h, CALC_ROUND_NUM=$n, CALC_TYPE=f, MODE_FLAG=p,
//          MASK_START=m, MASK=m, TRANSPOSE_FLAG=f; the pool mode is checked last.
Status ReadRoiPool(Statement& s) {
  ROIPoolCalcFields f;
  uint32_t mode = 0;
  RETURN_IF_FAILED(s.in.Gprs(f.m_src_ram_addr_reg, f.m_data_len_reg));
  RETURN_IF_FAILED(s.in.AttrGpr("KERNEL_W", f.m_kernel_w_reg));
  RETURN_IF_FAILED(s.in.AttrGpr("KERNEL_H", f.m_kernel_h_reg));
  RETURN_IF_FAILED(s.in.AttrGpr("CALC_ROUND_NUM", f.m_calc_round_num_reg));
  RETURN_IF_FAILED(s.in.AttrFlag("CALC_TYPE", f.m_calc_type));
  RETURN_IF_FAILED(s.in.Attr("MODE_FLAG", mode));
  RETURN_IF_FAILED(s.in.AttrMask("MASK_START", f.m_mask_start));
  RETURN_IF_FAILED(s.in.AttrMask("MASK", f.m_mask));
  RETURN_IF_FAILED(s.in.AttrFlag("TRANSPOSE_FLAG", f.m_transpose_flag));
  RETURN_IF_FAILED(s.in.Keyword(mode, CW_CONV, kPoolModeMessage, f.m_mode_flag));
  return s.Emit<ROIPoolCalcInst>(f);
}

// IP_CALC $src, $read_len, $len, $batch, CALC_TYPE=f, BIAS_FLAG=f, MODE_FLAG=f
Status ReadIpCalc(Statement& s) {
  IPCalcFields f;
  bool calc_type = false;
  RETURN_IF_FAILED(
      s.in.Gprs(f.m_src_ram_addr_reg, f.m_read_data_len_reg, f.m_data_len_reg, f.m_batch_num_reg));
  RETURN_IF_FAILED(s.in.AttrFlag("CALC_TYPE", calc_type));
  RETURN_IF_FAILED(s.in.AttrFlag("BIAS_FLAG", f.m_bias_flag));
  RETURN_IF_FAILED(s.in.AttrFlag("MODE_FLAG", f.m_mode_flag));
  f.m_cal_type = calc_type;
  return s.Emit<IPCalcInst>(f);
}

// SORT $src, $buf, $len, $unused, $top, SMALL_MODE=f, LOW_SCORE_MODE=f: the fourth register is read
// and left out.
Status ReadSort(Statement& s) {
  SortFields f;
  GprId unused;
  RETURN_IF_FAILED(
      s.in.Gprs(f.src_ddr_addr_reg, f.buf_ddr_addr_reg, f.data_len_reg, unused, f.top_num_reg));
  RETURN_IF_FAILED(s.in.AttrFlag("SMALL_MODE", f.small_mode_flag));
  RETURN_IF_FAILED(s.in.AttrFlag("LOW_SCORE_MODE", f.low_score_mode_flag));
  return s.Emit<SortInst>(f);
}

// NMS $src, $buf, $len, $out, SMALL_MODE=f, LOW_SCORE_MODE=f
Status ReadNms(Statement& s) {
  NmsFields f;
  RETURN_IF_FAILED(
      s.in.Gprs(f.src_ddr_addr_reg, f.buf_ddr_addr_reg, f.data_len_reg, f.output_len_reg));
  RETURN_IF_FAILED(s.in.AttrFlag("SMALL_MODE", f.small_mode_flag));
  RETURN_IF_FAILED(s.in.AttrFlag("LOW_SCORE_MODE", f.low_score_mode_flag));
  return s.Emit<NmsInst>(f);
}

// FILTERBOX $src, $len, $out, SMALL_MODE=f, LOW_SCORE_MODE=f
Status ReadFilter(Statement& s) {
  FilterFields f;
  RETURN_IF_FAILED(s.in.Gprs(f.src_ddr_addr_reg, f.data_len_reg, f.output_len_reg));
  RETURN_IF_FAILED(s.in.AttrFlag("SMALL_MODE", f.small_mode_flag));
  RETURN_IF_FAILED(s.in.AttrFlag("LOW_SCORE_MODE", f.low_score_mode_flag));
  return s.Emit<FilterInst>(f);
}

// Scalar arithmetic. A last source written as a number is the immediate form.

// SS_ADD, SS_SUB, SS_MUL $d0, $d1, $s0, s1, f: the flag is the sign, or the multiply's data mode.
template <typename T>
Status ReadScalarPair(Statement& s) {
  typename T::Fields f;
  bool flag = false;
  RETURN_IF_FAILED(s.in.Gprs(f.m_des_reg0, f.m_des_reg1, f.m_src_reg0));
  RETURN_IF_FAILED(s.in.GprOrImm(f.m_src_reg1, "Opcode error:<%s> at [%d, %d]."));
  RETURN_IF_FAILED(s.in.Flag(flag, kFlagHint));
  if constexpr (std::is_same_v<T, SSMulInst>)
    f.m_data_mode = MulDataMode{flag};
  else
    f.m_sign_flag = flag;
  return s.Emit<T>(f);
}

// SS_DIV $quotient, $remainder, $s0, s1
Status ReadSsDiv(Statement& s) {
  SSDivFields f;
  RETURN_IF_FAILED(s.in.Gprs(f.m_des_reg0, f.m_des_reg1, f.m_src_reg0));
  RETURN_IF_FAILED(s.in.GprOrImm(f.m_src_reg1, "SS_DIV opcode error:<%s> at [%d, %d]."));
  return s.Emit<SSDivInst>(f);
}

// SS_GT, SS_EQ $des, $s0, s1, k: with k 1 the result goes to the flag numbered like $des.
template <typename T>
Status ReadCompare(Statement& s) {
  CompareFields f;
  GprId des;
  bool to_flag = false;
  RETURN_IF_FAILED(s.in.Gprs(des, f.m_src_reg0));
  RETURN_IF_FAILED(s.in.GprOrImm(f.m_src_reg1, "Opcode error:<%s> at [%d, %d]."));
  RETURN_IF_FAILED(s.in.Flag(to_flag, kFlagHint));
  f.m_des_reg = des;
  f.m_des_reg.is_flag = to_flag;
  return s.Emit<T>(f);
}

// SS_AND, SS_OR, SS_XOR $des, $s0, s1
template <typename T>
Status ReadLogic(Statement& s) {
  LogicFields f;
  RETURN_IF_FAILED(s.in.Gprs(f.m_des_reg, f.m_src_reg0));
  RETURN_IF_FAILED(s.in.GprOrImm(f.m_src_reg1, "Opcode error:<%s> at [%d, %d]."));
  return s.Emit<T>(f);
}

// S_NOT $des, src
Status ReadSNot(Statement& s) {
  SNotFields f;
  RETURN_IF_FAILED(s.in.Gpr(f.m_des_reg));
  RETURN_IF_FAILED(s.in.GprOrImm(f.m_src_reg, "VS_EMAD opcode error:<%s> at [%d, %d]."));
  return s.Emit<SNotInst>(f);
}

// Vector operations.

// VV_EADD, VV_GTM, VV_LTM, VV_GT, VV_EQ, VV_AND, VV_OR, VV_XOR $len, $src, mask4, relu
template <typename T>
Status ReadTwoVector(Statement& s) {
  TwoVectorFields f;
  RETURN_IF_FAILED(s.in.Gprs(f.m_data_len_reg, f.m_src_ram_addr_reg));
  RETURN_IF_FAILED(s.in.Mask(f.m_mask));
  RETURN_IF_FAILED(s.in.Flag(f.m_relu_flag));
  return s.Emit<T>(f);
}

// VV_EMUL, VV_ESUB $len, $src, mask4, relu, DataMode=v; both take two number formats.
template <typename T>
Status ReadTwoVectorMode(Statement& s) {
  constexpr uint32_t kLastDataMode = 1;
  typename T::Fields f;
  RETURN_IF_FAILED(s.in.Gprs(f.m_data_len_reg, f.m_src_ram_addr_reg));
  RETURN_IF_FAILED(s.in.Mask(f.m_mask));
  RETURN_IF_FAILED(s.in.Flag(f.m_relu_flag));
  RETURN_IF_FAILED(
      s.in.AttrKeyword("DATAMODE", kLastDataMode, "MulDataMode error:%d", f.m_data_mode));
  return s.Emit<T>(f);
}

// V_SUM, V_MAX, V_MIN $des, $len, $src, mask2 and VV_MUL $des, $len, $src, mask4
template <typename T>
Status ReadReduction(Statement& s) {
  typename T::Fields f;
  RETURN_IF_FAILED(s.in.Gprs(f.m_des_reg, f.m_read_data_len, f.m_src_ram_addr));
  RETURN_IF_FAILED(s.in.Mask(f.m_mask));
  return s.Emit<T>(f);
}

// V_NOT, V_NOP, V_LOG $len, $src, mask2, relu; V_EXP, V_SQRT add BIT_MODE=f.
template <typename T>
Status ReadOneVector(Statement& s) {
  typename T::Fields f;
  RETURN_IF_FAILED(s.in.Gprs(f.m_data_len_reg, f.m_src_ram_addr_reg));
  RETURN_IF_FAILED(s.in.Mask(f.m_mask));
  RETURN_IF_FAILED(s.in.Flag(f.m_relu_flag));
  if constexpr (std::is_same_v<typename T::Fields, BitModeVectorFields>)
    RETURN_IF_FAILED(s.in.AttrFlag("BIT_MODE", f.m_bit_mode));
  return s.Emit<T>(f);
}

// V_DIV $len, $src, $dividend, mask2, relu
Status ReadVDiv(Statement& s) {
  VDivFields f;
  RETURN_IF_FAILED(s.in.Gprs(f.m_data_len_reg, f.m_src_ram_addr_reg, f.m_src_reg));
  RETURN_IF_FAILED(s.in.Mask(f.m_mask));
  RETURN_IF_FAILED(s.in.Flag(f.m_relu_flag));
  return s.Emit<VDIVInst>(f);
}

// V_RELU $len, $src, slope, mask2
Status ReadVRelu(Statement& s) {
  VReluFields f;
  RETURN_IF_FAILED(s.in.Gprs(f.m_data_len, f.m_src_ram_addr));
  RETURN_IF_FAILED(s.in.GprOrImm(f.m_src_reg, "V_RELU opcode error:<%s> at [%d, %d]."));
  RETURN_IF_FAILED(s.in.Mask(f.m_mask));
  return s.Emit<VReluInst>(f);
}

// V_LUT $len, $src, mask2, relu, UP_BOUND=$u, LOWER_BOUND=$l, RANGE=r: the range keeps its low
// eight bits, which the factory then checks and reports.
Status ReadVLut(Statement& s) {
  VLutFields f;
  uint32_t range = 0;
  RETURN_IF_FAILED(s.in.Gprs(f.m_data_len, f.m_src_ram_addr));
  RETURN_IF_FAILED(s.in.Mask(f.m_mask));
  RETURN_IF_FAILED(s.in.Flag(f.m_relu_flag));
  RETURN_IF_FAILED(s.in.AttrGpr("UP_BOUND", f.m_upper_bound_reg, kAttrGprHint));
  RETURN_IF_FAILED(s.in.AttrGpr("LOWER_BOUND", f.m_lower_bound_reg, kAttrGprHint));
  RETURN_IF_FAILED(s.in.Attr("RANGE", range));
  if (!s.out.GenVLutInst(f.m_data_len, f.m_src_ram_addr, f.m_mask, f.m_upper_bound_reg,
                         f.m_lower_bound_reg, static_cast<uint8_t>(range), f.m_relu_flag))
    return RUN_FAILURE(s.out.GetStatus());
  return kOk;
}

// VS_EMAD $len, $src, $s0, mask2, relu, SRC_REG1=s1, DataMode=v
Status ReadVsEmad(Statement& s) {
  VSEmadFields f;
  RETURN_IF_FAILED(s.in.Gprs(f.m_data_len, f.m_src_ram_addr, f.m_src_reg0));
  RETURN_IF_FAILED(s.in.Mask(f.m_mask));
  RETURN_IF_FAILED(s.in.Flag(f.m_relu_flag));
  RETURN_IF_FAILED(
      s.in.AttrGprOrImm("SRC_REG1", f.m_src_reg1, "VS_EMAD opcode error:<%s> at [%d, %d]."));
  RETURN_IF_FAILED(s.in.AttrKeyword("DATAMODE", EMAD_A_N20_X_N12, "EMAD_DATA_MODE value error:%d",
                                    f.m_data_mode));
  return s.Emit<VSEmadInst>(f);
}

struct StatementReader {
  InstOpCode opcode;
  Status (*read)(Statement&);
};

// Every mnemonic of the instruction set has a statement.
constexpr StatementReader kStatements[] = {
    {InstOpCode::GOTO, ReadGoto},
    {InstOpCode::GOTO_CON, ReadGotoCon},
    {InstOpCode::TABLE_LOAD, ReadTableLoad},
    {InstOpCode::DATA_LOAD, ReadDataLoad},
    {InstOpCode::DATA_STORE, ReadDataStore},
    {InstOpCode::PARA_LOAD, ReadParaLoad},
    {InstOpCode::PARA_READ, ReadParaRead},
    {InstOpCode::GPR_LOAD, ReadGprLoad},
    {InstOpCode::GPR_MOVE, ReadGprMove},
    {InstOpCode::GPR_STORE, ReadGprStore},
    {InstOpCode::FLAG_SET, ReadFlagSet},
    {InstOpCode::MATRIX_SET, ReadMatrixSet},
    {InstOpCode::WAIT_UNTIL, ReadWaitUntil},
    {InstOpCode::CONV_CALC, ReadWindowCalc<ConvCalcInst>},
    {InstOpCode::POOL_CALC, ReadWindowCalc<PoolCalcInst>},
    {InstOpCode::IP_CALC, ReadIpCalc},
    {InstOpCode::ROI_POOL, ReadRoiPool},
    {InstOpCode::IMAGE_LOAD, ReadImageLoad},
    {InstOpCode::CONFIG_SET, ReadConfigSet},
    {InstOpCode::SORT, ReadSort},
    {InstOpCode::NMS, ReadNms},
    {InstOpCode::FILTERBOX, ReadFilter},
    {InstOpCode::VV_EADD, ReadTwoVector<VVEAddInst>},
    {InstOpCode::VV_ESUB, ReadTwoVectorMode<VVESubInst>},
    {InstOpCode::VV_EMUL, ReadTwoVectorMode<VVEMulInst>},
    {InstOpCode::VV_GTM, ReadTwoVector<VVGTMInst>},
    {InstOpCode::VV_LTM, ReadTwoVector<VVLTMInst>},
    {InstOpCode::VV_GT, ReadTwoVector<VVGTInst>},
    {InstOpCode::VV_EQ, ReadTwoVector<VVEQInst>},
    {InstOpCode::VV_AND, ReadTwoVector<VVAndInst>},
    {InstOpCode::VV_OR, ReadTwoVector<VVORInst>},
    {InstOpCode::VV_XOR, ReadTwoVector<VVXORInst>},
    {InstOpCode::V_NOT, ReadOneVector<VNOTInst>},
    {InstOpCode::V_NOP, ReadOneVector<VNOPInst>},
    {InstOpCode::V_EXP, ReadOneVector<VEXPInst>},
    {InstOpCode::V_LOG, ReadOneVector<VLOGInst>},
    {InstOpCode::V_DIV, ReadVDiv},
    {InstOpCode::DATA_TRANS, ReadDataTrans},
    {InstOpCode::V_SQRT, ReadOneVector<VSQRTInst>},
    {InstOpCode::V_RELU, ReadVRelu},
    {InstOpCode::VV_MUL, ReadReduction<VVMulInst>},
    {InstOpCode::V_SUM, ReadReduction<VSumInst>},
    {InstOpCode::V_MAX, ReadReduction<VMaxInst>},
    {InstOpCode::V_MIN, ReadReduction<VMinInst>},
    {InstOpCode::VS_EMAD, ReadVsEmad},
    {InstOpCode::V_LUT, ReadVLut},
    {InstOpCode::SS_ADD, ReadScalarPair<SSAddInst>},
    {InstOpCode::SS_SUB, ReadScalarPair<SSSubInst>},
    {InstOpCode::SS_MUL, ReadScalarPair<SSMulInst>},
    {InstOpCode::SS_DIV, ReadSsDiv},
    {InstOpCode::SS_GT, ReadCompare<SSGtInst>},
    {InstOpCode::SS_EQ, ReadCompare<SSEqInst>},
    {InstOpCode::SS_AND, ReadLogic<SSAndInst>},
    {InstOpCode::SS_OR, ReadLogic<SSOrInst>},
    {InstOpCode::SS_XOR, ReadLogic<SSXorInst>},
    {InstOpCode::S_NOT, ReadSNot},
};
static_assert(std::size(kStatements) == std::size(kOpcodeTable));

}  // namespace

Status ReadStatement(InstOpCode opcode, LASMLexer& lexer, InstEmitter& insts, LasmJumps& jumps) {
  const auto* statement = std::ranges::find(kStatements, opcode, &StatementReader::opcode);
  if (statement == std::end(kStatements)) return kLasmWrongKind;
  OperandReader reader(lexer);
  Statement context{reader, insts, jumps};
  RETURN_IF_FAILED(statement->read(context));
  return kOk;
}

}  // namespace tarlen
