// Makes small networks and configurations from a seed, mostly valid ones: every layer type that
// the import takes, branches, layers in place, the name markers, odd shapes and sizes around the
// slicing limits, and networks of data movers (Split, Slice, Concat, Permute, Reshape, Flatten)
// over maps and vectors with several inputs and readers at several depths. The same seed gives the
// same network on every platform.
#pragma once

#include <cstdint>
#include <string>

#include "support/compile.h"

namespace tarlen {

struct GeneratedNetwork {
  std::string text;  // in the notation of tests/support/network_text.h
  CompileSettings settings;
  bool config_refused = false;  // the configuration holds a wrong line
  uint32_t steps = 0;           // the longest sequence of a recurrent network
};

GeneratedNetwork GenerateNetwork(uint32_t seed);

}  // namespace tarlen
