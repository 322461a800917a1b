// The output of the assembler: a packet head, the lookup tables, an empty parameter area and the
// instruction words. Unlike a model file it has no segments, table rows or CRC.
#pragma once

#include <cstdint>
#include <span>

#include "global/status.h"
#include "isa/instructions.h"

namespace tarlen {

// Writes "inst.zv" in the working directory. The head carries `offset`, rounded up to 256.
Status ConvertAsm2Table(std::span<InstructionBase* const> insts, uint32_t offset);

}  // namespace tarlen
