// Whether a program waits for its loads before it reads them: what a load brings into the input
// buffer is there to read once a wait has seen the flag of a reported load issued after it.
#pragma once

#include <string>

#include "support/program_walker.h"

namespace tarlen {

// The first read of a half of the input buffer that some load into it may still be filling, as
// "[position] instruction", or empty.
std::string FindUnawaitedRead(const Walk& walk);

}  // namespace tarlen
