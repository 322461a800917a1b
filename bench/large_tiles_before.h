// The large tiles' transform and output writes as they were before the outputs went straight into
// the plane and the last packet of a row came to overlap the one before. Built at each level of
// the instruction set, so that the benchmark holds the library's kernels against them.
#pragma once

#include "reference/math/hot/hot_kernels.h"

namespace tarlen {

struct LargeTilesBefore {
  void (*transform_large_tiles)(const TileBand& band, const double* phases, double* tiles);
  void (*write_large_tile_outputs)(const TileBand& band, const TileOutput& output,
                                   const double* tiles, double* plane, double* scratch);
};

const LargeTilesBefore& LargeTilesBeforeFor(CpuLevel level);

}  // namespace tarlen
