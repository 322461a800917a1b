#include "isa/instructions.h"

#include <gmock/gmock.h>

#include <cmath>
#include <iomanip>
#include <sstream>

#include "isa/named_enum.h"
#include "support/printed.h"
#include "support/workspace.h"

namespace tarlen {
namespace {

constexpr GprId R1{1}, R2{2}, R3{3}, R4{4}, R5{5}, R6{6};

template <typename T>
std::string Fields(const typename T::Fields& fields) {
  const std::string line = Printed(T(fields));
  const size_t start = line.find('\t') + 1;
  return line.substr(start, line.size() - start - 1);
}

TEST(Instruction, PrintsItsNameInSixteenColumnsAndRestoresTheAdjustment) {
  std::ostringstream os;
  GotoInst().Print(os);
  os << std::setw(3) << 7;
  EXPECT_EQ(os.str(), "GotoInst        -----\t\n  7");
  EXPECT_EQ(Printed(InstructionBase()), "");

  // The detection classes set the right adjustment where the others only clear the left one.
  const auto adjustment_after = [](const InstructionBase& inst) {
    std::ostringstream out;
    out << std::internal;
    inst.Print(out);
    return out.flags() & std::ios::adjustfield;
  };
  EXPECT_EQ(adjustment_after(SortInst()), std::ios::right);
  EXPECT_EQ(adjustment_after(NmsInst()), std::ios::right);
  EXPECT_EQ(adjustment_after(FilterInst()), std::ios::right);
  EXPECT_EQ(adjustment_after(ROIPoolCalcInst()), std::ios::fmtflags{});
}

TEST(Instruction, PrintsEveryShape) {
  const std::pair<std::string, std::string> cases[] = {
      {Fields<GotoConInst>({FLAG_REG_CPL_00, nullptr, true}),
       "[value_flag: 1] [type_flag: 1] [con_reg: FLAG_REG_CPL_00] "},
      {Fields<GotoConInst>({R5}), "[value_flag: 0] [type_flag: 0] [con_reg: $5] "},
      {Fields<FlagSetInst>({true, Bits(FLAG_REG_DEBUG, FLAG_REG_DOUT_DONE)}),
       "[value_flag: 1] [bit_list: 00001000000000000000000000000001] "},
      {Fields<WaitUntilInst>({false, Bits(FLAG_REG_LAYER_END)}),
       "[is_clear_flag: 0] [bit_list: 10000000000000000000000000000000] "},
      {Fields<ConfigSetInst>({R1, RegNumList{0x185}}),
       "[src_addr_reg: $1] [reg_num: CONFIG_ALIGN_BYTES] "},
      {Fields<MatrixSetInst>({true, -1, 2}),
       "[engine: -1] [engine_valid: 1] [bit_list: 00000000000000000000000000000010] "},
      {Fields<TableLoadInst>({AF_TABLE, R1, R2, R3, R4, true}),
       "[src_ddr_addr : $1] [data_len : $2] [aligned_bytes : $3] [data_m_addr_offset : $4] [mode: "
       "1] [type: AF_TABLE] "},
      {Fields<TableLoadInst>({SORT_NMS_TABLE, R5, R6}),
       "[src_ddr_addr : $5] [data_len : $6] [aligned_bytes : $0] [data_m_addr_offset : $0] [mode: "
       "0] [type: SORT_NMS_TABLE] "},
      {Fields<DataLoadInst>({R1, R2, R3, R4, R5, IN_M2M_FIFO_MODE, 1, 12, IN_NOLINEAR16_TO_EXTEND32,
                             -3, FC_MODE, false, true}),
       "[des_ram_addr: $1] [data_len: $2] [src_ddr_addr0: $3] [src_ddr_addr1: $4] "
       "[ddr_addr_offset: $5] [in_mode: IN_M2M_FIFO_MODE] [mask: 1100] [mask_start: 0001] "
       "[quant_mode: IN_NOLINEAR16_TO_EXTEND32] [quant_delta: -3] [data_mode: FC_MODE] [addr_mode: "
       "0] [report_flag: 1] "},
      {Fields<DataStoreInst>({R1, R2, R3, R4, R5, 2, OutMode{1}, OUT_NO_QUANT, -7, CONV_MODE, true,
                              BN_RELU, false, true}),
       "[des_addr: $1] [data_len: $2] [data_h: $3] [data_w: $4] [batch_num: $5] [m_bond: 2] "
       "[output_mode: ERROR!!!!] [data_mode: CONV_MODE] [quant_mode: OUT_NO_QUANT] [quant_delta: "
       "-7] [para_flag: 1] [af_type: BN_RELU] [report_flag: 0] [upload_flag: 1] "},
      {Fields<ParaLoadInst>({R1, R2, R3, 2, DW_MODE_16}),
       "[des_ram_addr: $1] [data_len: $2] [src_ddr_addr: $3] [engine: 2] [dw_mode: DW_MODE_16] "
       "[report_flag: 0] [base_type: 1] "},
      {Fields<ParaReadInst>({R1, R2, R3, R4, 3, 8, R5, true}),
       "[data_len: $1] [src_ram_addr0: $2] [src_ram_addr1: $3] [valid_ram_addr: $4] [mask: 0011] "
       "[mask_start: 1000] [ram_mode: 1] [kernel_rused_num: $5] "},
      {Fields<ImageLoadInst>({R1, R2, R3, R4, R5, R6, ARGB_A_LOW, true}),
       "[m_des_ram_addr_reg: $1] [m_data_len_reg: $2] [m_src_ddr_addr_y_low_reg: $3] "
       "[m_src_ddr_addr_y_high_reg: $4] [m_src_ddr_addr_uv_low_reg: $5] "
       "[m_src_ddr_addr_uv_high_reg: $6] [m_mode: $ARGB_A_LOW] [m_report_flag: 1] "},
      {Fields<DataTransInst>({R1, R2, R3}),
       "[m_src_ram_addr_reg: $1] [m_data_len_reg: $2] [m_ram_id_reg: $3]"},
      {Fields<GPRLoadInst>({R1, R2, R3, R4, PIC_LINK_BASE}),
       "[des_ram_addr: $1] [data_len: $2] [src_ddr_addr_low: $3] [src_ddr_addr_high: "
       "$4][base_type: 2] "},
      {Fields<GPRMoveInst>({R3, 0x80000000u}),
       "[des_addr: $3] [src_addr: -2147483648] [mode_flag: IMMED_TO_GPR] "},
      {Fields<GPRMoveInst>({R3, 7, GPR_TO_GPR}),
       "[des_addr: $3] [src_addr: $7] [mode_flag: GPR_TO_GPR] "},
      {Fields<GPRStoreInst>({R1, R2, R3, true}),
       "[des_addr: $1] [data_len: $2] [src_ram_addr: $3] [upload_flag: $1] "},
      {Fields<ConvCalcInst>({R3, R4, R5, 1, 2, false, true}),
       "[m_src_ram_addr_reg: $3] [m_data_len_reg: $4] [m_data_h_extent_reg: $5] [m_pad_u: 1] "
       "[m_pad_l: 2] [m_calc_type: 0] [m_mode_flag: DECONV] "},
      {Fields<PoolCalcInst>({R3, R4, R5, 1, 200, 3, 4, true, CW_CONV}),
       "[m_src_ram_addr_reg: $3] [m_data_len_reg: $4] [m_data_h_extent_reg: $5] [m_pad_u: 1] "
       "[m_pad_l: 200] [m_mask_start: 0100] [m_mask: 0011] [m_calc_type: 1] [m_mode_flag: 2] "},
      {Fields<IPCalcInst>({R1, R2, R3, R4, 9, true}),
       "[m_src_ram_addr_reg: $1] [m_read_data_len_reg: $2] [m_data_len_reg: $3] [m_batch_num_reg: "
       "$4] [m_bias_flag: 1] [m_mode_flag: 0] "},
      {Fields<ROIPoolCalcInst>({R1, R2, R3, R4, R5, 1, 2, false, CW_CONV, true}),
       "[m_src_ram_addr_reg: $1] [m_data_len_reg: $2] [m_kernel_w_reg: $3][m_kernel_h_reg: "
       "$4][m_calc_round_num_reg: $5][m_mask_start: 0010] [m_mask: 0001] [m_calc_type: 0] "
       "[m_mode_flag: 2] [m_transpose_flag: 1] "},
      {Fields<SortInst>({R1, R2, R3, R4, true}),
       "[src_ddr_addr_reg: $1] [buf_ddr_addr_reg: $2] [data_len_reg: $3] [top_num_reg: $4] "
       "[small_mode_flag: 1] [low_score_mode_flag: 0] "},
      {Fields<NmsInst>({R1, R2, R3, R4, true}),
       "[src_ddr_addr_reg: $1] [buf_ddr_addr_reg: $2] [data_len_reg: $3] [output_len_reg: $4] "
       "[small_mode_flag: 1] [low_score_mode_flag: 0] "},
      {Fields<FilterInst>({R1, R2, R3, true}),
       "[src_ddr_addr_reg: $1] [data_len_reg: $2] [output_len_reg: $3] [small_mode_flag: 1] "
       "[low_score_mode_flag: 0] "},
      {Fields<SSAddInst>({R1, R2, R3, -1.25f}),
       "[m_des_reg0: $1] [m_des_reg1: $2] [m_src_reg0: $3] [m_src_reg1: -5120] [m_sign_flag: 0] "
       "[m_mode_flag: 1] "},
      {Fields<SSMulInst>({R1, R2, R3, R4, M20_N12}),
       "[m_des_reg0: $1] [m_des_reg1: $2] [m_src_reg0: $3] [m_src_reg1: $4] [m_data_mode: 1] "
       "[m_mode_flag: 0] "},
      {Fields<SSDivInst>({R1, R2, R3, 9}),
       "[m_des_reg0: $1] [m_des_reg1: $2] [m_src_reg0: $3] [m_src_reg1: 9] [m_mode_flag: 1] "},
      {Fields<SSGtInst>({FLAG_REG_LAYRE_BEGIN, R1, R2}),
       "[m_des_reg: FLAG_REG_LAYRE_BEGIN] [m_src_reg0: $1] [m_src_reg1: $2] [m_addr_flag: 1] "
       "[m_mode_flag: 0] "},
      {Fields<SSSubInst>({R4, R5, R6, R1, true}),
       "[m_des_reg0: $4] [m_des_reg1: $5] [m_src_reg0: $6] [m_src_reg1: $1] [m_sign_flag: 1] "
       "[m_mode_flag: 0] "},
      {Fields<SSEqInst>({R6, R5, 0xFFFFFFFFu}),
       "[m_des_reg: $6] [m_src_reg0: $5] [m_src_reg1: -1] [m_addr_flag: 0] [m_mode_flag: 1] "},
      {Fields<SSAndInst>({R1, R2, -4096}),
       "[m_des_reg: $1] [m_src_reg0: $2] [m_src_reg1: -4096] [m_mode_flag: 1] "},
      {Fields<SNotInst>({R1, R2}), "[m_des_reg: $1] [m_src_reg: $2] [m_mode_flag: 0] "},
      {Fields<SNotInst>({R3, 12}), "[m_des_reg: $3] [m_src_reg: 12] [m_mode_flag: 1] "},
      {Fields<VVGTInst>({R4, R5, 6, true}),
       "[m_data_len_reg: $4] [m_src_ram_addr_reg: $5] [m_mask: 0110] [m_relu_flag: 1]"},
      {Fields<VNOPInst>({R5, R6, 2}),
       "[m_data_len_reg: $5] [m_src_ram_addr_reg: $6] [m_mask: 10] [m_relu_flag: 0]"},
      {Fields<VVEMulInst>({R1, R2, 7, 5, true}),
       "[m_data_len_reg: $1] [m_src_ram_addr_reg: $2] [m_mask: 0101] [m_relu_flag: 1]"},
      {Fields<VVESubInst>({R1, R2, 5, ESUB_NON_LINEAR}),
       "[m_data_len_reg: $1] [m_src_ram_addr_reg: $2] [m_mask: 0101] [m_data_mode: "
       "ESUB_NON_LINEAR] [m_relu_flag: 0]"},
      {Fields<VEXPInst>({R1, R2, 2, false, true}),
       "[m_data_len_reg: $1] [m_src_ram_addr_reg: $2] [m_mask: 10] [m_relu_flag: 0] [m_bit_mode: "
       "1]"},
      {Fields<VDIVInst>({R1, R2, R3, 1}),
       "[m_data_len_reg: $1] [m_src_ram_addr_reg: $2] [m_src_reg: $3][m_mask: 01] [m_relu_flag: "
       "0]"},
      {Fields<VMaxInst>({R1, R2, R3, 1}),
       "[m_des_reg: $1] [m_read_data_len: $2] [m_src_ram_addr: $3] [m_mask: 01] "},
      {Fields<VVMulInst>({R4, R5, R6, 9}),
       "[m_des_reg: $4] [m_read_data_len: $5] [m_src_ram_addr: $6] [m_mask: 1001] "},
      {Fields<VReluInst>({R4, R5, 1, R6}),
       "[m_data_len: $4] [m_src_ram_addr: $5] [m_src_reg: $6] [m_mask: 01] [m_mode_flag: 0] "},
      {Fields<VReluInst>({R1, R2, 3, -5}),
       "[m_data_len: $1] [m_src_ram_addr: $2] [m_src_reg: -5] [m_mask: 11] [m_mode_flag: 1] "},
      {Fields<VSEmadInst>({R1, R2, R3, 0.6931472f, 2, EMAD_M20_N12}),
       "[m_data_len: $1] [m_src_ram_addr: $2] [m_src_reg0: $3] [m_src_reg1: 2839] [m_mask: 10] "
       "[m_data_mode: EMAD_M20_N12] [m_mode_flag: 1] [m_relu_flag: 0]"},
      {Fields<VLUTInst>({R1, R2, 1, R3, R4, true, 18}),
       "[m_data_len: $1] [m_src_ram_addr: $2] [m_mask: 01] [m_upper_bound_reg: $3] "
       "[m_lower_bound_reg: $4] [m_range: 18] [m_relu_flag: 1]"},
  };
  for (const auto& [printed, expected] : cases) EXPECT_EQ(printed, expected);
}

TEST(Instruction, SetImmediateTurnsAnyMoveIntoAnImmediateMove) {
  GPRMoveInst move({R3, R4, GPR_TO_GPR});
  move.SetImmediate(100);
  EXPECT_THAT(Printed(move), testing::HasSubstr("[src_addr: 100] [mode_flag: IMMED_TO_GPR]"));
}

TEST(Instruction, LookupRefusesARangeAboveEighteen) {
  const Workspace workspace;
  VLUTInst lookup;
  EXPECT_EQ(lookup.SetRange(18), kOk);
  EXPECT_EQ(lookup.SetRange(19), kFailure);
  EXPECT_EQ(lookup.m_range, 18u);
  EXPECT_THAT(workspace.Errors(), testing::HasSubstr("less then 19, now it is 19"));
}

TEST(FixedPoint, TruncatesTowardZeroAndSaturates) {
  const std::pair<float, int32_t> cases[] = {{0.1f, 409},
                                             {-0.1f, -409},
                                             {-1.9999f, -8191},
                                             {0.0001f, 0},
                                             {524287.f, 0x7FFFF000},
                                             {524288.f, INT32_MAX},
                                             {-524288.f, INT32_MIN},
                                             {INFINITY, INT32_MAX},
                                             {-3e38f, INT32_MIN},
                                             {NAN, 0}};
  for (const auto& [value, fixed] : cases) EXPECT_EQ(ToFixed12(value), fixed) << value;
}

TEST(EnumName, FollowsGapsInTheNumbering) {
  EXPECT_EQ(EnumName(GprId{29}), "REG_FLX_LOOP_COUNT");
  EXPECT_EQ(EnumName(RegNumList{0x001}), "CONFIG_RESULT_ADDR_LOW");
  EXPECT_EQ(EnumName(RegNumList{0x108}), "CONFIG_DOUT_RANGE");
  EXPECT_EQ(EnumName(RegNumList{0x186}), "CONFIG_CLASS_MODE");
  EXPECT_EQ(EnumName(RegNumList{0x109}), "");
}

// The list as the preprocessor spells it, with or without blanks around the signs.
TEST(EnumName, ReadsLiteralValuesHoweverTheListIsSpaced) {
  const struct {
    const char* list;
    uint32_t value;
    const char* name;
  } cases[] = {{"A, B=5, C", 0, "A"},    {"A, B=5, C", 5, "B"},     {"A, B=5, C", 6, "C"},
               {"A, B=5, C", 1, ""},     {"A,B = 0x10,C", 17, "C"}, {"A,B = 0x10,C", 16, "B"},
               {" A , B= 7 ,C", 8, "C"}, {"A=3,B=12,C", 13, "C"},   {"A=3,B=12,C", 4, ""}};
  for (const auto& [list, value, name] : cases)
    EXPECT_EQ(FindEnumeratorName(list, value), name) << list << " " << value;
}

}  // namespace
}  // namespace tarlen
