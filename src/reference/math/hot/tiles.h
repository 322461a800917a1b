// The transforms of the minimal filtering of 3 x 3 windows, for the instruction-set level being
// built.
#pragma once

#include "reference/math/hot/hot_kernels.h"

namespace tarlen::TARLEN_CPU_LEVEL {

void TransformTiles(const TileBand& band, const double* even, const double* odd, double* tiles);
void WriteTileOutputs(const TileBand& band, const TileOutput& output, const double* tiles,
                      double* plane, double* scratch);
void TransformLargeTiles(const TileBand& band, const double* phases, double* tiles);
void WriteLargeTileOutputs(const TileBand& band, const TileOutput& output, const double* tiles,
                           double* plane, double* scratch);

}  // namespace tarlen::TARLEN_CPU_LEVEL
