// Whether a program waits for its loads before it reads them, and for each store before the next,
// by the machine's wait discipline, followed by halves of the input buffer: the cheap check that
// every compiled program takes.
#pragma once

#include <string>

#include "support/program_walker.h"

namespace tarlen {

// The first step that breaks the discipline, as "what, at [position] instruction", or empty.
std::string FindUnawaitedRead(const Walk& walk);

}  // namespace tarlen
