// Loads a block of a convolution whose H stride is folded into the channels. The rows of one stride
// go into neighbouring lanes of the same words, so each is a load of its own. A folded row that the
// map does not fill is completed from the pad row, which the block keeps in its parameter words.
#pragma once

#include <cstdint>

#include "instblocknode/framework/window_block_node.h"

namespace tarlen {

struct FoldedRows {
  uint32_t fold;      // input rows in a folded row
  uint32_t pad_rows;  // of the first folded row, above the map
  uint32_t rows;      // of the map; at least one
  bool is_first_block;
};

class FoldedRowLoader {
 public:
  // `options` are those of a load into lane 0.
  FoldedRowLoader(InstBlockNode& node, const WindowRegs& regs, WorkRegs work,
                  const InputLayout& input, const LoadOptions& options, const FoldedRows& rows);

  void Generate(uint32_t planes, bool report);

 private:
  void GenPlane(uint32_t first_lane, bool report);
  void GenWholeFoldedRowLoop(uint32_t count);
  void GenRestOfFoldedRow(uint32_t rows);
  void GenMapRow(bool report = false);
  void GenPadRow(bool report = false);
  void GenLoad(InMode source, bool report);

  InstBlockNode& m_node;
  const WindowRegs& m_regs;
  const InputLayout& m_input;
  LoadOptions m_options;
  FoldedRows m_rows;

  GprId m_ram, m_rows_left, m_source;
  GprId m_zero;  // the loads' high address and offset, and also the carry of every sum
  GprId m_len;
  uint32_t m_lane = 0;  // of the next load
};

}  // namespace tarlen
