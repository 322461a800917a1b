// The levels of the instruction set that the tests of the kernels run at on this processor.
#pragma once

#include <vector>

#include "reference/math/hot/hot_kernels.h"

namespace tarlen {

// The plain level and those above it that this processor runs.
inline std::vector<CpuLevel> LevelsOfThisProcessor() {
  std::vector<CpuLevel> levels;
  for (const CpuLevel level : {CpuLevel::kPlain, CpuLevel::kV3, CpuLevel::kV4})
    if (level <= HighestCpuLevel()) levels.push_back(level);
  return levels;
}

}  // namespace tarlen
