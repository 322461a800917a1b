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

uint32_t PoolMask(const PermutePlan& plan) {
  constexpr uint32_t kElementBytes16 = 2;
  return plan.calc_mode == 0 ? kPermuteAllEngines : kElementBytes16;
}

uint32_t LaneStep(const PermutePlan& plan) { return PoolMask(plan); }

std::vector<uint32_t> SweepLanes(const PermutePlan& plan, uint32_t columns) {
  const uint32_t lanes = std::min(columns * plan.work_elem_bytes, kLineBytes);
  std::vector<uint32_t> sweep;
  for (uint32_t lane = 0; lane < lanes; lane += LaneStep(plan)) sweep.push_back(lane);
  return sweep;
}

ColumnStorePlan PlanColumnStore(const PermutePlan& plan, uint32_t columns, uint32_t lane,
                                bool slice) {
  ColumnStorePlan store;
  const uint32_t mask = PoolMask(plan);
  store.element = lane / plan.work_elem_bytes;
  if (store.element >= columns) return store;
  store.passes = CeilDiv(columns - store.element, plan.lanes_per_line);
  store.last_channels =
      std::min(mask, columns - store.element - plan.lanes_per_line * (store.passes - 1));
  store.engines = std::min(kPermuteAllEngines, plan.matrix_engines);
  // The passes before the last have every engine on. The last pass of a slice sets its engines;
  // that of a window only where fewer than four channels are left in 8 bits.
  if (slice)
    store.last_switch = store.last_channels == mask ? kPermuteAllEngines : store.last_channels;
  else if (plan.calc_mode == 0 && store.last_channels < kPermuteAllEngines)
    store.last_switch = store.last_channels;
  store.last_engines =
      std::min(store.last_switch.value_or(kPermuteAllEngines), plan.matrix_engines);
  return store;
}

bool ColumnStoresStayInside(const PermutePlan& plan) {
  const auto stays_inside = [&](uint32_t columns, bool slice) {
    for (const uint32_t lane : SweepLanes(plan, columns)) {
      const ColumnStorePlan store = PlanColumnStore(plan, columns, lane, slice);
      if (store.passes == 0) return false;
      const uint64_t last = store.element + uint64_t{plan.lanes_per_line} * (store.passes - 1);
      if (last + store.last_engines > columns) return false;
      if (store.passes > 1 && last - plan.lanes_per_line + store.engines > columns) return false;
    }
    return true;
  };
  if (plan.whole_map) return stays_inside(plan.out.channel, false);
  return stays_inside(plan.slice_size, true) && stays_inside(plan.last_slice_size, true);
}

}  // namespace tarlen
