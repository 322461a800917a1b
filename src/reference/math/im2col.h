// The column matrix that turns a convolution into a matrix product. Row
// (c * kernel_h + r) * kernel_w + s holds, for each output position in raster order, the value that
// tap (r, s) of channel c sees there.
#pragma once

#include <cstddef>

#include "reference/math/elementwise.h"

namespace tarlen {

// A kernel sliding over `channels` planes. The strides are at least 1, and the output not empty.
struct Im2colParam {
  ptrdiff_t channels;
  ptrdiff_t height;
  ptrdiff_t width;
  ptrdiff_t kernel_h;
  ptrdiff_t kernel_w;
  ptrdiff_t pad_h = 0;  // on each side
  ptrdiff_t pad_w = 0;
  ptrdiff_t stride_h = 1;
  ptrdiff_t stride_w = 1;
  ptrdiff_t dilation_h = 1;
  ptrdiff_t dilation_w = 1;

  ptrdiff_t DilatedKernelH() const { return (kernel_h - 1) * dilation_h + 1; }
  ptrdiff_t DilatedKernelW() const { return (kernel_w - 1) * dilation_w + 1; }
  ptrdiff_t OutputH() const { return (height + 2 * pad_h - DilatedKernelH()) / stride_h + 1; }
  ptrdiff_t OutputW() const { return (width + 2 * pad_w - DilatedKernelW()) / stride_w + 1; }
  ptrdiff_t PlaneSize() const { return height * width; }
  ptrdiff_t OutputSpatial() const { return OutputH() * OutputW(); }
  ptrdiff_t KernelDim() const { return channels * kernel_h * kernel_w; }
};

// Points of the padded plane, one stride apart; (0, 0) is the corner of the padding.
struct SampleGrid {
  ptrdiff_t top;
  ptrdiff_t left;
  ptrdiff_t rows;
  ptrdiff_t columns;
};

// Copies the grid's points of one plane in raster order; points outside the plane give zeros.
void SamplePlane(ConstValues plane, const Im2colParam& param, const SampleGrid& grid,
                 Values samples);

// SamplePlane of the grids that start in the columns grid.left + p for each phase p below
// param.stride_w, phase p into samples[p * phase_stride] on, reading each row of the plane once.
void SamplePhases(ConstValues plane, const Im2colParam& param, const SampleGrid& grid,
                  ptrdiff_t phase_stride, Values samples);
// The same of the corner of param.height x param.width of a plane whose rows lie `pitch` apart:
// its points beyond the corner give zeros too.
void SamplePhases(ConstValues plane, const Im2colParam& param, const SampleGrid& grid,
                  ptrdiff_t phase_stride, Values samples, ptrdiff_t pitch);

// Writes the columns of the output rows from `first_row` on, as many as `columns` holds.
void Im2col(ConstValues image, Values columns, const Im2colParam& param, ptrdiff_t first_row = 0);

// The adjoint of Im2col: clears the image and adds each entry to the pixel that it stands for.
void Col2im(ConstValues columns, Values image, const Im2colParam& param);

}  // namespace tarlen
