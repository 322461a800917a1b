#include "instblocknode/detection/sort_block_node.h"

#include <algorithm>

#include "instblocknode/framework/gpr_ram.h"

namespace tarlen {
namespace {

constexpr uint32_t kBoxEntryBytes = 4;

}  // namespace

Status SortBlockNode::GenInstForBlock() {
  RETURN_IF_FAILED(BeginBoxList());
  RETURN_IF_FAILED(GenInstForSort());
  return EndBoxList(DebugCheckOrder::kOutputFirst);
}

void SortBlockNode::InitSortnmsTable() {
  auto [align_mode, low_score, small_width, small_height, id_used, index] = Variables<6>();
  align_mode = m_align_mode;
  if (m_op_node.m_detection.multi_class_sorting) {
    low_score = 1;
    small_height = 1;
    small_width = 1;
  } else {
    GenThresholdRead(low_score, index, kLowScoreWord, kScoreDivisor);
    GenThresholdRead(small_height, index, kMinHeightWord, kSizeDivisor);
    GenThresholdRead(small_width, index, kMinWidthWord, kSizeDivisor);
  }
  id_used = m_use_class_id;

  GenConfigSetInst(align_mode, CONFIG_ALIGN_MODE);
  GenConfigSetInst(low_score, CONFIG_LOW_SCORE_THR);
  GenConfigSetInst(small_width, CONFIG_SMALL_WIDTH_THR);
  GenConfigSetInst(small_height, CONFIG_SMALL_HEIGHT_THR);
  GenConfigSetInst(id_used, CONFIG_CLASS_MODE);
}

InstructionBase* SortBlockNode::GenCounts(GprVariable& data_len, GprVariable& top_num,
                                          GprVariable& base) {
  const OpNode& producer = *m_op_node.m_prev_nodes.front();
  bool cut = false;
  if (!m_op_node.m_detection.multi_class_sorting) {
    cut = CountIsVarLength();
    if (cut) {
      top_num = m_top_k;
      GenGprMoveInst(data_len, REG_FLX_LOOP_COUNT, GPR_RAM_TO_GPR);
    } else {
      data_len = m_input_width;
      top_num = std::min(m_top_k, m_input_width);
    }
  } else {
    top_num = m_top_k;
    cut = producer.IsDetectionOp();
    if (cut) {
      // Behind a detection node the running offset is the byte length of its one-row output.
      base = static_cast<int32_t>(gpr_ram::kBoxCount);
      GenGprMoveInst(data_len, base, GPR_RAM_TO_GPR);
      data_len = data_len / kBoxEntryBytes;
    } else {
      data_len = m_input_width;
    }
  }
  if (!cut) return nullptr;

  GenSSGtInstToFlag(FLAG_REG_CPL_00, data_len, top_num);
  InstructionBase* keep_top_k = GenGotoConInstFlag(FLAG_REG_CPL_00, {}, true);
  top_num = data_len;
  return keep_top_k;
}

Status SortBlockNode::GenInstForSort() {
  InitSortnmsTable();
  auto [align_bytes, src, buf, top_num, data_len, out_bytes, output_len] = Variables<7>();
  ListVariables list(*this);
  src = m_input_addr;
  buf = m_extra_buffer_addr;
  if (m_op_node.m_prev_nodes.empty()) return LOG_FAILURE(kFailure, "ERROR:no input layer\n");
  Land(GenCounts(data_len, top_num, list.base));
  align_bytes = m_bbox_row_bytes >> 4;
  GenConfigSetInst(align_bytes, CONFIG_ALIGN_BYTES);

  const bool multi_class = m_op_node.m_detection.multi_class_sorting;
  if (!multi_class) {
    GenOffsetSource(src, list, /*round_up=*/true);
    GenSortInst(src, buf, data_len, top_num, m_small_mode, m_low_score_mode);
    Wait(FLAG_REG_SORTNMS_DDR_OUT_DONE);
    GenHandOver(top_num, out_bytes, list);
  } else {
    GenSortInst(src, buf, data_len, top_num, false, false);
    Wait(FLAG_REG_SORTNMS_DDR_OUT_DONE);
    GenFilterInst(src, top_num, output_len, true, true);
    Wait(FLAG_REG_SORTNMS_DDR_OUT_DONE);

    // The kept count goes to word 0, whose number is the zero that the offset word then takes.
    GprVariable& zero = list.temp;
    zero = 0;
    GenGprMoveInst(zero, output_len, GPR_TO_GPR_RAM);
    GenGprMoveInstImm(list.base, static_cast<int32_t>(gpr_ram::kBoxCount));
    GenGprMoveInst(list.base, zero, GPR_TO_GPR_RAM);
  }
  GiveBackLabelRegister();
  return kOk;
}

}  // namespace tarlen
