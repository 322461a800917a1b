// The Power layer, y = (shift + scale * x) ^ power, for the powers 0, +-0.5, +-1, +-2 and +-3. Each
// block of data goes through a short chain of vector instructions between the two buffer halves;
// the last one streams to DDR. The middle blocks share one copy of the block's code in a loop.
#pragma once

#include <cstdint>
#include <iosfwd>

#include "instblocknode/activation/power_plan.h"
#include "instblocknode/framework/op_block_node.h"

namespace tarlen {

// One vector instruction of a power's chain.
struct PowerStage;

class PowerBlockNode final : public OpBlockNode {
 public:
  PowerBlockNode(OpNode& op_node, GPRManager& gprs);

  void PrintInfo(std::ostream& os) const override;

  // Always reads its input from DDR, and serves no producer.
  Status IsM2M(BondType& bond) override;
  Status M2MSetIBDPara(IBDParaTableItem& row) override;
  Status M2MDataLoad(const LoadRegs& regs, uint32_t count, bool last) override;

 private:
  // The registers that a block is given.
  struct BlockRegs {
    GprId half, in_high, in_low, out;
  };
  // The registers that a block takes: the vector length, the half being read, the two scalars and
  // the half that holds the current value.
  struct StageRegs {
    GprId len, src, first, second, value;
    GprId out;
  };
  Status GenInstForBlock() override;
  Status SetDebugInfo();
  Status GenInstPower();
  Status GenInstForBlockData(const PowerBlock& block, const BlockRegs& regs);
  Status GenStages(const PowerBlock& block, const StageRegs& regs, bool last);
  Status GenStage(const PowerStage& stage, const PowerBlock& block, const StageRegs& regs,
                  bool last);
  Status CalcDoutLenth(const PowerBlock& block, bool last, uint32_t& units) const;
  void GenInstForDout2Ddr(const PowerBlock& block, uint32_t units, GprId out, bool last);
  void GenInstForM2mLoadStore(const PowerBlock& block, GprId out, GprId half, Mask4 mask_start);
  void GenInstForM2mWaitFlag(GprId half);

  double m_power, m_scale, m_shift;
  bool m_is_vector = false;
  bool m_is_m2m_prev = false;
  bool m_is_m2m_ping_prev = false;
  uint32_t m_input_addr_high = 0, m_input_addr_low = 0, m_output_addr = 0;
  InQuantizationMode m_quant_mode_ibd = IN_NO_QUANT;
  int32_t m_quant_delta_ibd = 0;
  OutQuantizationMode m_quant_mode_dout = OUT_NO_QUANT;
  int32_t m_quant_delta_dout = 0;
  PowerSlices m_slices;
  bool m_first_block = false;
  bool m_last_block = false;
};

}  // namespace tarlen
