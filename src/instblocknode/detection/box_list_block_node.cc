/*
 * Emits the set-up and hand-over code that surrounds one instruction of the box unit. BeginBoxList
 * has to come first, because it fills the members that the other steps read and takes the register
 * that Control shares for its labels. The steps in between configure the unit, work out the length
 * and source address of the current list, cap the kept count and pass it on. Two GPR RAM words
 * link a layer to the next: the list length and the running offset. EndBoxList closes the layer
 * and records how its output lies in memory.
 */
#include "instblocknode/detection/box_list_block_node.h"

#include "global/public_functions/ceil.h"
#include "instblocknode/framework/control.h"

namespace tarlen {
namespace {

constexpr uint32_t kBoxEntryBytes = 4;
constexpr uint32_t kSourceAlign = 16;

}  // namespace

Status BoxListBlockNode::BeginBoxList() {
  Pulse(FLAG_REG_LAYRE_BEGIN);
  if (m_op_node.m_input_addrs.empty()) return LOG_FAILURE(kFailure, "ERROR:input addr empty\n");
  const DetectionParams& detection = m_op_node.m_detection;
  m_input_addr = InputAddr();
  m_extra_buffer_addr = m_op_node.m_extra_buffer_addr;
  m_input_width = static_cast<uint32_t>(m_op_node.m_input_width);
  m_small_mode = detection.has_min_size;
  m_low_score_mode = detection.has_low_score_threshold;
  m_top_k = static_cast<uint32_t>(detection.top_k);
  m_bbox_row_bytes = static_cast<uint32_t>(detection.result_line_size);

  m_control_gpr = TakeGpr();
  // A failed register request shows in the status, so the status is read before Control is given
  // the register.
  RETURN_IF_FAILED(GetStatus());
  Control::SetSharedGpr(*this, m_control_gpr);

  const auto align = static_cast<uint32_t>(m_op_node.m_align_bytes);
  // An alignment other than 32 leaves the mode at 0, which AlignUnit takes as 16 bytes.
  if (align == 32) m_align_mode = 1;
  // Rounds the row up and counts it in 16-byte units: 10 boxes at alignment 32 are 40 bytes,
  // rounded to 64, so 4 units. The alignment divides here and must not be 0.
  m_align_bytes = (align * ((m_input_width * kBoxEntryBytes - 1) / align + 1)) >> 4;
  m_use_class_id = detection.use_class_id;
  m_multi_class_layout = detection.multi_class_output;
  return kOk;
}

// The value is known only when the instructions run, so the division is emitted as well: a stored
// 2048 read with kScoreDivisor becomes 128.
void BoxListBlockNode::GenThresholdRead(GprVariable& value, GprVariable& index, uint32_t word,
                                        uint32_t divisor) {
  // The index takes its register before the value does.
  GenGprMoveInstImmU(index, word);
  GenGprMoveInst(value, index, GPR_RAM_TO_GPR);
  value = value / divisor;
}

// The seven values are put in registers before the first one goes to the configuration. With
// zero_thresholds the four threshold words are not read at all.
void BoxListBlockNode::GenFullBoxUnitConfig(bool zero_thresholds) {
  auto [align_mode, low_score, small_width, small_height, align_bytes, nms, id_used, index] =
      Variables<8>();
  align_mode = m_align_mode;
  align_bytes = m_align_bytes;
  if (zero_thresholds) {
    low_score = 0;
    nms = 0;
    small_height = 0;
    small_width = 0;
  } else {
    GenThresholdRead(low_score, index, kLowScoreWord, kScoreDivisor);
    GenThresholdRead(nms, index, kNmsThresholdWord, kScoreDivisor);
    GenThresholdRead(small_height, index, kMinHeightWord, kSizeDivisor);
    GenThresholdRead(small_width, index, kMinWidthWord, kSizeDivisor);
  }
  id_used = m_use_class_id;

  GenConfigSetInst(align_mode, CONFIG_ALIGN_MODE);
  GenConfigSetInst(low_score, CONFIG_LOW_SCORE_THR);
  GenConfigSetInst(small_width, CONFIG_SMALL_WIDTH_THR);
  GenConfigSetInst(small_height, CONFIG_SMALL_HEIGHT_THR);
  GenConfigSetInst(align_bytes, CONFIG_ALIGN_BYTES);
  GenConfigSetInst(nms, CONFIG_NMS_THR);
  GenConfigSetInst(id_used, CONFIG_CLASS_MODE);
}

// Only the first producer decides. A preprocess layer counts as variable whatever
// IsVarLengthOutput returns, and a node without producers uses the fixed width.
bool BoxListBlockNode::CountIsVarLength() const {
  const auto& producers = m_op_node.m_prev_nodes;
  return !producers.empty() && (producers.front()->IsVarLengthOutput() ||
                                producers.front()->GetOpType() == OpType::kPreprocess);
}

void BoxListBlockNode::GenInputCount(GprVariable& count) {
  if (CountIsVarLength()) {
    GenGprMoveInst(count, REG_FLX_LOOP_COUNT, GPR_RAM_TO_GPR);
  } else {
    count = m_input_width;
  }
}

// With round_up, an address of 110 becomes (110 + 16 - 1) / 16 * 16 = 112, while 112 stays as it
// is.
void BoxListBlockNode::GenOffsetSource(GprVariable& src, ListVariables& list, bool round_up) {
  GenGprMoveInstImm(list.base, static_cast<int32_t>(gpr_ram::kBoxCount));
  GenGprMoveInst(list.offset, list.base, GPR_RAM_TO_GPR);
  GenSSAddInst(src, list.temp, src, list.offset);
  if (round_up) src = ((src + kSourceAlign) - 1) / kSourceAlign * kSourceAlign;
}

// The comparison is strict, so with top_k 200 a count of 350 becomes 200 and a count of 200 skips
// the assignment.
void BoxListBlockNode::GenClampToTopK(GprVariable& kept, ListVariables& list) {
  list.above.Rebind(kept > m_top_k);
  Control clamp(*this);
  clamp.If(list.above);
  kept = m_top_k;
  clamp.Endif();
}

// In layout 1 the offset moves by the kept boxes alone: 5 boxes at 16 bytes are 20, rounded up to
// 32. Otherwise it moves by five whole rows, or six with class ids, however few boxes were kept.
// The sum stays in REG_FLX_PIC_CNT; word kBoxCount is read here but not written.
void BoxListBlockNode::GenHandOver(const GprVariable& kept, GprVariable& out_bytes,
                                   ListVariables& list) {
  GenGprMoveInst(REG_FLX_LOOP_COUNT, kept, GPR_TO_GPR_RAM);
  if (m_multi_class_layout == 1) {
    const uint32_t align = AlignUnit();
    out_bytes = ((kept * kBoxEntryBytes + align) - 1) / align * align;
  } else {
    out_bytes = (m_use_class_id + 5) * m_bbox_row_bytes;
  }
  GenGprMoveInstImm(list.base, static_cast<int32_t>(gpr_ram::kBoxCount));
  GenGprMoveInst(REG_FLX_PIC_CNT, list.base, GPR_RAM_TO_GPR);
  GenSSAddInst(REG_FLX_PIC_CNT, list.temp, REG_FLX_PIC_CNT, out_bytes);
}

Status BoxListBlockNode::EndBoxList(DebugCheckOrder order) {
  Pulse(FLAG_REG_LAYER_END);
  return SetDebugInfo(order);
}

Status BoxListBlockNode::SetDebugInfo(DebugCheckOrder order) {
  const OpNode& node = m_op_node;
  // A node that lacks both is refused for what its family checks first.
  const bool no_next = node.m_next_nodes.empty();
  if (no_next && order == DebugCheckOrder::kNextFirst)
    return LOG_FAILURE(kFailure, "ERROR:no next layer\n");
  if (node.m_output_blobs.empty()) return LOG_FAILURE(kFailure, "ERROR:output shape error\n");
  if (no_next) return LOG_FAILURE(kFailure, "ERROR:no next layer\n");

  DebugInfo& info = AddDebugInfo();
  info.m_m2m_flag = node.m_m2m_flag;
  info.m_batch_flag = 0;
  // The element width is that of the first consumer; the checks above make sure that there is one.
  const DataBitMode mode = node.m_next_nodes.front()->m_data_bit_mode;
  if (mode > DataBitMode::k32Bit) {
    LOG_ERROR(" ERROR:output data bit mode error!\n ");
  } else {
    info.m_data_width = static_cast<uint8_t>(BytesPerElement(mode));
  }
  const Blob& output = node.m_output_blobs.front();
  const auto width = static_cast<uint32_t>(output.Width());
  // A multi-class result is described as one long row: 21 channels of width 100 give 2100. Its row
  // size is the configured one, while the other layout rounds the data up to the alignment.
  if (m_op_node.m_detection.multi_class_output) {
    info.m_result_w = static_cast<uint32_t>(output.Channels()) * width;
    info.m_row_ddr_size = static_cast<uint32_t>(node.m_detection.result_line_size);
  } else {
    info.m_result_w = width;
    info.m_row_ddr_size =
        static_cast<uint32_t>(CeilAlign(static_cast<int32_t>(info.m_data_width * width),
                                        static_cast<uint32_t>(node.m_align_bytes)));
  }
  info.m_result_h = static_cast<uint32_t>(output.Height());
  info.m_result_c = 1;
  info.m_multi_class_output = node.m_detection.multi_class_output;
  info.m_bond_flag = 0;
  return kOk;
}

}  // namespace tarlen
