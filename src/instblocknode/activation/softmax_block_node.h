// The Softmax layer, y = exp(x - max) / sum(exp(x - max)) along one axis, in fixed point. A vector
// (axis 1 of a 1 x 1 map) is normalised as a whole in the input buffer; each row of a tensor
// (axis 3) on its own in a generated loop; and the channels of a map with few of them side by side,
// four to a buffer word.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

#include "instblocknode/framework/vector_block_node.h"

namespace tarlen {

// How the channels of a map with few of them share the buffer: channel k lies in lane k & 3 of
// group k >> 2, and the running maximum and sum in lane 3 of the group after the last full one.
struct SmallChannelPlan {
  struct Slot {
    uint32_t lane;
    uint32_t offset;  // of the group, in RAM lines
  };

  static SmallChannelPlan Make(uint32_t channels, uint32_t width, uint32_t align);

  uint32_t groups;
  uint32_t slice_width;  // columns of a row that are computed at a time
  uint32_t slice_count;
  uint32_t slice_rest;
  std::vector<Slot> slots;  // one a channel, then the accumulator
};

class SoftmaxBlockNode final : public VectorBlockNode {
 public:
  using VectorBlockNode::VectorBlockNode;

  // Its input always comes from DDR.
  Status IsM2M(BondType& /*bond*/) override { return kOk; }

 private:
  Status GenInstForBlock() override;
  Status RunCheck() const;

  Status GenInstForVector();
  void GenShiftedExp(uint32_t size);
  void ForEachSlice(uint32_t points, const std::function<void(uint32_t)>& body,
                    InstructionBase** pending = nullptr);

  Status GenInstForSmallChannel();
  void GenInstForModelCalc(const SmallChannelPlan& plan, const GprVariable& input,
                           const GprVariable& output, uint32_t channel_stride, uint32_t columns);
  // The caller's registers that the stores take: one for the height, the source and the count.
  struct SliceStoreRegs {
    GprVariable& one;
    GprVariable& src;
    const GprVariable& count;
  };
  void GenChannelStores(const SmallChannelPlan& plan, const GprVariable& output,
                        uint32_t channel_stride, uint32_t columns, const SliceStoreRegs& regs);
  struct TensorPlan {
    uint32_t groups;      // RAM lines of a row
    uint32_t block_rows;  // of every block but the last
    uint32_t store_units;
  };
  // The variables that the block loop hands to its body.
  struct TensorRegs {
    std::array<GprVariable, 9> vars;
  };
  Status GenInstForTensor();
  void GenInstForOneColumn(const TensorPlan& plan, TensorRegs& regs, bool last);
  void GenColumnLoad(const LoadRegs& load);
  // Reads and writes move to the other half of the buffer: SwapHalves at run time, on registers.
  void GenHalfSwap(GprId vec_src, GprId des_ram);
  void GenRowReciprocal(const GprVariable& count, const GprVariable& vec_src,
                        GprVariable& reciprocal, GprId carry);
};

}  // namespace tarlen
