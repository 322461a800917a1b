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

// Puts the highest level back when a test that chose others ends, also where a failed assertion
// ends it early, so that the tests after it run at the level they expect.
struct RestoresHighestCpuLevel {
  RestoresHighestCpuLevel() = default;
  RestoresHighestCpuLevel(const RestoresHighestCpuLevel&) = delete;
  RestoresHighestCpuLevel& operator=(const RestoresHighestCpuLevel&) = delete;
  ~RestoresHighestCpuLevel() { UseCpuLevel(HighestCpuLevel()); }
};

}  // namespace tarlen
