// Position-sensitive ROI pooling: each ROI is cut into gs x gs bins, and bin k sums the od channels
// of its position over its pixels; an averaging pass then scales each bin by its factor. The bins
// of ROIs that no band of rows holds are pooled from slices of channels with the map's whole
// height, the others from overlapping bands of rows with all channels.
#pragma once

#include <cstdint>

#include "instblocknode/pooling/roi_frame_block_node.h"
#include "instblocknode/pooling/roi_pool_plan.h"

namespace tarlen {

class PSROIPoolingBlockNode : public RoiFrameBlockNode {
 public:
  using RoiFrameBlockNode::RoiFrameBlockNode;

  const RoiRowSlices& GetRowSlices() const { return m_rows; }
  const RoiChannelSlices& GetChannelSlices() const { return m_channels; }

 private:
  Status GenInstForBlock() override;

  Status AnalyseInputDataInfo();
  void AnalyseOutputDataInfo();
  Status SetQuantMode();
  Status Initial();
  Status InitialLast();
  Status SliceDataInChannel();
  Status CheckPads() const;
  Status LoadTableRows(const RoiLayout& layout, uint32_t width_step);
  Status SetDebugInfo();

  uint32_t GroupBins() const;  // gs x gs
  void GenEngineSetUp(uint32_t channels);
  void GenPsRoiPoolMatrixSetInst(uint32_t dout_width);

  Status GenRoiInfoLoadInst();

  Status GenRoiPoolNodeLastInst();
  void GenRecordListLoad();
  void GenFactorListSetUp();
  void GenFactorLoad();
  void GenFactorRefill();
  void GenRowScale(uint32_t channels, GprId scaled_half);
  void GenSliceLoad(uint32_t channels);
  void GenRoiPoolNodeLastBlockInst(uint32_t channels, uint32_t next_channels, bool last);
  void GenSliceBin(uint32_t channels, bool report);
  void GenDataLoadLoopInstPingPongLast(uint32_t planes, bool report);

  Status GenRoiPoolNodeInst();
  void GenBandSearch(GprId bands_left, GprId count, InstructionBase*& found,
                     std::vector<InstructionBase*>& none);
  Status GenBandLoad();
  Status GenRoiPoolNodeBlockInst(bool last);
  Status GenDataLoadLoopInstPingPong();

  Status GenVpuaveNodeInst();

  uint32_t m_plane_bytes = 0;
  int32_t m_out_quant_delta = 0;
  bool m_relu = false;
  uint32_t m_sum_group = 4;  // channels of a sum; the bond of the sums' stores
  uint32_t m_out_row_bytes = 0;
  uint32_t m_out_row_pitch = 0;
  bool m_report = false;
  RoiRowSlices m_rows;
  RoiChannelSlices m_channels;
  uint32_t m_slices_to_load = 0;  // 1 stops the prefetch of a next slice
};

}  // namespace tarlen
