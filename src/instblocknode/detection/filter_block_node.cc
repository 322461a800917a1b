#include "instblocknode/detection/filter_block_node.h"

namespace tarlen {

Status FilterBlockNode::GenInstForBlock() {
  RETURN_IF_FAILED(BeginBoxList());
  GenFullBoxUnitConfig(/*zero_thresholds=*/m_op_node.m_detection.filter_node);
  GenInstForFilter();
  return EndBoxList(DebugCheckOrder::kOutputFirst);
}

void FilterBlockNode::GenInstForFilter() {
  auto [src, output_len, out_bytes, data_len, align_bytes] = Variables<5>();
  ListVariables list(*this);
  src = m_input_addr;
  GenInputCount(data_len);
  align_bytes = m_bbox_row_bytes >> 4;
  GenOffsetSource(src, list, /*round_up=*/true);
  GenConfigSetInst(align_bytes, CONFIG_ALIGN_BYTES);

  GenFilterInst(src, data_len, output_len, m_small_mode, m_low_score_mode);
  Wait(FLAG_REG_SORTNMS_DDR_OUT_DONE);
  GenClampToTopK(output_len, list);
  GenHandOver(output_len, out_bytes, list);
  GiveBackLabelRegister();
}

}  // namespace tarlen
