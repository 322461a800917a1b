// The mask of a 2 x 2 max pooling of stride 2, for the unpooling that follows it: for every window
// and channel, which of the four positions holds the maximum, the first among equal ones. The map
// arrives with its channels along the width, so that a row holds one pixel of every channel, and
// the result is four blocks of bytes, one for each position.
//
// Blocks of rows of a pair of planes stream through the two halves of the input buffer. The four
// positions of a block go into the four columns of its half, and the vector unit compares them
// column against column, each result travelling back into the other half.
#pragma once

#include <cstdint>

#include "instblocknode/framework/control.h"
#include "instblocknode/framework/op_block_node.h"

namespace tarlen {

class PoolingMaskNode : public OpBlockNode {
 public:
  using OpBlockNode::OpBlockNode;

  uint32_t GetRowsPerBlock() const { return m_rows_per_block; }

 private:
  // Where a block lies: its first row and first plane, its rows, and its half.
  struct Block {
    GprVariable& row;
    GprVariable& plane;
    GprVariable& rows;
    GprVariable& half;
  };

  // One step of the comparison: a vector instruction of `len` entries from `src`, whose results
  // the output unit returns into `column` of the entries from `des`.
  struct Step {
    const GprVariable& src;
    const GprVariable& des;
    const GprVariable& len;
    const GprVariable& final_bank;
    const GprVariable& first_bank;
    uint32_t mask;
    uint32_t column;
    bool no_first_wait = false;
    bool final_wait = false;
  };
  enum class StepOp { kNop, kNot, kAnd, kOr, kGt, kEq };

  Status GenInstForBlock() override;
  Status RunChecks();
  void InitParameters();
  void SetDebugInfo();

  void MWaitPingPongLoad(const GprVariable& half);
  void SetIbdTableDdr();
  void SetIbdTableM2M();
  void SetDoutTableDdr();
  void SetDoutTableM2M();
  void GenConfig(RegNumList config, uint32_t value);

  // The pointers of the next block, and of the block to store.
  struct Pointers {
    GprVariable& plane_pair;  // first plane of the next pair
    GprVariable& next_row;    // in the pair
  };
  void GenUpdatePointers(Pointers next, const Block& load, const Block& store);
  void MLoadDataFromDdrDiffMask(uint32_t position, const Block& block);
  void GenLoadDataDdr(const Block& block);
  void MSaveDataToDdrDiffMask(uint32_t position, const Block& block, bool report);
  void GenSaveDataDdr(const Block& block, bool report);
  void GenMixLoadSaveDdr(const Block& load, const Block& store);

  void GenMaxNumPosition(const GprVariable& rows, GprVariable& half);
  struct ComparisonRegs {
    const GprVariable& src;
    GprVariable& des;
    const GprVariable& len;
    const GprVariable& bank;
  };
  void GenPositionComparisons(const ComparisonRegs& regs, const GprVariable& lines);
  void SetRegionsLen(GprVariable& len, const GprVariable& region_len, uint32_t regions);
  void SetAtRegion(GprVariable& reg, const GprVariable& lines, uint32_t line_steps,
                   const GprVariable& bank);
  void GenStep(StepOp op, const Step& step);

  ScopedGpr m_own_gpr;
  uint32_t m_width = 1, m_channels = 1, m_height = 1;  // W is the map's channels
  uint32_t m_input_bytes = 1;
  InQuantizationMode m_load_quant_mode = IN_NO_QUANT;
  uint32_t m_lines_per_row = 0;
  uint32_t m_rows_per_block = 0;
  uint32_t m_input_row_bytes = 0, m_input_row_stride = 0, m_input_plane_bytes = 0;
  uint32_t m_output_row_bytes = 0, m_output_row_stride = 0, m_output_plane_bytes = 0;
  uint32_t m_mask_block_bytes = 0;
  uint32_t m_output_rest = 0;
};

}  // namespace tarlen
