// The stacked tiles of a 5 x 5 window as they went before they sampled the input planes straight:
// the stacked planes copied into a scratch array first, and the 3 x 3 tiles run over the copy.
#pragma once

#include "reference/math/convolve.h"

namespace tarlen {

// ConvolveByStackedTiles, through a stacked copy of the planes in slot 3 of `scratch`.
void ConvolveByStackedCopyBefore(ConstValues image, ConstValues tile_weights,
                                 const Im2colParam& param, Values output, ScratchArrays& scratch,
                                 TileForm form);

}  // namespace tarlen
