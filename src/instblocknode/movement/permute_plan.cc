#include "instblocknode/movement/permute_plan.h"

#include <algorithm>

#include "global/public_functions/ceil.h"
#include "isa/memory_units.h"

namespace tarlen {
namespace {

void PlanStrides(PermutePlan& plan) {
  plan.in_row_bytes = plan.in.width * plan.in_elem_bytes;
  plan.in_row_stride = CeilAlign(plan.in_row_bytes, plan.in_align);
  plan.in_plane_stride = plan.in.height * plan.in_row_stride;
  plan.out_row_bytes = plan.out.width * plan.out_elem_bytes;
  plan.out_row_stride = CeilAlign(plan.out_row_bytes, plan.out_align);
  plan.out_plane_stride = plan.out.height * plan.out_row_stride;
  plan.lanes_per_line = kLineBytes / plan.work_elem_bytes;
}

}  // namespace

uint32_t PermutePlan::OutRestUnits() const {
  return out_align / kLineBytes * CeilDiv(out_row_bytes, out_align) -
         CeilDiv(out_row_bytes, kLineBytes);
}

PermutePlan Plan0231(PermutePlan plan) {
  const PermuteShape& in = plan.in;
  plan.out = {in.height, in.width, in.channel};
  PlanStrides(plan);
  const uint32_t groups_per_row = CeilDiv(in.width, kPermuteRams);
  plan.lines_per_position = CeilDiv(in.channel * plan.work_elem_bytes, kLineBytes);
  plan.lines_per_row = groups_per_row * plan.lines_per_position;
  plan.load_lanes = std::min(plan.lanes_per_line, plan.work_elem_bytes * in.channel);
  plan.slice_size = kPermuteHalfLines / groups_per_row * plan.lanes_per_line;
  plan.window_rows = std::max(kPermuteHalfLines / plan.lines_per_row, 1u);
  // A window of the whole height may fill both halves.
  if (plan.window_rows > in.height / 2) plan.window_rows *= 2;
  return plan;
}

Status Plan0312(PermutePlan& plan) {
  PlanStrides(plan);
  plan.matrix_engines = plan.calc_mode == 1 ? 1 : 4;
  plan.in_total_bytes = plan.in_plane_stride * plan.in.channel;
  plan.out_total_bytes = plan.out_plane_stride * plan.out.channel;
  const uint32_t groups_per_row = CeilDiv(plan.out.width, kPermuteRams);
  plan.lines_per_position = CeilDiv(plan.in.width * plan.work_elem_bytes, kLineBytes);
  plan.lines_per_row = plan.lines_per_position * groups_per_row;
  plan.load_lanes = std::min(plan.lanes_per_line, plan.out.channel);

  plan.whole_map = plan.lines_per_row <= kPermuteHalfLines;
  if (plan.whole_map) {
    plan.window_rows = std::min(kPermuteHalfLines / plan.lines_per_row, plan.out.height);
    return kOk;
  }
  plan.slice_size = kPermuteHalfLines / groups_per_row * plan.load_lanes;
  if (plan.slice_size == 0) return kFailure;
  plan.full_slices = plan.out.channel / plan.slice_size;
  plan.last_slice_size = plan.out.channel % plan.slice_size;
  if (plan.last_slice_size == 0) {
    plan.last_slice_size = plan.slice_size;
    --plan.full_slices;
  }
  return kOk;
}

}  // namespace tarlen
