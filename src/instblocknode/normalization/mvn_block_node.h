// Mean-variance normalisation: y = (x - mean) / (sigma + 2^-12), or y = x - mean, over every
// channel plane or over the whole tensor. A group passes twice through the vector RAM in slices of
// whole rows: once to sum its values and their squares, once to normalise them on their way out.
// The slices of a group of up to six stay in RAM between the passes.
#pragma once

#include <functional>

#include "instblocknode/framework/gpr_variable.h"
#include "instblocknode/framework/op_block_node.h"
#include "instblocknode/normalization/mvn_plan.h"

namespace tarlen {

class MvnBlockNode final : public OpBlockNode {
 public:
  MvnBlockNode(OpNode& op_node, GPRManager& gprs) : OpBlockNode(op_node, gprs) {}

  const MvnPlan& GetPlan() const { return m_plan; }

 private:
  // Where a slice's result goes to the layer's output in DDR.
  struct OutputSlice {
    const GprVariable& index;  // of the slice in its group
    bool last;
    const GprVariable& ddr_base;
  };
  // One place of the slice schedule: the bank and lane it occupies, and its length.
  struct SlicePlace {
    const GprVariable& bank;
    uint32_t lane;
    const GprVariable& length;
    const GprVariable& index;
    bool last;
  };
  using PlaceBody = std::function<void(const SlicePlace&)>;

  Status GenInstForBlock() override;
  Status MInitParameters();
  void MSetTables();
  void MGenTableLoad(AddrKind kind);
  void MSetDebugInfo();

  // Transfers and vector steps.
  void MWaitPingPongLoad(const GprVariable& bank);
  void MLoadTensorData(const GprVariable& length, const GprVariable& bank, const GprVariable& index,
                       uint32_t lane, const GprVariable& ddr_base);
  void MDataLoadM2M(const GprVariable& bank, const GprVariable& length, uint32_t lane);
  void MDataStoreM2M(const GprVariable& length);
  void MMyVveMulInst(const GprVariable& src_bank, const GprVariable& des_bank,
                     const GprVariable& length);
  // x * factor + addend of lane `lane` of `src_bank`: into lane 3 of `m2m_bank`, or to DDR.
  void MMyVsEmadInst(const GprVariable& src_bank, const GprVariable& m2m_bank,
                     const GprVariable& length, uint32_t lane, const GprVariable& factor,
                     const GprVariable& addend, const OutputSlice* output);

  // Walks the slices of a group: one place a slice while they fit in RAM, else five and a loop.
  Status MWalkSlices(const GprVariable& slice_size, const GprVariable& remainder,
                     const GprVariable& ping_pong, const PlaceBody& body);
  void MAccumulationForMeanVar(const SlicePlace& place, GprVariable& mean, GprVariable& var,
                               const GprVariable& ddr_in);
  void MComputeRoot(GprVariable& mean, GprVariable& var, const GprVariable& ping_pong);
  void MComputeMvnOutput(const SlicePlace& place, const GprVariable& mean, const GprVariable& var,
                         const GprVariable& ddr_in, const GprVariable& ddr_out);

  MvnPlan m_plan;
  VpuQuant m_quant;
  // The label register of the node's Control objects, and the unread DDR address of its memory
  // to memory transfers.
  ScopedGpr m_scratch_gpr;
};

}  // namespace tarlen
