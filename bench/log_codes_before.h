// The lookup of the 8-bit codes as it was before the count of borders came from a power of the
// mantissa, as it was with the power before its vectors went several at once, and as it was four
// vectors at a time before runs of zero took a road of their own, built at each level of the
// instruction set beside the benchmark.
#pragma once

#include <cstddef>
#include <cstdint>

#include "reference/math/hot/hot_kernels.h"
#include "reference/math/log_quantizer.h"

namespace tarlen {

LookUpLogCodes LookUpLogCodesBeforeFor(CpuLevel level);
LookUpLogCodes LookUpLogCodesByPowerBeforeFor(CpuLevel level);
LookUpLogCodes LookUpLogCodesByFourBeforeFor(CpuLevel level);

}  // namespace tarlen
