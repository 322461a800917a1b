// Decides from the graph alone in which width each node computes (its calculation type) and reads
// its input (its data bit mode). An output is stored once, so all its readers get the widest mode
// that one of them needs. The aligned input and output sizes follow from the modes.
#pragma once

#include <cstdint>
#include <span>

#include "global/status.h"

namespace tarlen {

class OpNode;

// `nodes` holds the input nodes and then the layers, in execution order.
Status SetBitModesAndSizes(std::span<OpNode* const> nodes, uint32_t internal_stride);

}  // namespace tarlen
