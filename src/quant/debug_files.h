// Text files of the values that calibration computed, one value a line, to compare with what the
// accelerator or a simulator gives. The thread pool writes them into the folder "tarlen_quant".
#pragma once

#include <cstdint>
#include <string>

#include "global/status.h"
#include "reference/math/elementwise.h"

namespace tarlen {

class OpNode;

enum class DebugOutputMode : uint32_t {
  kFloat = 0,
  kHex = 1,           // the integer part
  kLinear = 2,        // the fixed-point word
  kLinearHex = 3,     // likewise
  kNonlinear = 4,     // the low 16 bits of the integer part
  kNonlinearHex = 5,  // likewise
};

// Queues a copy of `values` for the file "<layer name>_<prefix>.<mode>".
Status WriteDebugFile(ConstValues values, const std::string& prefix, const std::string& layer_name,
                      DebugOutputMode mode);

// One file for each output of the node.
Status WriteLayerOutputDebugFile(const OpNode& node, DebugOutputMode mode);

}  // namespace tarlen
