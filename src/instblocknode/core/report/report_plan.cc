#include "instblocknode/core/report/report_plan.h"

#include "global/log.h"
#include "instblocknode/framework/gpr_ram.h"
#include "instblocknode/framework/input_buffer.h"

namespace tarlen {

ReportPlan::ReportPlan(const OpNode& node)
    : width(node.m_input_width),
      height(node.m_input_height),
      channels(node.m_input_channel),
      vector_length(node.m_input_channel),
      element_bytes(BytesPerElement(node.m_data_bit_mode)),
      align(node.m_align_bytes),
      is_vector(node.m_bond_type == BondType::kBond0) {
  const bool reads_decoded_boxes =
      !node.m_prev_nodes.empty() && node.m_prev_nodes.front()->IsOneOf(OpType::kDecBbox);
  by_lines = reads_decoded_boxes || (!is_vector && width > kSlicePoints);
  if (!node.m_recurrent_input) return;
  if (node.m_batch_mode != kBatchModeNum) {
    sequence = SequenceReport::kOneStream;
    return;
  }
  sequence =
      node.m_recurrent_output_flag ? SequenceReport::kStreamStates : SequenceReport::kStreamSteps;
  channels /= gpr_ram::kSequenceBlockPictures;
}

Status ReportPlan::Slice() {
  if (!is_vector && (width == 0 || width > kSlicePoints)) {
    return LOG_FAILURE(kReportRowTooWide,
                       "ERROR: input_width more than size of ibd ram. Return = %d\n", width);
  }
  const uint32_t total = is_vector ? vector_length : Rows();
  slice_size = kSlicePoints / (is_vector ? 1 : width) * (kPointBytes / element_bytes);
  slice_num = CeilDiv(total, slice_size);
  last_slice_size = total - (slice_num - 1) * slice_size;
  ibd_row_bytes = (is_vector ? kSlicePoints : width) * element_bytes;
  return kOk;
}

}  // namespace tarlen
