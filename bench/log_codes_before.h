// The lookup of the 8-bit codes as it was before the count of borders came from a power of the
// mantissa, and as it was with the power before its vectors went several at once, built at each
// level of the instruction set beside the benchmark.
#pragma once

#include <cstddef>
#include <cstdint>

#include "reference/math/hot/hot_kernels.h"
#include "reference/math/log_quantizer.h"

namespace tarlen {

LookUpLogCodes LookUpLogCodesBeforeFor(CpuLevel level);
LookUpLogCodes LookUpLogCodesByPowerBeforeFor(CpuLevel level);

}  // namespace tarlen
