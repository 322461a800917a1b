// The base of the layers that stream their input through the vector unit in blocks of whole rows.
// A pass reads one half of the input buffer while the other half is filled, by the pass itself or
// by the load of the next block; then the halves swap. The last pass feeds the store to DDR, or the
// consumer's input buffer.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>

#include "instblocknode/framework/op_block_node.h"
#include "instblocknode/framework/row_blocks.h"

namespace tarlen {

inline constexpr Status kBlockExceedsBuffer{0xB0E09};
inline constexpr Status kEmptyInputLine{0xB0E0A};

// The instruction that a pass runs on each slice of a block.
struct VectorOp {
  enum Kind {
    kNop,
    kMultiplyAdd,  // with VectorRegs::factor and VectorRegs::addend
    kExp,
    kLog,
    kRelu,
    kTanh,
    kSigmoid,
    // These combine slices s and s + 2, so their block has at most two slices.
    kPairMin,
    kPairMax,
    kPairProduct,
    kPairSum,
  };

  bool IsPair() const { return kind >= kPairMin; }

  Kind kind;
  int32_t relu_slope = 0;  // of kRelu, in fixed point
  bool relu = false;       // of the pairs: a ReLU on the result
};

// The working registers. Each feeds the same operand throughout.
struct VectorRegs {
  LoadRegs load;  // `ram_addr` holds the half being filled
  StoreRegs store;
  GprId store_carry;
  GprId config;
  GprId vec_len;
  GprId addend, factor;
  GprId vec_src;  // holds the half being read
};

// The limits of a layer whose input comes from DDR, and its own words for a breach of them.
struct InputRules {
  uint32_t block_points = kIbdTotalPoints;
  uint32_t vector_element_bytes = kPointBytes;  // gives the row width of a vector input
  Status too_wide;
  const char* too_wide_message = "the width should be smaller than ibd total points.\n";
  Status bad_layout;
  const char* bad_bond_message;
  const char* not_a_vector_message = "vector should be stored in channel dim.\n";
  std::optional<Status> not_a_vector;  // bad_layout where left out
};

class VectorBlockNode : public OpBlockNode {
 public:
  using OpBlockNode::OpBlockNode;

  // Always leaves kBond0 in `bond`, which tells a vector producer that no FIFO is needed.
  Status IsM2M(BondType& bond) override;
  Status M2MSetIBDPara(IBDParaTableItem& row) override;
  Status M2MDataLoad(const LoadRegs& regs, uint32_t count, bool last) override;

 protected:
  using GenPasses = std::function<void(uint32_t rows)>;

  Status Analyse() { return SetQuantModeForVpu(m_quant); }

  // Fills m_regs. The registers are held for as long as the result lives.
  [[nodiscard]] std::array<ScopedGpr, 15> GetRegs();

  // The whole data path. Each block goes through `gen_passes`, if any, and then through `last_op`
  // on its way out. The output address and the output unit's row are set up by the caller.
  Status GenRowPipeline(const InputRules& rules, const VectorOp& last_op,
                        const GenPasses& gen_passes = {});

  void SetDebugInfo();

  // ---- Steps of the pipeline that a layer may replace ----

  // All that stands before the first load from DDR.
  virtual void GenLoadSetUp();
  // Loads the block after the one that is being stored.
  virtual void GenNextLoad(uint32_t rows);
  // Whether the result is stored as one vector, not row by row. A layer may refuse its consumer's
  // layout here.
  virtual bool StoresVector(const VectorOp& op);
  // The last pass, into the input buffer of a convolution.
  virtual void GenInstForConvM2M(const VectorOp& op, uint32_t rows);

  // ---- The parts of the pipeline, for layers with a schedule of their own ----

  // Sets m_input and m_ibd_row_bytes from the node's bond type.
  Status PlanInputLines(const InputRules& rules);
  RowBlocks CutRows(uint32_t block_points) const;

  // Makes the input that the producer has left in the buffer the half being read.
  void TakeInputFromBuffer();
  // Clears the load's high word and offset, and names the half being filled.
  void ResetLoadRegs();
  // Loads the next `rows` rows of m_input, one slice after another.
  void GenDataLoadForBlock(uint32_t rows, int32_t delta, uint32_t first_slice = 0,
                           bool report = true);
  // The same for any lines of `element_bytes` wide elements, from `regs.ddr_low` on. `options`
  // gives all but the slice masks and the data mode; only the last load reports, if it does. Where
  // the next load starts on lines of its own, the offset is left at 1.
  void GenLineLoads(LineWalker& lines, const LoadRegs& regs, uint32_t rows, uint32_t element_bytes,
                    uint32_t first_slice, LoadOptions options, bool next_starts_afresh = false);

  // A pass into the half being filled. GenPass also waits for it and swaps.
  void GenInstForM2M(const VectorOp& op, uint32_t rows, uint32_t src_slice = 0,
                     uint32_t des_slice = 0);
  void GenPass(const VectorOp& op, uint32_t rows);
  // A pass to DDR, which moves the output address on.
  void GenDataStoreForBlock(const VectorOp& op, uint32_t rows, bool report);
  // Offers the last block to the consumer, and hands it over or stores it.
  Status GenLastBlock(const VectorOp& op, uint32_t rows);
  void GenInstForVector(const VectorOp& op, uint32_t slice);

  void WaitForLoad() { Wait(LoadDoneFlag(m_ping_pong)); }
  void WaitForPass() { Wait(FLAG_REG_DOUT_DONE, LoadDoneFlag(m_ping_pong)); }
  void SwapHalves();

  VectorRegs m_regs{};
  VpuQuant m_quant;
  int32_t m_in_delta = 0;  // of the pipeline's loads
  LineWalker m_input;
  uint32_t m_ibd_row_bytes = 0;
  bool m_ping_pong = false;  // the half being filled; true is pong

 private:
  uint32_t PointsOf(uint32_t rows) const { return rows * m_op_node.m_output_width; }
  bool CheckFits(uint32_t points, uint32_t first_slice, uint32_t slices);
  void GenStoreShape(uint32_t units, uint32_t height, uint32_t width);
  void GenAwaitedVector(const VectorOp& op, uint32_t slice);
  void GenLookup(uint32_t slice, int32_t lower_bound);
  void GenBlocksBeforeLast(const RowBlocks& blocks, const VectorOp& last_op,
                           const GenPasses& gen_passes);
  Status CheckHasProducer() const;
  bool HasWideProducer() const;
  uint32_t FifoRowBytes() const;
};

}  // namespace tarlen
