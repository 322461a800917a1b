// The measuring loops as they were before their running maxima went to registers: four vectors'
// lanes in an array, which the compiler kept in memory. Built at each level of the instruction
// set, so that the benchmark holds the loops of the library against them.
#pragma once

#include <cstddef>

#include "reference/math/hot/hot_kernels.h"

namespace tarlen {

struct MeasuringLoopsBefore {
  double (*abs_max)(size_t n, const double* x);
  double (*channel_steps)(size_t n, const ChannelSteps& steps, const double* x, double* y);
  // The channel's steps with the maxima in registers, as the library has them, but with every
  // operation done, as before it left out those that do nothing.
  double (*every_channel_step)(size_t n, const ChannelSteps& steps, const double* x, double* y);
  // The channel's steps as the library has them, but with the tail after the last four vectors
  // taken a value at a time and the four vectors of maxima folded lane by lane, as before they
  // were folded vector by vector.
  double (*channel_steps_folded_by_lanes)(size_t n, const ChannelSteps& steps, const double* x,
                                          double* y);
  // The residual sum and its rectifier with every operation done, as before the sum of the common
  // networks added once.
  double (*rectified_affine_axpy)(size_t n, const AffineAxpy& factors, double slope,
                                  const double* x, const double* z, double* y);
};

const MeasuringLoopsBefore& MeasuringLoopsBeforeFor(CpuLevel level);

}  // namespace tarlen
