// The Permute layer, in the two orders that the accelerator supports:
//   0231: (N, C, H, W) to (N, H, W, C). The loads place each channel in its own byte lane of the
//         lines that hold one position, and the lines of a position are stored as one output row.
//   0312: (N, C, H, W) to (N, W, C, H). Input rows come in unchanged; pooling passes that read one
//         byte lane of every buffered row write the output rows. It runs once per batch item, or
//         once per proposal behind an ROI pooling layer.
#pragma once

#include "instblocknode/framework/op_block_node.h"
#include "instblocknode/movement/permute_plan.h"

namespace tarlen {

// Order 0312 on data whose column stores would reach past the channels that they write.
inline constexpr Status kPermuteStoresOutside{0xB1F06};

class PermuteBlockNode final : public OpBlockNode {
 public:
  using OpBlockNode::OpBlockNode;

  const PermutePlan& GetPlan() const { return m_plan; }

 private:
  // A run of channels that one half of the buffer holds at a time.
  struct Chunk {
    uint32_t start, count;
    uint32_t End() const { return start + count; }
  };
  // Rows of the input in the buffer: the first and the count, at run time.
  struct Window {
    GprVariable& start;
    GprVariable& count;
  };

  Status GenInstForBlock() override;
  Status RunChecks() const;
  Status SetUpQuantizationModesVpu();
  Status SetUpQuantizationModesMivo();
  void SetDebugInfo(bool is_0231);

  void InitIbdTableLoad();

  // ---- Order 0231 ----
  void InitParametersFor0231(GprVariable& in_addr, GprVariable& out_addr);
  void GenInstForBlockFor0231(GprVariable& in_addr, GprVariable& out_addr);
  void GenVarLengthPrologue(GprVariable& in_addr, GprVariable& out_addr);
  // The store window takes the load window, which moves on to the next `window_rows` of `total`.
  void AdvanceWindow(GprVariable& ptr, const Window& load, const Window& store, uint32_t total);
  void GenDataLoadFor0231(const GprVariable& in_addr, const Window& window, const GprVariable& half,
                          const Chunk& chunk, uint32_t lane, bool last);
  void GenSaveDataFor0231(const GprVariable& out_addr, const Window& window,
                          const GprVariable& half, const Chunk& chunk, const GprVariable& position,
                          bool last, bool last_chunk);
  // One side of the interleaved moves: the address, the rows and half of the buffer, the channels.
  struct ChunkSide {
    const GprVariable& addr;
    const Window& window;
    const GprVariable& half;
    const Chunk& chunk;
  };
  void GenMixtureLoadStoreFor0231(const ChunkSide& load, const ChunkSide& store, bool last_chunk);
  void GenStoreLoop0231(const GprVariable& out_addr, const Window& store,
                        const GprVariable& store_half, const Chunk& chunk, GprVariable& position,
                        uint32_t end, bool last_chunk);
  void UpdateIbdTableLoad(uint32_t channels);
  void UpdateDoutTableLoad();
  // Keeps the line index inside the buffer: past line 2047 it goes on in the other half.
  void GenLineWrap(GprVariable& line);

  // ---- Order 0312 ----
  // What a column store writes: with `rows`, the output rows of a window of whole channels;
  // without, output row `row` of the channels from `column` on.
  struct ColumnStore {
    const GprVariable& out_addr;
    const Window* rows = nullptr;
    const GprVariable* row = nullptr;
    const GprVariable* column = nullptr;
    const GprVariable& half;
    uint32_t slice_size = 0;
  };
  // The registers of loads that bring one channel plane each.
  struct ChannelLoads {
    explicit ChannelLoads(InstBlockNode& owner)
        : zero(owner),
          low(owner),
          high(owner),
          offset(owner),
          len(owner),
          ram(owner),
          count(owner),
          more(owner) {}
    GprVariable zero, low, high, offset, len, ram, count, more;
  };

  Status InitParametersFor0312(GprVariable& in_addr, GprVariable& out_addr);
  void GenInstForBlockFor0312WholeMap(GprVariable& in_addr, GprVariable& out_addr);
  void GenInstForBlockFor0312Slice(GprVariable& in_addr, GprVariable& out_addr);
  // Where the slices load from and store to: a row, a column and a half of the buffer each.
  struct SliceCursor {
    GprVariable& row_load;
    GprVariable& column_load;
    GprVariable& load_half;
    GprVariable& row_store;
    GprVariable& column_store;
    GprVariable& store_half;
  };
  void GenSliceLoad0312(const GprVariable& in_addr, const SliceCursor& at, uint32_t size);
  void GenSliceStore0312(const GprVariable& out_addr, const SliceCursor& at, uint32_t size,
                         bool last);
  // The store takes the slice just loaded, and the load moves on by a slice into the other half.
  void NextSlice0312(const SliceCursor& at);
  // Installs the label register and loads both table rows.
  void LoadTables0312(uint32_t din_w_ram_offset);
  bool FollowsRoiPooling() const;
  void GenDataLoadFor0312WholeMap(const GprVariable& in_addr, const Window& window,
                                  const GprVariable& half, bool peel_last);
  ChannelLoads StartChannelLoads(const GprVariable& in_addr, const Window& window,
                                 const GprVariable& half);
  void GenChannelLoad(ChannelLoads& loads, bool report);
  void GenChannelLoadsLeft(ChannelLoads& loads, bool peel_last);
  void GenMixtureLoadStoreFor0312WholeMap(const GprVariable& in_addr, const GprVariable& out_addr,
                                          const Window& load, const GprVariable& load_half,
                                          const Window& store, const GprVariable& store_half);
  void GenDataLoadFor0312Slice(const GprVariable& in_addr, const GprVariable& row,
                               const GprVariable& column, const GprVariable& half, uint32_t size,
                               bool peel_last);
  // Enables the first `engines` pooling engines on the output's columns, and disables the rest.
  void GenPoolMatrixSetInst(uint32_t engines);
  void InitDoutMivoTable(uint32_t din_w_ram_offset);
  void GenColumnStore(const ColumnStore& target, uint32_t columns, uint32_t lane, bool last);
  void GenColumnSweep(const ColumnStore& target, uint32_t columns, bool last);
  void GenRoiBlock(const GprVariable& batch, const GprVariable& batch_left, GprVariable& out_addr,
                   const GprVariable& out_origin);
  void GetRoiInfoAddr(GprVariable& addr_high, GprVariable& addr_low);
  void GenLoadRoiInfo(const GprVariable& addr_high, const GprVariable& addr_low,
                      const GprVariable& count);
  void GetProposalIndex(GprVariable& index, const GprVariable& batch,
                        const GprVariable& batch_left);

  PermutePlan m_plan;
  ScopedGpr m_scratch;  // the label register, and the sink of unused second results
  InQuantizationMode m_in_quant_mode = IN_NO_QUANT;
  int32_t m_in_quant_delta = 0;
  OutQuantizationMode m_out_quant_mode = OUT_NO_QUANT;
  int32_t m_out_quant_delta = 0;
  BondType m_next_bond = BondType::kBond0;
};

}  // namespace tarlen
