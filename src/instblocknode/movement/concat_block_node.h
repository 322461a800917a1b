// The Concat layer along the height or the width. The inputs pass one after another through the
// input buffer and the output unit, which converts them to the consumer's format.
//
// Along the height a tensor moves row block by row block, and a vector element block by element
// block. Along the width either the buffer gathers whole output rows of all inputs, which the
// output unit passes as a 1x1 average pool, or, for maps too wide for that, each input row goes
// through the halves of the buffer on its own and is stored at its column.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "instblocknode/framework/control.h"
#include "instblocknode/framework/op_block_node.h"
#include "instblocknode/movement/concat_plan.h"

namespace tarlen {

inline constexpr Status kConcatBadAxis{0xB2501};
inline constexpr Status kConcatNoAddress{0xB2502};
inline constexpr Status kConcatBadCalcType{0xB2503};
inline constexpr Status kConcatBadShape{0xB2504};
inline constexpr Status kConcatBadInputMode{0xB2505};
inline constexpr Status kConcatBadOutputMode{0xB2506};
inline constexpr Status kConcatBadActivation{0xB2509};

class ConcatBlockNode final : public OpBlockNode {
 public:
  ConcatBlockNode(OpNode& op_node, GPRManager& gprs);

 private:
  // The conversions of the loads and the stores, and the element sizes on both sides.
  struct Quant {
    InQuantizationMode load_mode = IN_NO_QUANT;
    int32_t load_delta = 0;
    OutQuantizationMode store_mode = OUT_NO_QUANT;
    int32_t store_delta = 0;
    uint32_t in_bytes = 1;
    uint32_t out_bytes = 1;
  };

  Status GenInstForBlock() override;
  Status GenMode();

  // The consumer's delta for this node, with the entry of an Eltwise consumer that first or last
  // names this node.
  int32_t ConsumerDelta(bool last_match) const;
  // The height and giant width modes move 32-bit data and convert it only when storing.
  Status SetQuantMode();
  // The store's conversion into `mode`; false for a mode that has none.
  bool SetStoreFormat(DataBitMode mode);
  // Writes the address of each input's current picture into the GPR RAM word of its index.
  void GenInputAddrWords(GprId addr, GprId offset, GprId carry, GprId index);
  void SetDebugInfo();

  Status GenHeight();
  Status CheckHeightInputs() const;
  Status SetOutputRow();
  void GenHeightBlock(uint32_t rows, bool final_block);

  Status GenVector();
  Status SetVectorQuant();
  void GenVectorTables();
  void GenVectorLoad(bool report);
  // The load skips the bytes before the input's next element.
  void SetLoadOffset(uint32_t skipped);
  void GenVectorBlockStore(uint32_t points, bool last);
  void GenLoadFromUnit(uint32_t skipped, uint32_t bytes, bool report);
  void GenMiddleBlocks(const VectorPiece& piece, uint32_t skipped);
  void GenFirstPieceLoad(std::span<const VectorPiece> pieces, size_t i, bool report);

  Status GenWidth();
  Status CheckWidthLimits() const;
  Status SetWidthQuant();
  void GenWidthPiece(uint32_t rows, bool repeated);
  void GenEnginesOn();

  // The variables of a giant width concat.
  using GiantRegs = std::array<GprVariable, 14>;
  Status GenWidthGiant();
  void GenGiantInput(GiantRegs& regs, Control& loop, size_t i, uint32_t column);
  void GenGiantRowLoad(const LoadRegs& regs);
  void GenGiantRowStore(const StoreRegs& regs, bool report);

  uint32_t m_align = 16;
  std::vector<uint32_t> m_widths, m_heights, m_channels;
  uint32_t m_total_width = 0;
  uint32_t m_total_height = 0;
  Quant m_quant;

  // A height concat: the output row in the consumer's format.
  uint32_t m_dst_row_bytes = 0;
  uint32_t m_dst_row_stride = 0;
  struct HeightRegs {
    GprId out;
    GprId t[8];
    GprId s[5];
    GprId b[7];
  } m_h{};

  // A vector concat: the registers of its program.
  struct VectorRegs {
    GprId out, in, slot, ram, len, width, high, offset, blocks_left, offset_carry;
  } m_v{};

  // A width concat: its af_type, its pieces and the registers of its program.
  AfType m_store_af_type = NO_AF;
  Mask4 m_load_mask = 1;
  WidthConcatPlan m_width_plan;
  struct WidthRegs {
    GprId load_ram, load_len, load_ddr, load_zero;
    GprId store_addr, store_len, store_height, store_width;
    GprId pool_ram, pool_len, pool_height;
    GprId t[7];
  } m_w{};
};

}  // namespace tarlen
