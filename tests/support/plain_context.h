// A calibration run that quantises nothing, for tests that call the double-precision forwards
// themselves.
#pragma once

#include <span>

#include "reference/forward.h"

namespace tarlen {

struct PlainContext : ForwardContext {
  Status UpdateIo(std::span<OpNode* const> /*nodes*/) override { return kOk; }
  Status WeightQuantization(OpNode& /*node*/) override { return kOk; }
  Status BiasQuantization(OpNode& /*node*/) override { return kOk; }
};

}  // namespace tarlen
