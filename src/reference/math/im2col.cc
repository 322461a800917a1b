#include "reference/math/im2col.h"

#include <algorithm>

#include "reference/math/hot/hot_kernels.h"

namespace tarlen {
namespace {

struct IndexRange {
  ptrdiff_t begin;
  ptrdiff_t end;
};

// The indices i below `count` for which start + i * stride lies in [0, size).
IndexRange InsideRange(ptrdiff_t start, ptrdiff_t stride, ptrdiff_t count, ptrdiff_t size) {
  const auto first_reaching = [&](ptrdiff_t position) {
    const ptrdiff_t distance = std::max<ptrdiff_t>(position - start, 0);
    return std::min(stride == 1 ? distance : (distance + stride - 1) / stride, count);
  };
  return {first_reaching(0), first_reaching(size)};
}

// The grid's points that lie inside the plane: a rectangle of rows and columns of the grid.
struct InsidePoints {
  IndexRange rows;
  IndexRange columns;
  ptrdiff_t first_pixel;  // of the first row's first point
  ptrdiff_t row_pitch;    // of the pixels of those rows

  bool empty() const { return rows.begin == rows.end || columns.begin == columns.end; }
  ptrdiff_t Count() const { return columns.end - columns.begin; }
};

InsidePoints InsideOf(const Im2colParam& p, const SampleGrid& grid) {
  const ptrdiff_t top = grid.top - p.pad_h;
  const ptrdiff_t left = grid.left - p.pad_w;
  const IndexRange rows = InsideRange(top, p.stride_h, grid.rows, p.height);
  const IndexRange columns = InsideRange(left, p.stride_w, grid.columns, p.width);
  return {rows, columns,
          (top + rows.begin * p.stride_h) * p.width + left + columns.begin * p.stride_w,
          p.stride_h * p.width};
}

// Calls visit(first pixel, first sample, count) for each row's run of points inside the plane.
template <typename Visit>
void ForEachInsideRun(const Im2colParam& p, const SampleGrid& grid, Visit visit) {
  const InsidePoints inside = InsideOf(p, grid);
  if (inside.empty()) return;
  for (ptrdiff_t row = inside.rows.begin; row < inside.rows.end; ++row) {
    visit(inside.first_pixel + (row - inside.rows.begin) * inside.row_pitch,
          row * grid.columns + inside.columns.begin, inside.Count());
  }
}

// Calls visit(channel, grid, matrix row) for each tap, in the order of the column matrix.
template <typename Visit>
void ForEachTap(const Im2colParam& p, ptrdiff_t first_row, ptrdiff_t rows, Visit visit) {
  const ptrdiff_t columns = p.OutputW();
  ptrdiff_t matrix_row = 0;
  for (ptrdiff_t channel = 0; channel < p.channels; ++channel) {
    for (ptrdiff_t r = 0; r < p.kernel_h; ++r) {
      const ptrdiff_t top = first_row * p.stride_h + r * p.dilation_h;
      for (ptrdiff_t s = 0; s < p.kernel_w; ++s)
        visit(channel, SampleGrid{top, s * p.dilation_w, rows, columns}, matrix_row++);
    }
  }
}

}  // namespace

// Only the points outside the plane are cleared, so that each sample is written once. The points
// inside are taken in one call for all rows, as a plane's rows are often shorter than a vector.
void SamplePlane(ConstValues plane, const Im2colParam& param, const SampleGrid& grid,
                 Values samples) {
  const InsidePoints inside = InsideOf(param, grid);
  if (inside.empty()) {
    CnnSet(0, samples);
    return;
  }
  const ptrdiff_t first = inside.rows.begin * grid.columns + inside.columns.begin;
  const ptrdiff_t last = (inside.rows.end - 1) * grid.columns + inside.columns.end;
  const ptrdiff_t margin = grid.columns - inside.Count();
  CnnSet(0, samples.first(first));
  for (ptrdiff_t row = inside.rows.begin; margin > 0 && row + 1 < inside.rows.end; ++row) {
    double* gap = &samples[row * grid.columns + inside.columns.end];
    // The padding of a window of 3 or 5 leaves gaps of a value or two, for which a call of memset,
    // into which the compiler would turn a loop, costs many times the stores.
    if (margin <= 2) {
      gap[0] = 0;
      gap[margin - 1] = 0;
      continue;
    }
    CnnSet(0, Values(gap, margin));
  }
  CnnSet(0, samples.subspan(last));
  Hot().take_every({.rows = size_t(inside.rows.end - inside.rows.begin),
                    .n = size_t(inside.Count()),
                    .stride = size_t(param.stride_w),
                    .x_pitch = size_t(inside.row_pitch),
                    .y_pitch = size_t(grid.columns)},
                   &plane[inside.first_pixel], &samples[first]);
}

void SamplePhases(ConstValues plane, const Im2colParam& param, const SampleGrid& grid,
                  ptrdiff_t phase_stride, Values samples) {
  SamplePhases(plane, param, grid, phase_stride, samples, param.width);
}

void SamplePhases(ConstValues plane, const Im2colParam& param, const SampleGrid& grid,
                  ptrdiff_t phase_stride, Values samples, ptrdiff_t pitch) {
  const ptrdiff_t phases = param.stride_w;
  const ptrdiff_t points = grid.rows * grid.columns;
  const IndexRange rows =
      InsideRange(grid.top - param.pad_h, param.stride_h, grid.rows, param.height);
  for (ptrdiff_t p = 0; p < phases; ++p) {
    const Values phase = samples.subspan(p * phase_stride, points);
    CnnSet(0, phase.first(rows.begin * grid.columns));
    CnnSet(0, phase.subspan(rows.end * grid.columns));
  }
  if (rows.begin == rows.end) return;
  // Where the grid starts right of the padding, its rows start inside the plane.
  const ptrdiff_t left = grid.left - param.pad_w;
  const ptrdiff_t skipped = std::clamp<ptrdiff_t>(left, 0, param.width);
  const ptrdiff_t first_row = grid.top - param.pad_h + rows.begin * param.stride_h;
  Hot().deal_phases({.rows = size_t(rows.end - rows.begin),
                     .phases = size_t(phases),
                     .columns = size_t(grid.columns),
                     .lead = size_t(std::max<ptrdiff_t>(-left, 0)),
                     .width = size_t(param.width - skipped),
                     .x_pitch = size_t(param.stride_h * pitch),
                     .y_pitch = size_t(grid.columns),
                     .phase_stride = size_t(phase_stride)},
                    plane.data() + first_row * pitch + skipped,
                    &samples[rows.begin * grid.columns]);
}

void Im2col(ConstValues image, Values columns, const Im2colParam& param, ptrdiff_t first_row) {
  const ptrdiff_t length = std::ssize(columns) / param.KernelDim();
  ForEachTap(param, first_row, length / param.OutputW(),
             [&](ptrdiff_t channel, const SampleGrid& grid, ptrdiff_t matrix_row) {
               SamplePlane(Row(image, channel, param.PlaneSize()), param, grid,
                           Row(columns, matrix_row, length));
             });
}

void Col2im(ConstValues columns, Values image, const Im2colParam& param) {
  CnnSet(0, image);
  const ptrdiff_t length = param.OutputSpatial();
  const auto scatter = [&](ptrdiff_t channel, const SampleGrid& grid, ptrdiff_t matrix_row) {
    const Values plane = Row(image, channel, param.PlaneSize());
    const ConstValues samples = Row(columns, matrix_row, length);
    ForEachInsideRun(param, grid, [&](ptrdiff_t pixel, ptrdiff_t sample, ptrdiff_t count) {
      for (ptrdiff_t i = 0; i < count; ++i)
        plane[pixel + i * param.stride_w] += samples[sample + i];
    });
  };
  ForEachTap(param, 0, param.OutputH(), scatter);
}

}  // namespace tarlen
