// The generated program as text, for people to read. No road of the compiler asks for it.
#pragma once

#include "instblocknode/driver/inst_generator.h"

namespace tarlen {

inline constexpr Status kDumpNotWritten{0xB000D};

// Writes "instruction.txt", "ibd_para.txt" and "dout_mivo_para.txt" into the working directory.
// GotoOpt must have run for every segment.
Status InstToStr(const InstGenerator& generator);

}  // namespace tarlen
