// The arithmetic of the convolution family, for one group of one image and without a bias.
#pragma once

#include "reference/math/elementwise.h"
#include "reference/math/im2col.h"

namespace tarlen {

// Adds the convolution of `image` to `output`. `weights` has one row of KernelDim() values for each
// output plane.
void AddConvolution(ConstValues image, ConstValues weights, const Im2colParam& param,
                    Values output);

// The adjoint of a convolution: `param` describes the sliding over `output`, and `weights` has one
// row of KernelDim() values for each plane of `image`.
void Deconvolve(ConstValues image, ConstValues weights, const Im2colParam& param, Values output);

// Convolves each plane with its own kernel_h x kernel_w weights.
void ConvolveDepthwise(ConstValues image, ConstValues weights, const Im2colParam& param,
                       Values output);

}  // namespace tarlen
