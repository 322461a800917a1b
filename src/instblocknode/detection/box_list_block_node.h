// What the Sort, NMS and FilterBox blocks share. Each drives one instruction of the accelerator's
// box unit over a list of boxes in DDR: it loads the unit's configuration, finds where the current
// list lies and how long it is, and hands the kept count and the next running offset on to the
// layers that follow (GPR RAM word kBoxCount and the word that REG_FLX_LOOP_COUNT addresses).
#pragma once

#include <cstdint>

#include "instblocknode/framework/gpr_ram.h"
#include "instblocknode/framework/op_block_node.h"

namespace tarlen {

class BoxListBlockNode : public OpBlockNode {
 public:
  using OpBlockNode::OpBlockNode;

 protected:
  // The run-time thresholds, as the host leaves them, and the scale that the box unit takes.
  static constexpr uint32_t kNmsThresholdWord = gpr_ram::kDetectionInfo;
  static constexpr uint32_t kLowScoreWord = gpr_ram::kDetectionInfo + 1;
  static constexpr uint32_t kMinHeightWord = gpr_ram::kDetectionInfo + 2;
  static constexpr uint32_t kMinWidthWord = gpr_ram::kDetectionInfo + 3;
  static constexpr uint32_t kScoreDivisor = 16;
  static constexpr uint32_t kSizeDivisor = 4096;

  enum class DebugCheckOrder { kOutputFirst, kNextFirst };

  // The layer-begin pulse, then the members and the register of the labels.
  Status BeginBoxList();
  // The layer-end pulse and the debug record.
  Status EndBoxList(DebugCheckOrder order);
  void GiveBackLabelRegister() { m_control_gpr.Free(); }

  // The NMS and filter configuration: alignment, thresholds (from GPR RAM, or zeros), class mode.
  void GenFullBoxUnitConfig(bool zero_thresholds);
  // Moves the word into `index`, reads it and divides the value.
  void GenThresholdRead(GprVariable& value, GprVariable& index, uint32_t word, uint32_t divisor);

  // The variables that the code around the box unit's instruction keeps to the end of the layer.
  // Each takes its register on first use, so that the register numbers follow the program's order.
  struct ListVariables {
    explicit ListVariables(InstBlockNode& node)
        : base(node), offset(node), temp(node), above(node) {}
    GprVariable base;    // the number of the running offset's word
    GprVariable offset;  // the running offset
    GprVariable temp;    // the carry of the additions
    GprVariable above;   // the kept count is above top_k
  };

  // From the length word of the current list when the first producer's output has a run-time
  // length, else the layer's input width.
  bool CountIsVarLength() const;
  void GenInputCount(GprVariable& count);
  // Moves `src` by the running offset, and rounds it up to 16 bytes where asked.
  void GenOffsetSource(GprVariable& src, ListVariables& list, bool round_up);
  // kept = min(kept, top_k) at run time.
  void GenClampToTopK(GprVariable& kept, ListVariables& list);
  // The kept count becomes the list's length, and REG_FLX_PIC_CNT the offset after this output.
  void GenHandOver(const GprVariable& kept, GprVariable& out_bytes, ListVariables& list);

  uint32_t AlignUnit() const { return m_align_mode == 0 ? 16 : 32; }

  uint32_t m_input_addr = 0;
  uint32_t m_extra_buffer_addr = 0;
  uint32_t m_top_k = 0;
  uint32_t m_bbox_row_bytes = 0;
  uint32_t m_input_width = 0;
  bool m_small_mode = false;
  bool m_low_score_mode = false;
  uint32_t m_align_mode = 0;   // 1 for rows aligned to 32 bytes
  uint32_t m_align_bytes = 0;  // the input row in 16-byte units
  uint32_t m_use_class_id = 0;
  uint32_t m_multi_class_layout = 0;

 private:
  Status SetDebugInfo(DebugCheckOrder order);

  ScopedGpr m_control_gpr;
};

}  // namespace tarlen
