// The copies behind the layers that only move data.
#pragma once

#include <cstdint>
#include <span>

#include "global/status.h"
#include "reference/math/elementwise.h"

namespace tarlen::kernel {

// `outer` is the product of the dimensions before the axis. Every array is cut into that many rows,
// and the rows of the parts lie side by side in those of the whole, which must have room for them.
void Concat(size_t outer, std::span<const ConstValues> parts, Values whole);
void Slice(size_t outer, ConstValues whole, std::span<const Values> parts);

// Axis k of the output is axis order[k] of the input, which has the dimensions `shape`.
void Permute(std::span<const int32_t> shape, std::span<const int32_t> order, ConstValues input,
             Values output);

// Copies the whole destination's worth of values; no layer of calibration needs it.
Status CopyToHost(ConstValues source, Values destination);

}  // namespace tarlen::kernel
