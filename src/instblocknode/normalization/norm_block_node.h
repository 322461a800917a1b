// The channel-wise L2 normalisation of detection networks: the C values of every position are
// divided by their norm and multiplied by their channel's scale. A slice of positions is laid out
// one position after another in the vector RAM; the sum of each position's squares goes through
// the GPR RAM to the node's extra buffer, where the vector unit turns all of them into reciprocal
// roots at once, and they come back one by one to scale their positions.
#pragma once

#include <array>
#include <cstdint>
#include <functional>

#include "instblocknode/framework/op_block_node.h"
#include "instblocknode/normalization/norm_plan.h"

namespace tarlen {

class NormBlockNode final : public OpBlockNode {
 public:
  NormBlockNode(OpNode& op_node, GPRManager& gprs) : OpBlockNode(op_node, gprs) {}

  const NormPlan& GetPlan() const { return m_plan; }

 private:
  Status GenInstForBlock() override;
  Status Initial();
  Status SetDebugInfo();

  // The slice loop and the loads of a slice.
  void GenInstForTensorSsdNorm();
  void GenSliceLoop(GprId counter, bool looped, uint32_t slices, bool last_position_in_loop);
  void GenInstForTensorSsdNormDataLoad(bool last_position, bool last_height);
  void GenNormDataLoadLoop(uint32_t count, bool last);
  void GenInstForTensorSsdNormUnit(uint32_t stage);
  void GenInstForPermute();

  // The per-position values through the GPR RAM.
  void GenInstForRpgRamStore(GprId value);
  void GenInstForRpgRamStore();
  void GenInstForGprRamRead(GprId target);
  void GenInstForGprRamRead();

  // The stages.
  // Every value times sqrt_a, and then times itself.
  void GenInstForEmadOrEmul(bool square);
  void GenInstForVsum();
  void GenInstForTensorSsdNormSumLoad();
  // The square root of each sum, or the reciprocal of each root, over the extra buffer.
  void GenInstForVrootOrVrec(bool reciprocal);
  void GenInstForEmadLast();
  void GenScalingPass(uint32_t group, bool report);
  void GenInstForLoadAcrossApatial(uint32_t count);

  // `counter` = count; then `body` runs count times, with the counter decremented before each.
  // Gives the closing jump.
  InstructionBase* GenCountedLoop(GprId counter, GprId carry, uint32_t count,
                                  const std::function<void()>& body);
  // The groups of the current slice, each in a loop of r14. `reset` runs before each group but
  // the first of several; `closed` gets each loop's closing jump. With `straight_last`, the last
  // position of the slice runs after its loop, with `body`'s last argument set.
  struct GroupLoops {
    std::function<void()> reset;
    std::function<void(uint32_t group, bool last)> body;
    std::function<void(InstructionBase* closing)> closed;
    bool straight_last = false;
  };
  void GenGroupLoops(const GroupLoops& loops);

  NormPlan m_plan;
  NormGroups m_groups;  // of the slice in progress
  bool m_load_last_position = false;
  bool m_load_last_height = false;

  std::array<ScopedGpr, 13> m_k;  // k0 is held and not used
  std::array<ScopedGpr, 15> m_r;
  GprId m_position_loop_reg = kNoGpr;
  GprId m_height_loop_reg = kNoGpr;
  GprId m_channel_loop_reg = kNoGpr;
  GprId m_gpr_ram_index_reg = kNoGpr;
  GprId m_sum_addr_reg = kNoGpr;
  GprId m_load_ram_addr_reg = kNoGpr;
  GprId m_load_len_reg = kNoGpr;
  GprId m_load_offset_reg = kNoGpr;
  GprId m_input_addr_reg = kNoGpr;
  GprId m_input_base_reg = kNoGpr;
  GprId m_output_addr_reg = kNoGpr;
  GprId m_para_addr_reg = kNoGpr;
};

}  // namespace tarlen
