/*
 * Turns a graph node into the numbers that the instruction generator works from. PlanMvn copies
 * the shape, derives element sizes and row strides, and checks them along the way; it cuts the
 * group into slices last, once the width is known to fit. A failure returns at once and leaves the
 * plan partly filled, so its contents count only after kOk.
 */
#include "instblocknode/normalization/mvn_plan.h"

#include <cmath>

#include "global/log.h"
#include "global/public_functions/ceil.h"
#include "instblocknode/framework/input_buffer.h"

namespace tarlen {
namespace {

// 0 for a bit mode that the layer cannot read or write.
uint32_t ElementBytes(DataBitMode mode) {
  // Relies on the enum's order: a mode above k32Bit gives 0, which PlanMvn reports as a bad bit
  // mode.
  return mode > DataBitMode::k32Bit ? 0 : static_cast<uint32_t>(BytesPerElement(mode));
}

}  // namespace

MvnSlices SliceMvn(uint32_t group_size, uint32_t width) {
  MvnSlices slices;
  // The width must be from 1 to kMvnSlicePoints, or a division by zero follows. A width of 100
  // gives 163 rows, or 16300 elements.
  slices.slice_size = width * (kMvnSlicePoints / width);
  // For 65536 the roots are 256, 16 and 4.
  slices.root8 = std::sqrt(std::sqrt(std::sqrt(static_cast<float>(group_size))));
  // A group of 40000 elements in slices of 16300 has 2 full slices, 3 loads and a remainder of
  // 7400, which is 74 rows.
  slices.full = group_size / slices.slice_size;
  slices.no_remainder = group_size % slices.slice_size == 0;
  slices.loads = slices.full + (slices.no_remainder ? 0 : 1);
  slices.remainder = group_size - slices.full * slices.slice_size;
  return slices;
}

uint32_t MvnPlan::OutputRestBytes() const {
  // The product is taken before the modulus: 100 one-byte elements leave a tail of 4, and 96 leave
  // 0, which needs no rest byte.
  const uint32_t tail = output_width * output_bytes % 32;
  return align != kUnitBytes && tail >= 1 && tail <= kUnitBytes ? 1 : 0;
}

Status PlanMvn(const OpNode& node, MvnPlan& plan) {
  plan.width = static_cast<uint32_t>(node.m_input_width);
  plan.height = static_cast<uint32_t>(node.m_input_height);
  plan.across_channels = node.m_mvn.across_channels;
  plan.normalize_variance = node.m_mvn.normalize_variance;
  if (plan.across_channels) {
    plan.group_size = node.m_input_data_size;
    plan.groups = 1;
  } else {
    // Each channel is a group of its own, so the generator repeats its two walks once per channel.
    plan.group_size = plan.width * plan.height;
    plan.groups = node.m_input_channel;
  }
  plan.output_width = static_cast<uint32_t>(node.m_output_width);
  plan.input_bit_mode = node.m_data_bit_mode;
  if (node.m_next_nodes.empty())
    return LOG_FAILURE(kMvnBadBitMode, "ERROR: unknown output bit mode\n");
  // The output is written in the format the first consumer reads.
  const OpNode& consumer = *node.m_next_nodes.front();
  plan.output_bit_mode = consumer.m_data_bit_mode;
  // A missing delta is logged but does not stop the plan, which goes on with 0.
  if (node.m_input_deltas.empty()) {
    LOG_ERROR("ERROR:no delta\n");
    plan.input_delta = 0;
  } else {
    plan.input_delta = node.m_input_deltas.front();
  }
  plan.input_bytes = ElementBytes(plan.input_bit_mode);
  if (plan.input_bytes == 0)
    return LOG_FAILURE(kMvnBadBitMode, "ERROR: input data bit mode( %d ) set wrong.\n",
                       static_cast<int>(plan.input_bit_mode));
  plan.output_bytes = ElementBytes(plan.output_bit_mode);
  if (plan.output_bytes == 0)
    return LOG_FAILURE(kMvnBadBitMode, "ERROR: output data bit mode( %d ) set wrong.\n",
                       static_cast<int>(plan.output_bit_mode));
  // Checked before front() below, which needs a non-empty list.
  if (node.m_input_addrs.empty() || node.m_output_addrs.empty())
    return LOG_FAILURE(kMvnNoAddress, "ERROR: no input or output addr\n");
  plan.input_addr = static_cast<uint32_t>(node.m_input_addrs.front());
  plan.output_addr = static_cast<uint32_t>(node.m_output_addrs.front());
  plan.align = static_cast<uint32_t>(node.m_align_bytes);
  plan.input_row_bytes = plan.width * plan.input_bytes;
  plan.input_row_stride = AlignedUnits(plan.input_row_bytes, plan.align) * kUnitBytes;
  // A row of 100 two-byte elements aligned to 32 bytes takes 224 bytes.
  plan.output_row_stride =
      static_cast<uint32_t>(CeilAlign(plan.output_width * plan.output_bytes, plan.align));
  plan.input_scale = static_cast<float>(node.m_norm.sqrt_a);

  if (consumer.m_bond_type != BondType::kBond1 || node.m_bond_type != BondType::kBond1)
    return LOG_FAILURE(kMvnNotATensor, "Mvn only support BOND_1 data type .\n");
  // A wider row would make the slice size 0, by which SliceMvn divides. A width of exactly 16384
  // passes and gives slices of one row.
  if (plan.width > kMvnSlicePoints)
    return LOG_FAILURE(kMvnBadWidth, "Layer[%s]'s input width[%d] should be less than %d.\n",
                       node.GetName().c_str(), plan.width, kMvnSlicePoints);
  plan.slices = SliceMvn(plan.group_size, plan.width);
  return kOk;
}

}  // namespace tarlen
