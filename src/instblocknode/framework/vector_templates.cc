#include "instblocknode/framework/vector_templates.h"

#include <functional>

#include "instblocknode/framework/control.h"

namespace tarlen {
namespace {

void GenRun(const VectorRun& run, uint32_t des_slice,
            const std::function<void(InstBlockNode&)>& gen_vector_inst) {
  InstBlockNode& node = run.count.GetOwner();
  GprVariable pong(node), load_len(node), store_len(node);
  if (const auto* selector = std::get_if<const GprVariable*>(&run.pong)) pong.Rebind(**selector);
  if (std::holds_alternative<std::monostate>(run.pong)) {
    pong = 1;
    node.GenSSAndInst(pong, run.des, pong);
  }

  load_len = run.count * kPointBytes;
  store_len = (load_len - 1) / kUnitBytes + 1;
  MDataStoreM2M(node, store_len, run.count);
  MDataLoadM2M(node, run.des, load_len, des_slice);
  gen_vector_inst(node);

  node.Wait(FLAG_REG_DOUT_DONE);
  if (const bool* known_pong = std::get_if<bool>(&run.pong))
    node.Wait(LoadDoneFlag(*known_pong));
  else
    WaitPingPongLoad(node, pong);
}

// `fields` are those that follow the length and the source in class T.
template <typename T>
void GenRunOf(const VectorRun& run, uint32_t des_slice, auto... fields) {
  GenRun(run, des_slice, [&](InstBlockNode& node) {
    node.Emit<T>({run.count, run.src, fields...});
  });
}

template <typename T>
void GenReduction(const VectorReduction& reduction, auto mask) {
  InstBlockNode& node = reduction.count.GetOwner();
  const GprId src = reduction.src.Id();
  const GprId count = reduction.count.Id();
  node.ClearFlag(FLAG_REG_MOVE_DONE);
  node.Emit<T>({reduction.result, count, src, mask});
  if (reduction.wait) node.Wait(FLAG_REG_MOVE_DONE);
}

}  // namespace

void MDataStoreM2M(InstBlockNode& node, const GprVariable& store_len, const GprVariable& width) {
  GprVariable one(node);
  one = 1;
  const GprId width_reg = width.Id();
  // The store goes nowhere in DDR, so any register will do for its address.
  node.GenM2MStore({.addr = one, .len = store_len, .height = one, .width = width_reg});
}

void MDataLoadM2M(InstBlockNode& node, const GprVariable& des, const GprVariable& load_len,
                  uint32_t des_slice) {
  GprVariable zero(node);
  zero = 0;
  const GprId len_reg = load_len.Id();
  node.GenM2MLoad({des, len_reg, zero, zero, zero}, des_slice);
}

void GenM2MRoundTrip(InstBlockNode& node, GprId addr, const GprVariable& des,
                     const GprVariable& count, uint32_t des_slice) {
  GprVariable load_len(node), store_len(node);
  store_len = (count * kPointBytes - 1) / kUnitBytes + 1;
  load_len = count * kPointBytes;
  {
    GprVariable height(node);
    height = 1;
    node.GenM2MStore({addr, store_len, height, count});
  }
  GprVariable offset(node);
  offset = 0;
  node.GenM2MLoad({des, load_len, addr, addr, offset}, des_slice);
}

void WaitPingPongLoad(InstBlockNode& node, const GprVariable& pong) {
  Control branch(node);
  branch.If(pong);
  node.Wait(FLAG_REG_DATA_LOAD_PONG_DONE);
  branch.Else();
  node.Wait(FLAG_REG_DATA_LOAD_PING_DONE);
  branch.Endif();
}

void VNop(const VectorRun& run, Mask2 mask, uint32_t des_slice) {
  GenRunOf<VNOPInst>(run, des_slice, mask);
}

void VNot(const VectorRun& run, Mask2 mask, uint32_t des_slice) {
  GenRunOf<VNOTInst>(run, des_slice, mask);
}

void VLog(const VectorRun& run, Mask2 mask, uint32_t des_slice) {
  GenRunOf<VLOGInst>(run, des_slice, mask);
}

void VSqrt(const VectorRun& run, Mask2 mask, uint32_t des_slice, bool bit_mode) {
  GenRunOf<VSQRTInst>(run, des_slice, mask, /*relu=*/false, bit_mode);
}

void VExp(const VectorRun& run, Mask2 mask, uint32_t des_slice, bool bit_mode) {
  GenRunOf<VEXPInst>(run, des_slice, mask, /*relu=*/false, bit_mode);
}

void VDiv(const VectorRun& run, Mask2 mask, uint32_t des_slice, const GprVariable& dividend) {
  GenRun(run, des_slice, [&](InstBlockNode& node) {
    const GprId dividend_reg = dividend.Id();
    node.GenVDivInst(run.count, run.src, dividend_reg, mask);
  });
}

void VSEmad(const VectorRun& run, Mask2 mask, uint32_t des_slice, const GprVariable& factor,
            const GprVariable& addend, EmadDataMode mode) {
  GenRun(run, des_slice, [&](InstBlockNode& node) {
    const GprId factor_reg = factor.Id();
    const GprId addend_reg = addend.Id();
    node.GenVSEmadInst(run.count, run.src, addend_reg, factor_reg, mask, mode);
  });
}

void VVESub(const VectorRun& run, Mask4 mask, uint32_t des_slice, SubDataMode mode) {
  GenRunOf<VVESubInst>(run, des_slice, mask, mode);
}

void VVEMul(const VectorRun& run, Mask4 mask, uint32_t des_slice, uint32_t data_mode) {
  GenRunOf<VVEMulInst>(run, des_slice, data_mode, mask);
}

void VVEAdd(const VectorRun& run, Mask4 mask, uint32_t des_slice) {
  GenRunOf<VVEAddInst>(run, des_slice, mask);
}

void VVGtm(const VectorRun& run, Mask4 mask, uint32_t des_slice) {
  GenRunOf<VVGTMInst>(run, des_slice, mask);
}

void VVLtm(const VectorRun& run, Mask4 mask, uint32_t des_slice) {
  GenRunOf<VVLTMInst>(run, des_slice, mask);
}

void VVAnd(const VectorRun& run, Mask4 mask, uint32_t des_slice) {
  GenRunOf<VVAndInst>(run, des_slice, mask);
}

void VVOr(const VectorRun& run, Mask4 mask, uint32_t des_slice) {
  GenRunOf<VVORInst>(run, des_slice, mask);
}

void VVXor(const VectorRun& run, Mask4 mask, uint32_t des_slice) {
  GenRunOf<VVXORInst>(run, des_slice, mask);
}

void VVEq(const VectorRun& run, Mask4 mask, uint32_t des_slice) {
  GenRunOf<VVEQInst>(run, des_slice, mask);
}

void VVGt(const VectorRun& run, Mask4 mask, uint32_t des_slice) {
  GenRunOf<VVGTInst>(run, des_slice, mask);
}

void VMax(const VectorReduction& reduction, Mask2 mask) { GenReduction<VMaxInst>(reduction, mask); }

void VMin(const VectorReduction& reduction, Mask2 mask) { GenReduction<VMinInst>(reduction, mask); }

void VSum(const VectorReduction& reduction, Mask2 mask) { GenReduction<VSumInst>(reduction, mask); }

void VVMul(const VectorReduction& reduction, Mask4 mask) {
  GenReduction<VVMulInst>(reduction, mask);
}

}  // namespace tarlen
