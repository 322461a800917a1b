// Turns the configured log level and module list into the process-wide switches.
#pragma once

#include <cstdint>
#include <string_view>

#include "global/status.h"

namespace tarlen {

inline constexpr uint32_t kMaxLogLevel = 3;
inline constexpr Status kBadLogLevel{0x10014};

// Level 1 switches trace records on, 2 also intermediate output, 3 also the large debug files.
// The module list is "all" or names separated by "."; it only ever sets flags, even when the level
// is refused, and unknown names are ignored.
Status ApplyLogLevel(uint32_t log_level, std::string_view module_list);

}  // namespace tarlen
