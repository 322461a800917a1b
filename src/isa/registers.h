// The accelerator's general-purpose, flag and configuration registers.
#pragma once

#include <bitset>
#include <concepts>
#include <cstdint>

#include "isa/named_enum.h"

namespace tarlen {

// The numbered registers are scratch; the last three belong to the task and loop control code.
TARLEN_NAMED_ENUM(GprId, REG_FLX_00, REG_FLX_01, REG_FLX_02, REG_FLX_03, REG_FLX_04, REG_FLX_05,
                  REG_FLX_06, REG_FLX_07, REG_FLX_08, REG_FLX_09, REG_FLX_10, REG_FLX_11,
                  REG_FLX_12, REG_FLX_13, REG_FLX_14, REG_FLX_15, REG_FLX_16, REG_FLX_17,
                  REG_FLX_18, REG_FLX_19, REG_FLX_20, REG_FLX_21, REG_FLX_22, REG_FLX_23,
                  REG_FLX_24, REG_FLX_25, REG_FLX_26, REG_FLX_27, REG_FLX_28, REG_FLX_LOOP_COUNT,
                  REG_FLX_BATCH_NUM, REG_FLX_PIC_CNT);

inline constexpr uint32_t kGprCount = 32;
inline constexpr GprId kNoGpr{0xFFFFFFFF};

// The bits of the flag register. The units raise the _DONE bits; the _CPL_ bits are the compiler's.
TARLEN_NAMED_ENUM(FlagRegisterId, FLAG_REG_DOUT_DONE, FLAG_REG_TABLE_LOAD_DONE,
                  FLAG_REG_DATA_LOAD_PING_DONE, FLAG_REG_PARA_LOAD_PING_DONE,
                  FLAG_REG_GPR_LOAD_DONE, FLAG_REG_GPR_STORE_DONE, FLAG_REG_MOVE_DONE,
                  FLAG_REG_KERNEL_RELOAD_DONE, FLAG_REG_DOUT_DOUT_DONE, FLAG_REG_MIVO_CAL_DONE,
                  FLAG_REG_DATA_LOAD_VALID, FLAG_REG_DATA_LOAD_PONG_DONE,
                  FLAG_REG_PARA_LOAD_PONG_DONE, FLAG_REG_SORTNMS_DDR_OUT_DONE, FLAG_REG_CPL_00,
                  FLAG_REG_CPL_01, FLAG_REG_CPL_02, FLAG_REG_CPL_03, FLAG_REG_CPL_04,
                  FLAG_REG_CPL_05, FLAG_REG_CPL_06, FLAG_REG_CPL_07, FLAG_REG_CPL_08,
                  FLAG_REG_CPL_09, FLAG_REG_CPL_10, FLAG_REG_CPL_11, FLAG_REG_CPL_12,
                  FLAG_REG_DEBUG, FLAG_REG_WORK_EN, FLAG_REG_TASK_FINISH, FLAG_REG_LAYRE_BEGIN,
                  FLAG_REG_LAYER_END);

inline constexpr uint32_t kFlagCount = 32;

// A set of flags: bit i stands for flag i.
using FlagBits = std::bitset<kFlagCount>;

constexpr FlagBits Bits(std::same_as<FlagRegisterId> auto... flags) {
  return FlagBits((0u | ... | (1u << static_cast<uint32_t>(flags))));
}

// The configuration registers: the result address, then those of the input buffer, of the output
// unit and of the detection units.
TARLEN_NAMED_ENUM(RegNumList, CONFIG_RESULT_ADDR_LOW = 0x001, CONFIG_RESULT_ADDR_HIGH,
                  CONFIG_IBD_DIN_WIDTH = 0x080, CONFIG_IBD_ALIGN_BYTES, CONFIG_IBD_W_RAM_OFFSET,
                  CONFIG_IBD_H_RAM_OFFSET, CONFIG_IBD_W_STEP, CONFIG_DOUT_M_ADDR_OFFSET = 0x100,
                  CONFIG_DOUT_REST_BYTE, CONFIG_DOUT_BETA, CONFIG_DOUT_DELTA_A, CONFIG_DOUT_DELTA_B,
                  CONFIG_DOUT_PRELU_A, CONFIG_DOUT_UP_BOUND, CONFIG_DOUT_LOWER_BOUND,
                  CONFIG_DOUT_RANGE, CONFIG_ALIGN_MODE = 0x180, CONFIG_LOW_SCORE_THR,
                  CONFIG_SMALL_WIDTH_THR, CONFIG_SMALL_HEIGHT_THR, CONFIG_NMS_THR,
                  CONFIG_ALIGN_BYTES, CONFIG_CLASS_MODE);

}  // namespace tarlen
