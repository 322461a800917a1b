// The Vopa parameter file records the input deltas that a calibration found, and lets a later
// compilation impose them. A delta is stored with the fraction bits of its layer's codes.
#pragma once

#include <cstdint>
#include <string>

#include "global/status.h"
#include "opgraph/op_node.h"
#include "reference/forward.h"

namespace tarlen {

// The delta amid its three check words, in 32 hexadecimal digits.
std::string DeltaToBuf(int32_t delta);

// Before calibration, gives the layers that the file names its deltas. They are then not measured.
Status UpdateVopaParamByLayer(const ForwardContext& context, const NodeList& nodes,
                              const std::string& path);

// After calibration, writes "vopa_param.txt" in the working directory.
Status CreateVopaParam(const NodeList& nodes);

}  // namespace tarlen
