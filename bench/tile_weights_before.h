// The transform of the tiles' weights as it was before it took several kernels at a time: one
// kernel after the other; and as it was before those went through a chunk of a cache line of each
// matrix: two kernels at a time, straight into the matrices. The benchmark holds the library's
// transform against them.
#pragma once

#include "reference/math/convolve.h"

namespace tarlen {

WeightMatrices TransformTileWeightsOneByOne(ConstValues weights, ptrdiff_t planes,
                                            ptrdiff_t channels, TileForm form);

WeightMatrices TransformTileWeightsPairByPair(ConstValues weights, ptrdiff_t planes,
                                              ptrdiff_t channels, TileForm form);

}  // namespace tarlen
