// The stacked planes of a 5 x 5 window copied out before the 3 x 3 tiles run over them, as the
// convolution took them before.
#include "stacked_planes_before.h"

#include <algorithm>

namespace tarlen {
namespace {

constexpr ptrdiff_t kQuadrantSize = 3;
// A slot of the scratch arrays that the tiles leave alone.
constexpr size_t kStackedPlanesSlot = 3;

}  // namespace

void ConvolveByStackedCopyBefore(ConstValues image, ConstValues tile_weights,
                                 const Im2colParam& param, Values output, ScratchArrays& scratch,
                                 TileForm form) {
  const Im2colParam stacked = StackedWindow(param);
  const ptrdiff_t plane = stacked.PlaneSize();
  const Values planes = scratch.Get(kStackedPlanesSlot, stacked.channels * plane);
  for (ptrdiff_t q = 0; q < kQuadrants; ++q) {
    const ptrdiff_t top = kQuadrantSize * (q / 2) - param.pad_h;
    const ptrdiff_t left = kQuadrantSize * (q % 2) - param.pad_w;
    // The columns v of a stacked row that read the input: 0 <= v + left < width.
    const ptrdiff_t first = std::clamp<ptrdiff_t>(-left, 0, stacked.width);
    const ptrdiff_t last = std::clamp<ptrdiff_t>(param.width - left, first, stacked.width);
    for (ptrdiff_t c = 0; c < param.channels; ++c) {
      const ConstValues from = Row(image, c, param.PlaneSize());
      const Values to = Row(planes, q * param.channels + c, plane);
      for (ptrdiff_t u = 0; u < stacked.height; ++u) {
        double* row = &to[u * stacked.width];
        const ptrdiff_t y = u + top;
        if (y < 0 || y >= param.height) {
          std::fill_n(row, stacked.width, 0.0);
          continue;
        }
        std::fill_n(row, first, 0.0);
        if (last > first)
          std::copy_n(&from[y * param.width + first + left], last - first, row + first);
        std::fill(row + last, row + stacked.width, 0.0);
      }
    }
  }
  ConvolveByTiles(planes, tile_weights, stacked, output, scratch, form);
}

}  // namespace tarlen
