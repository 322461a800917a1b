// The code that brings one picture of a network input through the vector unit. It goes in passes
// through the two halves of the input buffer: one loads while the other is converted and stored.
#pragma once

#include <cstdint>

#include "instblocknode/core/input_plan.h"
#include "isa/modes.h"
#include "isa/registers.h"

namespace tarlen {

class ListBlockNode;
class OpBlockNode;

// To the vector unit's 32 bits, and from there to what the consumer reads.
struct InputConversion {
  InQuantizationMode in_mode = IN_NO_QUANT;
  int32_t in_delta = 0;
  OutQuantizationMode out_mode = OUT_NO_QUANT;
  int32_t out_delta = 0;
};

struct PictureJob {
  ListBlockNode& node;
  const InputPlan& plan;
  InputConversion conversion;
  uint32_t output_element_bytes;
  bool is_m2m;
  GprId entry;   // the GPR RAM word at which the picture's addresses begin
  GprId output;  // the DDR address, which the code moves on
};

// With mean values, they must have passed CheckMeanSubtraction.
void GenPictureLoad(const PictureJob& job);

// Gives the register that holds the picture's number in the task. Where none does, it reads the
// number into `des`, through `index`.
GprId GenPictureNumber(OpBlockNode& node, GprId des, GprId index);

}  // namespace tarlen
