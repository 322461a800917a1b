// The Upsample layer, on data laid out channel last: a line holds the W feature channels of one
// position, and a channel of the node is H such lines. Output line 2h + dx of output channel
// 2c + dy comes from input line h of channel c.
//   With one producer, every line is written to all four of its places.
//   With a second producer, the mask of a max pooling, each place gets the line times the mask
//   plane of that place (2 dy + dx), which the pooling left as four maps of the input's shape.
// The map goes through the input buffer in pieces of whole lines of one channel.
#pragma once

#include <optional>

#include "instblocknode/framework/control.h"
#include "instblocknode/framework/op_block_node.h"

namespace tarlen {

struct UpsamplingPlan {
  uint32_t width = 0;  // elements of a line
  uint32_t height = 0;
  uint32_t channel = 0;
  uint32_t groups_per_line = 0;  // of 16 elements
  uint32_t lines_per_piece = 0;

  uint32_t feature_line_bytes = 0, feature_line_stride = 0, feature_channel_stride = 0;
  uint32_t mask_line_bytes = 0, mask_line_stride = 0, mask_channel_stride = 0;
  uint32_t mask_plane_stride = 0;
  uint32_t output_line_bytes = 0, output_line_stride = 0, output_channel_stride = 0;
  uint32_t output_rest_units = 0;
};

class UpsamplingBlockNode final : public OpBlockNode {
 public:
  using OpBlockNode::OpBlockNode;

  const UpsamplingPlan& GetPlan() const { return m_plan; }

 private:
  // The place of a piece at run time.
  struct Piece {
    GprVariable& channel;
    GprVariable& line;
    GprVariable& count;
  };
  // The next piece's place, and the pieces that load and that store.
  struct PieceIterator {
    explicit PieceIterator(InstBlockNode& owner)
        : next_line(owner),
          next_channel(owner),
          store_line(owner),
          store_channel(owner),
          store_count(owner),
          load_line(owner),
          load_channel(owner),
          load_count(owner) {}
    GprVariable next_line, next_channel, store_line, store_channel, store_count, load_line,
        load_channel, load_count;
    Piece Load() { return {load_channel, load_line, load_count}; }
    Piece Store() { return {store_channel, store_line, store_count}; }
  };

  Status GenInstForBlock() override;
  // Checks, works out the plan and sets up what both programs share; and ends the layer.
  Status GenProgramStart(bool segnet, GprVariable& out_addr);
  void GenProgramEnd();
  Status GenInstForBlockSegnet();
  Status GenInstForBlockDarknet();
  Status RunChecksSegnet();
  Status RunChecksDarknet();
  Status CheckEnds() const;
  Status CheckBonds(size_t producers) const;
  Status SetUpQuantizationModesDarkOrSegnet();
  Status InitParameters(bool segnet);
  void SetDebugInfo();

  void InitTables();
  void SetIbdLines(uint32_t line_stride, uint32_t line_bytes);
  void SetIbdTableFeatureDdr() {
    SetIbdLines(m_plan.feature_line_stride, m_plan.feature_line_bytes);
  }
  void SetIbdTableMaskDdr() { SetIbdLines(m_plan.mask_line_stride, m_plan.mask_line_bytes); }
  void SetIbdTableM2M();
  void SetDoutRestUnits(uint32_t units);
  void SetDoutTableDdr() { SetDoutRestUnits(m_plan.output_rest_units); }
  void SetDoutTableM2M() { SetDoutRestUnits(0); }

  void StartPieces(PieceIterator& pieces);
  void GenNextPieceLoad(PieceIterator& pieces, GprVariable& more, Control& loop);
  bool HasOnePiece() const;
  void AdvancePiece(PieceIterator& pieces);
  // Loads the lines of a piece one after another into the buffer: of the feature map without a
  // plane, else of that plane of the mask, which the odd planes finish with the reporting load.
  void GenLoadLines(const Piece& piece, std::optional<uint32_t> plane);
  void GenCalculate(const GprVariable& count);
  void GenMaskProduct(const GprVariable& src, const GprVariable& des, const GprVariable& len,
                      Mask4 mask, uint32_t des_slice);
  void GenCalculateDarknet(const GprVariable& count);
  // Stores the copies of a piece: copy k, of `copies`, goes to output row `rows[k]` (2 dy + dx).
  void GenSaveDataDdr(const Piece& piece, const GprVariable& out_addr, uint32_t first_row,
                      uint32_t copies, bool last);

  UpsamplingPlan m_plan;
  OpNode* m_feature_node = nullptr;
  OpNode* m_mask_node = nullptr;
  uint32_t m_feature_addr = 0;
  uint32_t m_mask_addr = 0;
  ScopedGpr m_scratch;
  VpuQuant m_quant;
  int32_t m_load_delta = 0;
  uint32_t m_output_elem_bytes = 0;
};

}  // namespace tarlen
