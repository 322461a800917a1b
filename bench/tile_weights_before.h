// The transform of the tiles' weights as it was before it took several kernels at a time: one
// kernel after the other. The benchmark holds the library's transform against it.
#pragma once

#include "reference/math/convolve.h"

namespace tarlen {

ForOverwriteVector<double> TransformTileWeightsOneByOne(ConstValues weights, ptrdiff_t planes,
                                                        ptrdiff_t channels, TileForm form);

}  // namespace tarlen
