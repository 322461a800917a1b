#include "instblocknode/detection/nms_block_node.h"

namespace tarlen {

Status NmsBlockNode::GenInstForBlock() {
  RETURN_IF_FAILED(BeginBoxList());
  GenFullBoxUnitConfig(/*zero_thresholds=*/false);
  GenInstForNms();
  return EndBoxList(DebugCheckOrder::kNextFirst);
}

void NmsBlockNode::GenInstForNms() {
  auto [src, buf, output_len, out_bytes, data_len, align_bytes] = Variables<6>();
  ListVariables list(*this);
  src = m_input_addr;
  buf = m_extra_buffer_addr;
  output_len = 0u;
  GenInputCount(data_len);
  align_bytes = m_bbox_row_bytes >> 4;
  GenOffsetSource(src, list, /*round_up=*/false);
  GenConfigSetInst(align_bytes, CONFIG_ALIGN_BYTES);

  GenNmsInst(src, buf, data_len, output_len, m_small_mode, m_low_score_mode);
  Wait(FLAG_REG_SORTNMS_DDR_OUT_DONE);
  GenClampToTopK(output_len, list);
  GenHandOver(output_len, out_bytes, list);
  GiveBackLabelRegister();
}

}  // namespace tarlen
