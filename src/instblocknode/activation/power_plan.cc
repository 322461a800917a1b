#include "instblocknode/activation/power_plan.h"

#include "global/log.h"
#include "global/public_functions/ceil.h"
#include "instblocknode/framework/input_buffer.h"

namespace tarlen {
namespace {

constexpr char kBadBitMode[] = "ERROR: data bit mode set wrong. Return = %d\n";

bool IsStoredMode(DataBitMode mode) { return mode <= DataBitMode::k32Bit; }

// Both messages name the node's own bit mode.
Status CheckBitModes(const OpNode& node) {
  const int own_mode = static_cast<int>(node.m_data_bit_mode);
  if (!IsStoredMode(node.m_data_bit_mode))
    return LOG_FAILURE(kPowerBadBitMode, kBadBitMode, own_mode);
  const OpNode* consumer = node.m_next_nodes.empty() ? nullptr : node.m_next_nodes.front();
  if (consumer && !IsStoredMode(consumer->m_data_bit_mode))
    return LOG_FAILURE(kPowerBadConsumerBitMode, kBadBitMode, own_mode);
  return kOk;
}

uint32_t ResultBytes(const OpNode& node) {
  return node.m_next_nodes.empty() ? kPointBytes
                                   : BytesPerElement(node.m_next_nodes.front()->m_data_bit_mode);
}

IBDParaTableItem PowerIbdRow(uint32_t row_bytes, uint32_t align) {
  return {.m_din_width = row_bytes,
          .m_align_bytes = CeilAlign(row_bytes, align) / kUnitBytes,
          .m_width_step = 1};
}

}  // namespace

Status SlicePowerVector(const OpNode& node, uint32_t block_points, PowerSlices& slices) {
  RETURN_IF_FAILED(CheckBitModes(node));
  const uint32_t align = node.m_align_bytes;
  const uint32_t points = node.m_input_channel;
  const uint32_t in_bytes = BytesPerElement(node.m_data_bit_mode);
  slices.count = CeilDiv(points, block_points);
  slices.sliced = slices.count > 1;
  const uint32_t last_points = points - (slices.count - 1) * block_points;
  if (slices.sliced)
    slices.blocks[0] = {
        .ddr_bytes = static_cast<uint32_t>(CeilAlign(block_points * in_bytes, align)),
        .rows = 1,
        .width = block_points};
  slices.blocks[1] = {.ddr_bytes = static_cast<uint32_t>(CeilAlign(last_points * in_bytes, align)),
                      .rows = 1,
                      .width = last_points};
  slices.input_step = slices.blocks[0].ddr_bytes;
  slices.output_step = slices.sliced ? CeilAlign(block_points * ResultBytes(node), align) : 0;
  slices.ibd_row = PowerIbdRow(block_points * in_bytes, align);
  slices.dout_row = {
      .m_dout_only_flag = 1,
      .m_dout_c_addr_offset = static_cast<uint32_t>(CeilAlign(points * kPointBytes, align))};
  return kOk;
}

Status SlicePowerTensor(const OpNode& node, uint32_t block_points, PowerSlices& slices) {
  const uint32_t width = node.m_input_width;
  if (width > block_points)
    return LOG_FAILURE(kPowerTooWide,
                       "ERROR: input tensor width more than size of ibd ram. Return = %d. \n",
                       node.m_input_width);
  RETURN_IF_FAILED(CheckBitModes(node));
  const uint32_t align = node.m_align_bytes;
  const uint32_t in_row = CeilAlign(width * BytesPerElement(node.m_data_bit_mode), align);
  const uint32_t out_row = CeilAlign(width * ResultBytes(node), align);

  const uint32_t block_rows = block_points / width;
  const uint32_t rows = node.m_input_channel * node.m_input_height;
  slices.count = CeilDiv(rows, block_rows);
  slices.sliced = slices.count > 1;
  const uint32_t last_rows = rows - (slices.count - 1) * block_rows;
  if (slices.sliced)
    slices.blocks[0] = {.ddr_bytes = in_row * block_rows, .rows = block_rows, .width = width};
  slices.blocks[1] = {.ddr_bytes = in_row * last_rows, .rows = last_rows, .width = width};
  slices.input_step = slices.blocks[0].ddr_bytes;
  slices.output_step = slices.sliced ? out_row * block_rows : 0;
  slices.ibd_row = PowerIbdRow(width * BytesPerElement(node.m_data_bit_mode), align);
  const uint32_t out_bytes = width * ResultBytes(node);
  slices.dout_row = {
      .m_dout_only_flag = 1,
      .m_dout_c_addr_offset = rows * out_row,
      .m_rest_bytes = static_cast<uint8_t>(out_row / kUnitBytes - CeilDiv(out_bytes, kUnitBytes))};
  return kOk;
}

}  // namespace tarlen
