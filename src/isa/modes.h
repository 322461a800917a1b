// The values of the instructions' mode fields.
#pragma once

#include "isa/named_enum.h"

namespace tarlen {

TARLEN_NAMED_ENUM(TableType, IBD_TABLE, DOUT_MIVO_TABLE, AF_TABLE, SORT_NMS_TABLE);

// Where a load reads and where a store writes. M2M hands data over inside the chip.
TARLEN_NAMED_ENUM(InMode, IN_INTER_TEMP_MODE, IN_INTER_BASE_MODE, IN_M2M_FIFO_MODE,
                  IN_M2M_DIRECT_MODE);
TARLEN_NAMED_ENUM(OutMode, OUT_INTER_TEMP_MODE, OUT_M2M_FIFO_MODE = 2, OUT_M2M_DIRECT_MODE);

// The conversion that a load or a store applies on the way.
TARLEN_NAMED_ENUM(InQuantizationMode, IN_LINEAR32_TO_NONLINEAR8, IN_NONLINEAR8_TO_LINEAR32,
                  IN_LINEAR32_TO_NONLINEAR16, IN_NONLINEAR16_TO_LINEAR32, IN_LINEAR8_TO_NONLINEAR8,
                  IN_LINEAR8_TO_NONLINEAR16, IN_LINEAR8_TO_LINEAR32, IN_NO_QUANT,
                  IN_NOLINEAR16_TO_EXTEND32);
TARLEN_NAMED_ENUM(OutQuantizationMode, OUT_LINEAR32_TO_NONLINEAR8, OUT_NONLINEAR8_TO_LINEAR32,
                  OUT_LINEAR32_TO_NONLINEAR16, OUT_LINEAR32_TO_NON32_M4_N7,
                  OUT_NON32_M4_N7_TO_NONLINEAR8, OUT_NON32_M4_N7_TO_NONLINEAR16,
                  OUT_NON32_M4_N7_TO_LINEAR32, OUT_NO_QUANT);

// How loaded or stored data is arranged in the on-chip RAM.
TARLEN_NAMED_ENUM(DataMode, CONV_MODE, FC_MODE, VECTOR_512_MODE, VECTOR_128_MODE);

// What the output unit applies to a result as it is stored.
TARLEN_NAMED_ENUM(AfType, NO_AF, ONLY_BATCH_NORM, ONLY_SIG_TANH, ONLY_RELU, BN_SIG_TANH, BN_PRELU,
                  BN_RELU);

// The area from which a DDR address counts.
TARLEN_NAMED_ENUM(BaseType, INTER_TEMP_TYPE, INTER_BASE_TYPE, PIC_LINK_BASE, NO_BASE_TYPE);

TARLEN_NAMED_ENUM(MoveMode, IMMED_TO_GPR, GPR_TO_GPR, GPR_RAM_TO_GPR, GPR_TO_GPR_RAM);
TARLEN_NAMED_ENUM(PoolMode, MAX_POOL, AVE_POOL, CW_CONV);
TARLEN_NAMED_ENUM(DWMode, DW_MODE_64, DW_MODE_16, DW_MODE_BY_PASS);
TARLEN_NAMED_ENUM(ImageMode, YUV420_U_LOW, YUV420_V_LOW, YUV422_U_LOW, YUV422_V_LOW, RGB565_B_LOW,
                  RGB565_R_LOW, ARGB_B_LOW, ARGB_A_LOW);

// Number formats of the scalar multiply, the vector subtract and the vector multiply-add.
TARLEN_NAMED_ENUM(MulDataMode, INT_S32, M20_N12);
TARLEN_NAMED_ENUM(SubDataMode, ESUB_LINEAR, ESUB_NON_LINEAR);
TARLEN_NAMED_ENUM(EmadDataMode, EMAD_INT, EMAD_M20_N12, EMAD_NON_LINEAR, EMAD_A_N20_X_N12);

}  // namespace tarlen
