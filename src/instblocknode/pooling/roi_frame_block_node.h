// The frame that ROI pooling and position-sensitive ROI pooling share. The host lists their
// windows at run time in an ROI information block: a header that the program reads 32 bytes at a
// time into GPR RAM, and lists of 16-byte records that stream through two halves of a record area
// behind it. The frame has the registers of both and the emitters that read the block.
#pragma once

#include <cstdint>
#include <vector>

#include "instblocknode/framework/gpr_ram.h"
#include "instblocknode/framework/op_block_node.h"
#include "instblocknode/pooling/roi_pool_plan.h"

namespace tarlen {

// The ROI information block. Its header holds the ROI count, where the band or row-block list
// begins, where the factors lie, the length of the list that the map's whole height serves, and a
// record count for each band; that list follows the header. A record holds the buffer address of
// its window's first position, the window's width and its height.
namespace roi_info {
inline constexpr uint32_t kRoiCount = 1;
inline constexpr uint32_t kBandListOffset = 2;
inline constexpr uint32_t kFactorListOffset = 3;
inline constexpr uint32_t kWholeMapRecords = 4;
inline constexpr uint32_t kBandRecords = 5;  // the first of them
inline constexpr uint32_t kRecordBytes = 16;
using tarlen::kWordBytes;

// The header's bytes for `bands` bands.
uint32_t HeaderBytes(uint32_t bands);
}  // namespace roi_info

// The GPR RAM: a chunk of the header in lines 0 and 1, and the two halves of the record area.
namespace roi_ram {
inline constexpr uint32_t kHeaderLine = 0;
inline constexpr uint32_t kHeaderChunkBytes = 32;
inline constexpr uint32_t kHeaderChunkWords = kHeaderChunkBytes / roi_info::kWordBytes;
inline constexpr uint32_t kRecordLine = 2;
inline constexpr uint32_t kRecordLinePong = 33;
inline constexpr uint32_t kHalfRecords = 31;
inline constexpr uint32_t kHalfBytes = kHalfRecords * roi_info::kRecordBytes;
inline constexpr uint32_t kRecordWord = kRecordLine * gpr_ram::kLineWords;
inline constexpr uint32_t kRecordWordPong = kRecordLinePong * gpr_ram::kLineWords;
}  // namespace roi_ram

// Flags that the programs compute their branches in.
inline constexpr FlagRegisterId kRoiMoreRows = FLAG_REG_CPL_00;
inline constexpr FlagRegisterId kRoiHeaderUsed = FLAG_REG_CPL_01;
inline constexpr FlagRegisterId kRoiTest = FLAG_REG_CPL_02;
inline constexpr FlagRegisterId kRoiListDone = FLAG_REG_CPL_03;
inline constexpr FlagRegisterId kRoiCount = FLAG_REG_CPL_04;
inline constexpr FlagRegisterId kRoiLongList = FLAG_REG_CPL_05;
inline constexpr FlagRegisterId kRoiRecordsInFlight = FLAG_REG_CPL_06;

// The codes and texts with which a node refuses its input.
struct RoiInputRules {
  int32_t status_base;
  const char* bad_calc_type;  // takes the calculation type
  const char* calc_not_8bit;  // likewise
};

class RoiFrameBlockNode : public OpBlockNode {
 protected:
  struct Regs {
    GprId src;          // DDR, of the next load
    GprId in_base;      // DDR, of the band to load next; or the output of a slice
    GprId ram;          // of the next load; bit 0 is the half
    GprId slices_left;  // after the current one
    GprId list_low;     // of the whole-map list; in the band pass the bands left after the next
    GprId list_high;
    GprId out;       // DDR, of the next store
    GprId info_low;  // of the header chunk to refill next
    GprId info_high;
    GprId header_word;  // in GPR RAM
    GprId bands_low;    // of the band list's next records
    GprId bands_high;
    GprId record_word;   // in GPR RAM
    GprId records_left;  // in the half of the record area being read
    GprId windows_left;  // to pool in the band pass
    GprId windows;       // of the current band or of the whole-map list
    GprId next_windows;  // of the next band
  };

  // A register that takes what no step reads: the second results of additions and products.
  static constexpr uint32_t kSpareTmp = 7;

  using OpBlockNode::OpBlockNode;

  // The map without what a negative pad crops, and how its rows lie in DDR and in the buffer.
  Status AnalyseInput(const RoiInputRules& rules);
  // How the loads convert the input for the calculation.
  Status SetInputQuantMode(const RoiInputRules& rules);

  // Fills m_g and m_t; the registers are held while the result lives.
  [[nodiscard]] std::vector<ScopedGpr> TakeFrameRegs();

  // Finds the block through the GPR RAM words of the layer, and the whole-map list behind a header
  // of `header_bytes` unless that is 0, and loads the header's first chunk.
  void GenHeaderLoad(uint32_t header_bytes);
  // The output unit's row of a pass, which writes one row for each window: no kernel, and the
  // layout's width step as the stride.
  DoutMivoParaTableItem PassDoutRow(const RoiLayout& layout, uint32_t out_row_pitch,
                                    uint32_t out_row_bytes) const;
  // Loads the pass's IBD row and `dout`, which UpdateAllPara has completed; each takes the next
  // index of its table.
  void LoadPassRows(const RoiLayout& layout, uint32_t width_step,
                    const DoutMivoParaTableItem& dout);

  // Reads the ROI count from the header's first chunk into t0, and the records that `bins` per ROI
  // make into windows_left. The header word then read next is the band list's offset.
  struct RecordCount {
    bool reads_first_word;  // which nothing uses
    bool sets_batch;        // the following layers run once for each ROI
    uint32_t bins_h, bins_w;
  };
  void GenRecordCount(const RecordCount& count);
  // The band list's address, from its offset in the header; the header word after it is skipped.
  void GenBandListAddr();
  // Once the band counts of a chunk are read, the next chunk of the header takes its place.
  void GenHeaderRefill();
  // Loads a list that fits into both halves of the record area whole, and gives the jump that a
  // longer list takes.
  InstructionBase* GenWholeListLoad(GprId records, GprId low, GprId high);
  // Moves the record pointer to the other half of the area and puts the half just read into t5,
  // for its refill.
  void GenHalfSwitch();
  // A record's buffer address, width and height; its fourth word is not read.
  void GenReadRecord(GprId addr, GprId width, GprId height);
  // Ram holds the half that the next block goes into; this waits for the other. Both waits meet at
  // the next instruction.
  void GenWaitByHalf();
  // Moves a 64-bit address on: the low word's carry goes into `carry`, and the high word's into
  // `high_carry`.
  void GenListStep(GprId low, GprId high, uint32_t step, GprId carry, GprId high_carry);
  // Loads half the record area at line `line` from the whole-map list, `bytes` holding its size,
  // and steps the list past it.
  void GenListHalfLoad(GprId line, GprId bytes, GprId carry, GprId high_carry);
  // Adds the half that holds the block being pooled to a record's buffer address.
  void GenRecordHalf(GprId addr);
  void GenEngineReset();

  // Loads the planes of a slice of channels, each with all its rows, into the lanes of successive
  // words from ram on, which ends one word past them.
  struct SliceLoad {
    uint32_t planes;
    uint32_t unit_bytes;  // the lanes of a plane
    uint32_t load_bytes;  // of each load
    uint32_t plane_step;  // in DDR, from one plane of the slice to the next
    InQuantizationMode quant_mode;
    int32_t quant_delta;
    bool report;
    bool through_copy;  // the loads read through t5, and src stays where it is
  };
  void GenSliceLoads(const SliceLoad& load);
  // Pools a window of a slice of `channels` from the record in t0 to t2: transposed, a word of
  // channels at a time, in 8 bits, or a pair of lanes at a time in 16 bits.
  void GenSlicePooling(uint32_t channels, PoolMode mode);
  // Moves in_base to the next band: `step` bytes on, or `last_step` into the last band when
  // `bands_left` is 1.
  void GenBandStep(GprId bands_left, uint32_t step, uint32_t last_step, GprId carry);

  // The debug record of the pooled output: for each ROI, `bins` rows of `width` elements.
  struct PooledRecord {
    uint32_t element_bytes;
    uint32_t width;
    uint32_t bins;
    uint32_t row_pitch;  // in DDR
    bool report;
    int32_t quant_delta;
  };
  void AddPooledDebugInfo(const PooledRecord& record);
  // Leaves in the node how the channel slices lie in the buffer, for the model file and the layer
  // table.
  void RecordBlocking(const RoiLayout& layout);

  Regs m_g{};
  std::vector<GprId> m_t;

  RoiMap m_map{};
  uint32_t m_din_width = 0;   // of a row of the map
  uint32_t m_row_pitch = 0;   // in DDR
  uint32_t m_unit_bytes = 1;  // of a plane's position in a word of the buffer
  bool m_is_16bit = false;
  InQuantizationMode m_in_quant_mode = IN_NO_QUANT;
};

}  // namespace tarlen
