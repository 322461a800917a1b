// The one list of the instruction set. Opcodes, mnemonics, classes and dispatch all follow from it.
#pragma once

#include <cstdint>

// X(opcode, mnemonic, class, the class's fields). Classes that share their fields are a family.
// clang-format off
#define TARLEN_INSTRUCTIONS(X)                               \
  X(1,   GOTO,       GotoInst,        GotoFields)            \
  X(2,   GOTO_CON,   GotoConInst,     GotoConFields)         \
  X(3,   TABLE_LOAD, TableLoadInst,   TableLoadFields)       \
  X(4,   DATA_LOAD,  DataLoadInst,    DataLoadFields)        \
  X(5,   DATA_STORE, DataStoreInst,   DataStoreFields)       \
  X(6,   PARA_LOAD,  ParaLoadInst,    ParaLoadFields)        \
  X(7,   PARA_READ,  ParaReadInst,    ParaReadFields)        \
  X(8,   GPR_LOAD,   GPRLoadInst,     GPRLoadFields)         \
  X(9,   GPR_MOVE,   GPRMoveInst,     GPRMoveFields)         \
  X(10,  GPR_STORE,  GPRStoreInst,    GPRStoreFields)        \
  X(11,  FLAG_SET,   FlagSetInst,     FlagSetFields)         \
  X(12,  MATRIX_SET, MatrixSetInst,   MatrixSetFields)       \
  X(13,  WAIT_UNTIL, WaitUntilInst,   WaitUntilFields)       \
  X(14,  CONV_CALC,  ConvCalcInst,    ConvCalcFields)        \
  X(15,  POOL_CALC,  PoolCalcInst,    PoolCalcFields)        \
  X(16,  IP_CALC,    IPCalcInst,      IPCalcFields)          \
  X(17,  ROI_POOL,   ROIPoolCalcInst, ROIPoolCalcFields)     \
  X(18,  IMAGE_LOAD, ImageLoadInst,   ImageLoadFields)       \
  X(19,  CONFIG_SET, ConfigSetInst,   ConfigSetFields)       \
  X(20,  SORT,       SortInst,        SortFields)            \
  X(21,  NMS,        NmsInst,         NmsFields)             \
  X(22,  FILTERBOX,  FilterInst,      FilterFields)          \
  X(32,  VV_EADD,    VVEAddInst,      TwoVectorFields)       \
  X(33,  VV_ESUB,    VVESubInst,      VVESubFields)          \
  X(34,  VV_EMUL,    VVEMulInst,      VVEMulFields)          \
  X(35,  VV_GTM,     VVGTMInst,       TwoVectorFields)       \
  X(36,  VV_LTM,     VVLTMInst,       TwoVectorFields)       \
  X(37,  VV_GT,      VVGTInst,        TwoVectorFields)       \
  X(38,  VV_EQ,      VVEQInst,        TwoVectorFields)       \
  X(39,  VV_AND,     VVAndInst,       TwoVectorFields)       \
  X(40,  VV_OR,      VVORInst,        TwoVectorFields)       \
  X(41,  VV_XOR,     VVXORInst,       TwoVectorFields)       \
  X(42,  V_NOT,      VNOTInst,        OneVectorFields)       \
  X(43,  V_NOP,      VNOPInst,        OneVectorFields)       \
  X(44,  V_EXP,      VEXPInst,        BitModeVectorFields)   \
  X(45,  V_LOG,      VLOGInst,        OneVectorFields)       \
  X(46,  V_DIV,      VDIVInst,        VDivFields)            \
  X(47,  DATA_TRANS, DataTransInst,   DataTransFields)       \
  X(48,  V_SQRT,     VSQRTInst,       BitModeVectorFields)   \
  X(64,  V_RELU,     VReluInst,       VReluFields)           \
  X(65,  VV_MUL,     VVMulInst,       VVMulFields)           \
  X(66,  V_SUM,      VSumInst,        ReductionFields)       \
  X(67,  V_MAX,      VMaxInst,        ReductionFields)       \
  X(68,  V_MIN,      VMinInst,        ReductionFields)       \
  X(80,  VS_EMAD,    VSEmadInst,      VSEmadFields)          \
  X(81,  V_LUT,      VLUTInst,        VLutFields)            \
  X(96,  SS_ADD,     SSAddInst,       AddSubFields)          \
  X(97,  SS_SUB,     SSSubInst,       AddSubFields)          \
  X(98,  SS_MUL,     SSMulInst,       SSMulFields)           \
  X(99,  SS_DIV,     SSDivInst,       SSDivFields)           \
  X(100, SS_GT,      SSGtInst,        CompareFields)         \
  X(101, SS_EQ,      SSEqInst,        CompareFields)         \
  X(102, SS_AND,     SSAndInst,       LogicFields)           \
  X(103, SS_OR,      SSOrInst,        LogicFields)           \
  X(104, SS_XOR,     SSXorInst,       LogicFields)           \
  X(105, S_NOT,      SNotInst,        SNotFields)
// clang-format on

namespace tarlen {

enum class InstOpCode : uint32_t {
#define TARLEN_OPCODE(opcode, mnemonic, Class, Fields) mnemonic = (opcode),
  TARLEN_INSTRUCTIONS(TARLEN_OPCODE)
#undef TARLEN_OPCODE
};

struct OpcodeInfo {
  InstOpCode opcode;
  const char* mnemonic;
  const char* class_name;
};

inline constexpr OpcodeInfo kOpcodeTable[] = {
#define TARLEN_OPCODE_INFO(opcode, mnemonic, Class, Fields) \
  {InstOpCode::mnemonic, #mnemonic, #Class},
    TARLEN_INSTRUCTIONS(TARLEN_OPCODE_INFO)
#undef TARLEN_OPCODE_INFO
};

constexpr const char* ClassName(InstOpCode opcode) {
  for (const OpcodeInfo& info : kOpcodeTable) {
    if (info.opcode == opcode) return info.class_name;
  }
  return "InstructionBase";
}

}  // namespace tarlen
