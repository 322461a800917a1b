// ROI pooling: max pooling of every window of every region of interest, which the host lists only
// at run time. It reads the host's ROI information block, runs the following layers once for each
// ROI, and pools the windows of its two lists: first those that take all rows of a slice of
// channels, then those that lie within a band of rows of all channels.
#pragma once

#include <cstdint>
#include <vector>

#include "instblocknode/pooling/roi_frame_block_node.h"
#include "instblocknode/pooling/roi_pool_plan.h"

namespace tarlen {

class ROIPoolBlockNode : public RoiFrameBlockNode {
 public:
  ROIPoolBlockNode(OpNode& op_node, GPRManager& gprs);

  const RoiRowSlices& GetRowSlices() const { return m_rows; }
  const RoiChannelSlices& GetChannelSlices() const { return m_channels; }

 private:
  // The output row of a window, and how the stores convert it.
  struct Output {
    uint32_t element_bytes = 4;
    uint32_t bond = 4;
    uint32_t row_bytes = 0;
    uint32_t row_pitch = 0;
    bool report = false;
    AfType af_type = ONLY_BATCH_NORM;
    OutQuantizationMode quant_mode = OUT_NO_QUANT;
    int32_t quant_delta = 0;
  };

  Status GenInstForBlock() override;

  Status AnalyseInputDataInfo();
  Status AnalyseOutputDataInfo();
  Status SetQuantMode();
  // The band plan, then the slice plan; each also analyses the node and records its plan there.
  Status Initial();
  Status InitialLast();
  Status LoadTableRows(const RoiLayout& layout, uint32_t width_step);
  Status SetDebugInfo();

  void GenRoiInfoLoadInst();
  // The records of the slice list, or of the rest of the band list, once half of them is used.
  void GenRecordRefill(GprId windows_left, GprId list_low, GprId list_high, bool marks_in_flight);

  // The windows of the band list.
  Status GenRoiPoolNodeInst();
  void GenBandListLoad();
  void GenBandLoad();
  void GenRoiPoolNodeBlockInst(bool last);
  void GenDataLoadLoopInstPingPong(uint32_t count);

  // The windows of the slice list.
  Status GenRoiPoolNodeLastInst();
  void GenSliceLoad(uint32_t channels);
  void GenSliceMatrixSet(uint32_t channels);
  void GenRoiPoolNodeLastBlockInst(uint32_t channels, uint32_t next_channels, bool last);
  void GenSliceWindow(uint32_t channels, bool report);
  void GenDataLoadLoopInstPingPongLast(uint32_t count, bool report);
  void GenPoolTranposeMatrixSetInst(uint32_t channels);

  uint32_t m_engines = 1;
  Output m_output;
  RoiRowSlices m_rows;
  RoiChannelSlices m_channels;
  uint32_t m_slice_height = 0;  // rows of a band's loads
  uint32_t m_slice_count = 0;   // slices of the list that is emitted; 1 stops the prefetch
};

}  // namespace tarlen
