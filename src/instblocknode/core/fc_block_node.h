// A fully connected (inner product) layer. The items of a batch go through the input buffer in
// passes; each pass loads the input block by block, streams the block's weights through the two
// halves of the parameter RAM, and adds the block's results to the partial sums of the blocks
// before it. The last block applies the bias and the activation.
//
// Recurrent layers run the same code for their inner products, from registers of their own.
#pragma once

#include <array>
#include <cstdint>
#include <iosfwd>
#include <memory>

#include "instblocknode/core/fc_plan.h"
#include "instblocknode/framework/op_block_node.h"

namespace tarlen {

class FCBlockNode : public OpBlockNode {
 public:
  // A pass serves at most `max_batch_num` items, at least 1.
  FCBlockNode(OpNode& op_node, GPRManager& gprs, uint32_t max_batch_num = kFcMaxBatchNum);
  ~FCBlockNode() override;

  void PrintInfo(std::ostream& os) const override;

  // The code for a recurrent layer, whose registers hold the input and output addresses and the
  // number of batch items. All 32 registers are put aside in the GPR RAM for the while.
  Status GenInstForBlockCall(GprId in_reg, GprId out_reg, GprId batch_reg);

  const FcPlan& GetPlan() const { return m_plan; }

 private:
  // The registers of the whole layer.
  struct LayerRegs {
    GprId scratch;       // comparisons, the middle-block counter, address products
    GprId in_addr;       // DDR, low word of the block's input
    GprId out_addr;      // DDR, of the pass's results
    GprId partial_addr;  // DDR, of the pass's partial sums
    GprId index_addr;    // DDR, of the block's parameter index entries
    GprId in_high;       // high word of the input address; carry; landing point
    GprId pass_items;    // batch items of this pass
    GprId items_left;    // batch items still to come
    GprId passes_done;
  };

  // The registers of one data batch, by their role in the weight streaming.
  enum BatchReg : size_t {
    kIndexBlocksLeft,
    kCond,
    kReadCount,
    kIndexAddr,  // DDR, of the next index block
    kCursor,     // GPR RAM word of the index entry read next
    kParaAddr,   // DDR, of the current weight load
    kParaLen,    // bytes of the current weight load; the scratch carry
    kBank,       // the half of the parameter RAM that the next load fills
    kReadLen,
    kReadAddr0,
    kReadAddr1,
    kValidAddr,
    kCalcAddr,
    kCalcReadLen,
    kCalcLen,
    kLoadsLeft,
    kKernelRounds,
    kReadsLeft,
    kBatchRegCount
  };
  using BatchRegs = std::array<GprId, kBatchRegCount>;

  Status GenInstForBlock() override;
  Status GenInstForBlockFc(GprId in_reg, GprId out_reg, GprId batch_reg, bool is_call);
  Status SliceBlock();
  Status SetDebugInfo();
  // The registers of a recurrent layer's code come from a manager of the call's own.
  GPRManager& WorkGprs() { return m_call_gpr_manager ? *m_call_gpr_manager : GetGprManager(); }

  void GenPassAddresses(const LayerRegs& k, GprId in_reg, GprId out_reg, bool is_call);
  void GenBlocks(const LayerRegs& k);
  void GenLastBlock(const LayerRegs& k);
  Status GenInstForDataBatch(const LayerRegs& k, FcColumnId column, uint32_t ibd_row);

  // Weight streaming.
  void LoopParaLoad(const BatchRegs& b, uint32_t valid_addr, uint32_t start_addr);
  void GenInstForParaRead(const BatchRegs& b, uint32_t valid_addr, GprId batch_reg);
  void GenInstForHighQuantBias(const BatchRegs& b, bool has_bias, uint32_t outputs);
  void GenIndexBlocks(const BatchRegs& b, const FcColumn& column, GprId batch_reg, bool is_last);
  void GenLastIndexBlock(const BatchRegs& b, const FcColumn& column, GprId batch_reg);
  void GenLastLoadCalc(const BatchRegs& b, const FcColumn& column, GprId batch_reg);
  void GenCompute(const BatchRegs& b, bool has_bias, GprId batch_reg);
  void GenReadAddrReset(const BatchRegs& b, uint32_t valid_addr, uint32_t start_addr);
  void GenReadBank(const BatchRegs& b, uint32_t start_addr, GprId bank);
  void GenNextEntry(const BatchRegs& b);

  // Tables, input loads and the accumulation.
  Status GenGlobalPara(const BatchRegs& b, uint32_t ibd_row, const FcColumn& column, GprId in_low,
                       GprId in_high, GprId out_reg, GprId batch_reg);
  void GenItemLoads(const BatchRegs& b, const FcColumn& column, GprId in_low, GprId in_high);
  Status GenInstForNeedAdd(const FcColumn& column, const BatchRegs& b, GprId sum_a_reg,
                           GprId sum_b_reg, GprId batch_reg);
  void GenPartialSumLoads(const BatchRegs& b, uint32_t sum_bytes, bool last_group);
  void GenSumRoundTrip(const BatchRegs& b, uint32_t outputs, uint32_t sum_bytes, bool last_group);
  Status GenGroupSum(const BatchRegs& b, uint32_t outputs, bool last_group, bool with_af,
                     int32_t af_a);
  Status GenAfInst(const BatchRegs& b, int32_t af_a);
  // The 16-byte units of a row of `outputs` results; partial sums take 4 bytes each.
  std::optional<uint32_t> ResultUnits(uint32_t outputs, bool partial) const;

  FcPlan m_plan;

  InQuantizationMode m_quant_mode_ibd = IN_NO_QUANT;
  int32_t m_quant_delta_ibd = 0;
  OutQuantizationMode m_quant_mode_dout = OUT_NO_QUANT;
  int32_t m_quant_delta_dout = 0;
  bool m_need_upload = false;

  uint32_t m_input_addr_high = 0;
  uint32_t m_input_addr_low = 0;
  uint32_t m_output_addr = 0;  // of a recurrent layer's code, the register that holds it

  bool m_is_last_block = false;    // while the last block's data batch is written
  bool m_high_quant_bias = false;  // likewise, with binary or ternary weights in 8 bit
  bool m_is_recurrent_fc = false;
  std::unique_ptr<GPRManager> m_call_gpr_manager;
};

}  // namespace tarlen
