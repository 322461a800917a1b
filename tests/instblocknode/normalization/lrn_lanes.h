// Runs the vector program of an LRN block on symbolic lanes: each lane holds what it stands for
// (a channel of x, a sum of scaled squares and k, or their non-linear forms), and each store to
// DDR is checked to be x_c over the power of exactly the clipped window of channel c.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include "support/compile.h"

namespace tarlen {

struct LrnStores {
  std::string fault;  // the first thing that was not as it should be
  // Stores per output channel and offset of the slice in its plane.
  std::map<std::pair<uint32_t, uint32_t>, int> count;
};

LrnStores RunLrnLanes(const CompiledNetwork& net, std::string_view name);

}  // namespace tarlen
