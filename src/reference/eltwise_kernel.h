// The arithmetic of the Eltwise layer.
#pragma once

#include <span>

#include "global/status.h"
#include "opgraph/layer_params.h"
#include "reference/math/elementwise.h"

namespace tarlen {

inline constexpr Status kEltwiseError{0x8000C};

namespace kernel {

// Combines one or more inputs. A sum has no coefficients, or one for each input.
Status Eltwise(const EltwiseParams& params, std::span<const ConstValues> inputs, Values output);

// The sum of two inputs, with their coefficients if there are any, and then a leaky ReLU, in one
// pass with the bits of the two. Returns the largest magnitude of the output.
double RectifiedSum(ConstValues coeffs, ConstValues a, ConstValues b, double slope, Values output);

}  // namespace kernel
}  // namespace tarlen
