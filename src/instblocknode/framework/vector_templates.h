// Whole vector operations on data that lies in the input buffer. Each emits its length arithmetic,
// the store and load that carry the result back into the buffer, the vector instruction and the
// waits. None contains a loop or checks its arguments.
#pragma once

#include <cstdint>
#include <variant>

#include "instblocknode/framework/gpr_variable.h"
#include "instblocknode/framework/inst_block_node.h"

namespace tarlen {

// The store and the load of one operation; each takes a register for the while.
void MDataStoreM2M(InstBlockNode& node, const GprVariable& store_len, const GprVariable& width);
void MDataLoadM2M(InstBlockNode& node, const GprVariable& des, const GprVariable& load_len,
                  uint32_t des_slice);

// The store and the load that carry the 32-bit results of the next vector instruction, `count` of
// them, into `des_slice` of half `des`. `addr` serves as the address of both, as the node chooses.
void GenM2MRoundTrip(InstBlockNode& node, GprId addr, const GprVariable& des,
                     const GprVariable& count, uint32_t des_slice);

// Waits for the load into the pong half if `pong` is not zero at run time, else into the ping half.
// For a half known beforehand, use Wait(LoadDoneFlag(pong)).
void WaitPingPongLoad(InstBlockNode& node, const GprVariable& pong);

// Where an element-wise operation reads and writes.
struct VectorRun {
  const GprVariable& src;    // RAM address
  const GprVariable& des;    // RAM address
  const GprVariable& count;  // elements
  // Whether `des` lies in the pong half. Left out, the program tests bit 0 of `des`.
  std::variant<std::monostate, bool, const GprVariable*> pong{};
};

void VNop(const VectorRun& run, Mask2 mask, uint32_t des_slice);
void VNot(const VectorRun& run, Mask2 mask, uint32_t des_slice);
void VLog(const VectorRun& run, Mask2 mask, uint32_t des_slice);
void VSqrt(const VectorRun& run, Mask2 mask, uint32_t des_slice, bool bit_mode = false);
void VExp(const VectorRun& run, Mask2 mask, uint32_t des_slice, bool bit_mode = false);
void VDiv(const VectorRun& run, Mask2 mask, uint32_t des_slice, const GprVariable& dividend);
void VSEmad(const VectorRun& run, Mask2 mask, uint32_t des_slice, const GprVariable& factor,
            const GprVariable& addend, EmadDataMode mode);

void VVEAdd(const VectorRun& run, Mask4 mask, uint32_t des_slice);
void VVESub(const VectorRun& run, Mask4 mask, uint32_t des_slice, SubDataMode mode);
void VVEMul(const VectorRun& run, Mask4 mask, uint32_t des_slice, uint32_t data_mode);
void VVGtm(const VectorRun& run, Mask4 mask, uint32_t des_slice);
void VVLtm(const VectorRun& run, Mask4 mask, uint32_t des_slice);
void VVAnd(const VectorRun& run, Mask4 mask, uint32_t des_slice);
void VVOr(const VectorRun& run, Mask4 mask, uint32_t des_slice);
void VVXor(const VectorRun& run, Mask4 mask, uint32_t des_slice);
void VVEq(const VectorRun& run, Mask4 mask, uint32_t des_slice);
void VVGt(const VectorRun& run, Mask4 mask, uint32_t des_slice);

// A reduction into a register, which needs no store or load.
struct VectorReduction {
  const GprVariable& src;
  const GprVariable& count;
  const GprVariable& result;
  bool wait = true;
};

void VMax(const VectorReduction& reduction, Mask2 mask);
void VMin(const VectorReduction& reduction, Mask2 mask);
void VSum(const VectorReduction& reduction, Mask2 mask);
void VVMul(const VectorReduction& reduction, Mask4 mask);

}  // namespace tarlen
