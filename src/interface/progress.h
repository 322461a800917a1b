// The lines on standard output that tell how far a compilation has come, whatever the log level.
#pragma once

#include <cstdio>
#include <string>

namespace tarlen {

inline void PrintProgress(const std::string& line) {
  std::puts(line.c_str());
  std::fflush(stdout);
}

}  // namespace tarlen
