// Local response normalisation across channels, y = x / (k + alpha / n * sum(x^2))^beta. Each slice
// of a channel is one vector. The squares already carry alpha / n, and a window of them is kept as
// a running sum that takes one square in and gives one up per channel. The power and the division
// are a multiplication and a subtraction in the accelerator's non-linear number format.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "instblocknode/framework/gpr_variable.h"
#include "instblocknode/framework/op_block_node.h"
#include "instblocknode/normalization/lrn_plan.h"

namespace tarlen {

class LrnBlockNode final : public OpBlockNode {
 public:
  LrnBlockNode(OpNode& op_node, GPRManager& gprs) : OpBlockNode(op_node, gprs) {}

  const LrnPlan& GetPlan() const { return m_plan; }

 private:
  // Vector RAM: two banks, each of slots of four lanes. A slot is as many RAM lines as the slice
  // vector needs. Each step below reads bank `bank ^ 1` and writes its result, through the output
  // unit, into bank `bank`.
  struct VectorStep {
    enum Kind { kAdd, kMultiply, kCopy, kMultiplyAdd } kind;
    uint32_t src_slot;
    uint32_t mask;  // lanes A and B as 4A + B, or one lane
    uint32_t des_slot, des_lane, bank;
    OutQuantizationMode quant = OUT_NO_QUANT;  // of the result on its way back
    int32_t delta = 0;
    int32_t addend = 0, factor = 0;  // of kMultiplyAdd
    EmadDataMode emad_mode = EMAD_INT;
  };

  // The slot and lane of a place in the ring of five squares.
  struct RingPlace {
    uint32_t slot, lane;
  };

  Status GenInstForBlock() override;
  void SetDebugInfo();

  VectorStep Add(uint32_t src_slot, uint32_t a, uint32_t b, uint32_t des_slot, uint32_t des_lane,
                 uint32_t bank) const;
  VectorStep Square(uint32_t src_slot, uint32_t a, uint32_t des_slot, uint32_t des_lane) const;
  VectorStep Copy(uint32_t src_slot, uint32_t lane, uint32_t des_slot, uint32_t des_lane,
                  uint32_t bank) const;
  // Into the non-linear format, with the delta of the scale or of x.
  VectorStep Convert(uint32_t src_slot, uint32_t lane, uint32_t des_slot, uint32_t des_lane,
                     uint32_t bank, bool scale) const;
  // x * factor + addend.
  static VectorStep MultiplyAdd(uint32_t src_slot, uint32_t lane, uint32_t des_slot,
                                uint32_t des_lane, uint32_t bank, int32_t addend, int32_t factor,
                                EmadDataMode mode);
  // x * sqrt(alpha / n) into bank 1 slot 1.
  VectorStep ScaleX(uint32_t x_lane, uint32_t des_lane) const;
  // S + k into bank 0, and beta times a non-linear S into bank 1.
  VectorStep AddK(uint32_t src_slot, uint32_t lane, uint32_t des_slot, uint32_t des_lane) const;
  VectorStep Power(uint32_t src_slot, uint32_t lane, uint32_t des_slot, uint32_t des_lane) const;

  void GenVectorStep(uint32_t n, const VectorStep& step);
  // The store to the output unit and the load back into slot `des_slot` of `bank`. The store's
  // address register keeps what the step before left in it.
  void GenM2MTransfer(uint32_t n, uint32_t des_slot, uint32_t des_lane, uint32_t bank,
                      OutQuantizationMode quant = OUT_NO_QUANT, int32_t delta = 0);
  // Lane A minus lane B of bank 0 into bank 1, linear.
  void GenSubtract(uint32_t n, uint32_t src_slot, uint32_t a, uint32_t b, uint32_t des_lane);
  // x / S^beta of the next output channel to DDR: lane 1 minus lane `power_lane` of bank 1 slot 1.
  void GenOutput(uint32_t n, uint32_t power_lane, bool report);
  void GenNonLinearOutput(uint32_t n, uint32_t power_lane, bool report);
  // The difference goes through 16-bit non-linear data back to linear 32 bits, which are stored.
  void GenOutput32Bit(uint32_t n, uint32_t power_lane, bool report);
  void GenOutputStore(bool quantised, bool report);
  void GenRestUnits();

  // The first three channels of a slice into lanes 0 to 2 of bank 0 slot 0, and one more.
  void GenDataLoad(bool last_height, bool last_width);
  void GenLoadOneChannel(uint32_t lane);
  void GenInputConfig();
  void GenChannelLoad(uint32_t lane, bool report);

  // Local size 5.
  void GenInstForChannelNormalFive();
  void GenWidthSliceLoop(bool last_height);
  void GenInstForChannelNormalFiveBlock(uint32_t n);
  void GenFullWindow(uint32_t n, uint32_t x_lane, uint32_t ring, bool last);
  void GenGrowingWindow(uint32_t n, uint32_t x_lane, uint32_t squares);
  void GenShrinkingWindow(uint32_t n, uint32_t x_lane, uint32_t ring, uint32_t xs, bool report);
  void GenInstForLastChannelFive(uint32_t n, bool report);
  void GenInstForChannelLessThanFive(uint32_t n, bool report);

  // ---- Local sizes 3 and 7: whole rows of a channel in RAM 0, in register variables ----

  // One vector operation of a schedule: the moves of its operands, then the operation.
  struct RowStep {
    enum Kind { kMultiplyAdd, kMultiply, kAdd, kSubtract, kCopy, kConvert } kind;
    std::optional<uint32_t> src, des;
    std::optional<int32_t> a, b;  // of kMultiplyAdd: factor and addend
    bool pong;
    uint32_t mask, lane;
    bool non_linear = false;  // kMultiplyAdd
    bool m20 = false;         // kMultiplyAdd; kConvert: with the delta of the scale
    bool des_first = false;   // moves des before src
  };

  // The registers of one schedule step.
  struct StepVars {
    GprVariable src, des, len, load_channel, store_channel, a, b;
  };

  Status InitParameter(uint32_t load_points);
  StepVars MakeStepVars();
  void GenRowSteps(StepVars& vars, std::span<const RowStep> steps);
  void GenRowStep(StepVars& vars, const RowStep& step);
  void GenMemoryStore(const GprVariable& units, const GprVariable& width, const RowStep& step);
  void GenMemoryLoad(const GprVariable& des, const GprVariable& bytes, uint32_t lane);
  void GenRestUnitsConfig(uint32_t units);
  void LoadTensorData(const GprVariable& channel, const GprVariable& row, const GprVariable& rows,
                      uint32_t lane);
  void GenInstForNextHeightSlice(GprVariable& first_row, GprVariable& slice_first_row,
                                 GprVariable& rows);
  // x(c) over P(c) to DDR: RAM 1 lanes 1 and 2, or RAM 0 lanes 2 and 3 for the last channel of
  // local size 3.
  void GenSave(StepVars& vars, const GprVariable& row, const GprVariable& rows, uint32_t ram_row,
               uint32_t lane, bool is_last);
  void GenSaveDataVvEsubNonLinear(const GprVariable& channel, const GprVariable& row,
                                  const GprVariable& rows, bool is_last);
  void GenSaveData32Bit(const GprVariable& channel, const GprVariable& row, const GprVariable& rows,
                        const GprVariable& len, uint32_t ram_row, uint32_t lane, bool is_last);
  void AssignChannelRowAddr(GprVariable& des, GprId base, const GprVariable& channel,
                            const GprVariable& row, uint32_t channel_stride, uint32_t row_stride);

  // The variables of the row-slice loop that the steps read.
  struct SliceVars {
    const GprVariable& row;           // the first of the slice
    const GprVariable& rows;          // in the slice
    const GprVariable& channel_base;  // of the pass of the channel loop
  };
  struct RowSchedule;
  Status GenRowSliceLoop(const RowSchedule& schedule);

  Status GenInstForChannelNormalThree();
  void FirstCalForSituationThree(const GprVariable& row, const GprVariable& rows);
  void SecondCalForSituationThree(const GprVariable& row, const GprVariable& rows);
  void MiddleCalForSituationThree(const GprVariable& row, const GprVariable& channel_base,
                                  const GprVariable& rows, uint32_t k);
  void LastCalForSituationThree(const GprVariable& row, const GprVariable& rows);

  Status GenInstForChannelNormalSeven();
  void FirstCalForSituationSeven(const GprVariable& row, const GprVariable& rows);
  void SecondToForthCalForSituationSeven(const GprVariable& row, const GprVariable& rows,
                                         uint32_t n);
  void MiddleCalForSituationSeven(const GprVariable& row, const GprVariable& channel_base,
                                  const GprVariable& rows, uint32_t k);
  void LastCalForSituationSeven(const GprVariable& row, const GprVariable& rows, uint32_t i);
  void LastCalForChannellessThanSeven(const GprVariable& row, const GprVariable& rows, uint32_t i);

  uint32_t SliceWidth() const;
  uint32_t SliceRows() const;
  uint32_t SliceInputBytes() const;

  LrnPlan m_plan;
  bool m_is_last_height_slice = false;
  bool m_is_last_width_slice = false;

  // Held for the whole layer.
  GprId m_load_offset_reg = kNoGpr;  // the byte offset of the width slice within 16 bytes
  GprId m_height_loop_reg = kNoGpr;
  GprId m_width_loop_reg = kNoGpr;
  GprId m_input_base_reg = kNoGpr;  // of the slice
  GprId m_input_addr_reg = kNoGpr;  // of the next channel to load
  GprId m_output_base_reg = kNoGpr;
  GprId m_output_addr_reg = kNoGpr;  // of the next channel to store
  GprId m_channel_loop_reg = kNoGpr;
  std::array<GprId, 5> m_g{};  // scratch, g0 to g4

  LrnRowPlan m_rows;
  // The address register of the memory-to-memory transfers, whose value they do not read, and
  // the label register of the schedule's loops.
  ScopedGpr m_scratch_gpr;
};

}  // namespace tarlen
