// The arithmetic of the convolution family, for one group of one image and without a bias.
#pragma once

#include <span>

#include "global/public_functions/for_overwrite_vector.h"
#include "reference/math/elementwise.h"
#include "reference/math/im2col.h"
#include "reference/math/scratch.h"

namespace tarlen {

// What follows the products on each output plane: the steps of plane o are steps[o]. The roads of
// bands take them on each band's part of the output just after its products, while that part is
// still in the cache, where a pass over the whole output afterwards found it gone back to memory.
// Each value goes through the same operations in the same order either way, and the largest
// magnitude does not depend on the order in which it is taken, so the bits are the same.
struct ChannelSteps;

struct PlaneSteps {
  std::span<const ChannelSteps> steps;
  double magnitude = 0;  // the largest that the steps wrote, and not NaN

  void ApplyTo(size_t plane, Values part);
};

// Matrices of weights laid out once for the products of every pass (`HotKernels::pack_weights`),
// so that no product lays them out again, back to back as the plain ones lie, in blocks of
// `depth_block` of their depth. Where a matrix holds a number of values that would put the next one
// off the boundary of 64 bytes that a packed matrix begins on, they stay plain, with a
// `depth_block` of 0.
using WeightMatrices = AlignedForOverwriteVector<double, 64>;

struct PackedWeights {
  WeightMatrices values;
  ptrdiff_t depth_block = 0;
};

// Whether matrices of rows x depth are packed (PackedWeights).
bool PacksWeightMatrices(ptrdiff_t rows, ptrdiff_t depth);

// `weights` as matrices of rows x depth, into an array of their own, or in place.
PackedWeights PackWeightMatrices(ConstValues weights, ptrdiff_t rows, ptrdiff_t depth);
PackedWeights PackWeightMatrices(WeightMatrices weights, ptrdiff_t rows, ptrdiff_t depth);

// Writes the convolution of `image` to `output`. `weights` has one row of KernelDim() values for
// each output plane, packed where `depth_block` is not 0 (PackedWeights). The column matrix is
// made in `scratch`, a band of columns at a time. The products add to what they are given, so the
// part of the output that a band covers is cleared just before them: they then find it in the
// cache, where an output cleared whole beforehand has gone back to memory once it is larger than
// the cache. `steps`, unless null, follow each band.
void ConvolveByColumns(ConstValues image, ConstValues weights, const Im2colParam& param,
                       Values output, ScratchArrays& scratch, PlaneSteps* steps = nullptr,
                       ptrdiff_t depth_block = 0);

// Writes the same convolution as ConvolveByColumns, in one product by the whole column matrix.
// Its sums may round otherwise than those of the bands in the last bits.
void ConvolveInOneProduct(ConstValues image, ConstValues weights, const Im2colParam& param,
                          Values output, ScratchArrays& scratch);

// Minimal filtering, F(2x2, 3x3), for 3 x 3 windows of stride and dilation 1 (TilesApply): the
// convolution of a 4 x 4 tile d of the input by a kernel g gives 2 x 2 outputs, A^T [(G g G^T) .
// (B^T d B)] A with the element-wise product ".", and so takes 16 multiplications where the column
// matrix takes 36. Summed over the input planes, the 16 products of a tile are 16 matrix products
// of the transformed weights by the transformed tiles. G only halves, and B and A only add, so that
// dyadic values stay exact and other values round about as much as in the direct sum.
//
// The large tiles, F(4x4, 3x3), give 4 x 4 outputs of a 6 x 6 tile in 36 multiplications where the
// small ones take 64. B and A multiply by powers of two up to 8, and G divides by 4, 6, 12 and 24,
// so that their sums round otherwise, and more, than those of the small tiles.
bool TilesApply(const Im2colParam& param);

// Whether the tiles are faster than the column matrix for the window.
bool TilesPay(const Im2colParam& param);

// The outputs of a tile along each side: the small tiles or the large ones.
struct TileForm {
  ptrdiff_t outputs;

  constexpr ptrdiff_t Points() const { return outputs + 2; }  // of a tile's input along each side
  constexpr ptrdiff_t Values() const { return Points() * Points(); }
};
inline constexpr TileForm kSmallTiles{2};
inline constexpr TileForm kLargeTiles{4};

// The form that is faster for a window where the tiles pay.
TileForm TileFormFor(const Im2colParam& param);

// The weights of ConvolveByTiles: for each group of `planes` rows of `channels` 3 x 3 kernels,
// form.Values() matrices of planes x channels.
WeightMatrices TransformTileWeights(ConstValues weights, ptrdiff_t planes, ptrdiff_t channels,
                                    TileForm form = kSmallTiles);

// How many values TransformTileWeights makes of `weights` values.
size_t TileWeightCount(size_t weights, TileForm form = kSmallTiles);

// Writes the convolution of `image` into `output`, as ConvolveByColumns does, with one group's
// weights from TransformTileWeights of the same form, whose matrices are packed where
// `depth_block` is not 0. The tiles and their products are made in `scratch`. `steps`, unless
// null, follow each band's outputs of each plane as they are written.
void ConvolveByTiles(ConstValues image, ConstValues tile_weights, const Im2colParam& param,
                     Values output, ScratchArrays& scratch, TileForm form = kSmallTiles,
                     PlaneSteps* steps = nullptr, ptrdiff_t depth_block = 0);

// A 5 x 5 window of stride and dilation 1 is four 3 x 3 windows. With the kernel padded to 6 x 6
// by zeros, quadrant (a, b) of {0, 1}^2 covers its rows 3a to 3a + 2 and columns 3b to 3b + 2, and
// with the pads p and q
//   out(y, x) = sum over a, b, i, j of w(3a + i, 3b + j) in(y + 3a + i - p, x + 3b + j - q),
// a 3 x 3 convolution without padding over 4 C stacked planes of OutputH() + 2 rows and OutputW() +
// 2 columns, plane (a, b, c) holding in(u + 3a - p, v + 3b - q) and zero outside the input.
// The tiles of that convolution take 144 products for 16 outputs where the column matrix takes
// 400. Their sums round otherwise than the column matrix's.
bool StackedTilesApply(const Im2colParam& param);

// The quadrants of a 5 x 5 kernel: the stacked planes hold each input plane once for each.
inline constexpr ptrdiff_t kQuadrants = 4;

// The 3 x 3 window over the stacked planes of a window where StackedTilesApply.
Im2colParam StackedWindow(const Im2colParam& param);

// Whether the stacked tiles are faster than the column matrix for the window.
bool StackedTilesPay(const Im2colParam& param);

// The 3 x 3 kernels of the stacked planes: each row of `channels` 5 x 5 kernels becomes one of 4
// `channels` 3 x 3 ones, quadrant by quadrant, which TransformTileWeights then takes.
ForOverwriteVector<double> StackWeights(ConstValues weights, ptrdiff_t channels);

// How many values StackWeights makes of `weights` values.
size_t StackedWeightCount(size_t weights);

// Writes the convolution of `image` into `output`, as ConvolveByColumns does, with one group's
// weights from TransformTileWeights of StackWeights, in the tiles of the stacked planes, which
// they sample from `image` as they go: the planes are never stacked in memory.
void ConvolveByStackedTiles(ConstValues image, ConstValues tile_weights, const Im2colParam& param,
                            Values output, ScratchArrays& scratch, TileForm form = kSmallTiles,
                            PlaneSteps* steps = nullptr, ptrdiff_t depth_block = 0);

// The adjoint of a convolution: `param` describes the sliding over `output`, and `weights` has one
// row of KernelDim() values for each plane of `image`.
void Deconvolve(ConstValues image, ConstValues weights, const Im2colParam& param, Values output);

// Convolves each plane with its own kernel_h x kernel_w weights.
void ConvolveDepthwise(ConstValues image, ConstValues weights, const Im2colParam& param,
                       Values output);

// The same as ConvolveDepthwise, by a product of each plane's column matrix with its weights.
void ConvolveDepthwiseByColumns(ConstValues image, ConstValues weights, const Im2colParam& param,
                                Values output);

}  // namespace tarlen
