// ROI pooling: max pooling of every window of every region of interest, which the host lists only
// at run time. It reads the host's ROI information block, runs the following layers once for each
// ROI, and pools the windows of its two lists: first those that take all rows of a slice of
// channels, then those that lie within a band of rows of all channels.
#pragma once

#include <cstdint>
#include <vector>

#include "instblocknode/framework/op_block_node.h"
#include "instblocknode/pooling/roi_pool_plan.h"

namespace tarlen {

// The ROI information block. Its header holds the ROI count, where the band list begins, the
// length of the slice list and a window count for each band; then come the window records, the
// slice list first.
namespace roi_info {
inline constexpr uint32_t kRoiCount = 1;
inline constexpr uint32_t kBandListOffset = 2;
inline constexpr uint32_t kSliceWindows = 4;
inline constexpr uint32_t kBandWindows = 5;  // the first of them
inline constexpr uint32_t kRecordBytes = 16;
// A record: the buffer address of the window's first position, its width and its height.
}  // namespace roi_info

class ROIPoolBlockNode : public OpBlockNode {
 public:
  ROIPoolBlockNode(OpNode& op_node, GPRManager& gprs);

  const RoiRowSlices& GetRowSlices() const { return m_rows; }
  const RoiChannelSlices& GetChannelSlices() const { return m_channels; }

 private:
  struct Regs {
    GprId src;          // DDR, of the next load
    GprId in_base;      // DDR, of the band to load next
    GprId ram;          // of the next load; bit 0 is the half
    GprId slices_left;  // after the current one
    GprId list_low;     // of the slice list; in the band half the bands left after the next
    GprId list_high;
    GprId out;       // DDR, of the next store
    GprId info_low;  // of the header chunk to refill next
    GprId info_high;
    GprId header_word;  // in GPR RAM
    GprId bands_low;    // of the band list's next records
    GprId bands_high;
    GprId record_word;   // in GPR RAM
    GprId records_left;  // in GPR RAM
    GprId windows_left;  // to pool in the band half
    GprId windows;       // of the current band or of the slice list
    GprId next_windows;  // of the next band
  };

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
  DoutMivoParaTableItem DoutRow(const RoiLayout& layout) const;
  Status LoadTableRows(const RoiLayout& layout, uint32_t width_step);
  Status SetDebugInfo();
  uint32_t HeaderBytes() const;

  void GenRoiInfoLoadInst();
  // Loads a list that fits into both halves of the record area whole, and gives the jump that a
  // longer list takes.
  InstructionBase* GenWholeListLoad(GprId windows, GprId low, GprId high);
  // A record's buffer address, width and height; its fourth word is not read.
  void GenReadRecord(GprId addr, GprId width, GprId height);
  void GenHeaderRefill();
  // The records of the slice list, or of the rest of the band list, once half of them is used.
  void GenRecordRefill(GprId windows_left, GprId list_low, GprId list_high, bool marks_in_flight);
  void GenWaitByHalf();
  // Adds the half that holds the block that is pooled to a record's buffer address.
  void GenRecordHalf(GprId addr);

  // The windows of the band list.
  Status GenRoiPoolNodeInst();
  void GenBandStep(GprId bands_left, uint32_t mid_step);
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

  Regs m_g{};
  std::vector<GprId> m_t;
  RoiMap m_map{};
  uint32_t m_din_width = 0;
  uint32_t m_align_width = 0;     // of an input row in DDR
  uint32_t m_position_bytes = 1;  // in DDR
  bool m_is_16bit = false;
  uint32_t m_engines = 1;
  InQuantizationMode m_quant_mode_ibd = IN_NO_QUANT;
  Output m_output;
  RoiRowSlices m_rows;
  RoiChannelSlices m_channels;
  uint32_t m_slice_height = 0;  // rows of a band's loads
  uint32_t m_slice_count = 0;   // slices of the list that is emitted; 1 stops the prefetch
};

}  // namespace tarlen
