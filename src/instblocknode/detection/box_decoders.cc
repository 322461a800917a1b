// The decoders of RPN and SSD heads, and the score and class id planes that go with them.
#include "global/public_functions/ceil.h"
#include "instblocknode/detection/decode_bbox_block_node.h"
#include "instblocknode/framework/gpr_ram.h"

namespace tarlen {
namespace {

// The prior-box block, which the host describes in GPR RAM: eight planes of one size each,
// x1 y1 x2 y2 and the four variances.
constexpr uint32_t kPriorAddrLowWord = 488;
constexpr uint32_t kPriorAddrHighWord = 489;
constexpr uint32_t kPriorPlaneBytesWord = 490;

}  // namespace

void DecodeBboxBlockNode::GenCoordVarToInterBase(bool with_variance, uint32_t axis,
                                                 const PriorRegs& regs) {
  auto [carry, low_index, high_index, plane, two_planes] = Variables<5>();
  carry = kPriorPlaneBytesWord;
  GenGprMoveInst(plane, carry, GPR_RAM_TO_GPR);
  two_planes = plane * 2;
  low_index = kPriorAddrLowWord;
  high_index = kPriorAddrHighWord;

  // des = src + step, carried into the high word.
  const auto add64 = [&](GprId des, GprId des_high, GprId src, GprId src_high, GprId step) {
    GenSSAddInst(des, carry, src, step);
    GenSSAddInst(des_high, carry, src_high, carry);
  };
  GenGprMoveInst(regs.min, low_index, GPR_RAM_TO_GPR);
  GenGprMoveInst(regs.min_high, high_index, GPR_RAM_TO_GPR);
  if (axis == 1) add64(regs.min, regs.min_high, regs.min, regs.min_high, plane);
  add64(regs.max, regs.max_high, regs.min, regs.min_high, two_planes);
  if (!with_variance) return;
  add64(regs.centre_var, regs.centre_var_high, regs.max, regs.max_high, two_planes);
  add64(regs.size_var, regs.size_var_high, regs.centre_var, regs.centre_var_high, two_planes);
}

void DecodeBboxBlockNode::SetClipRange(uint32_t axis) {
  const uint32_t size = axis == 0 ? m_img_width : m_img_height;
  m_clip_min = 0;
  m_clip_max = size == 0 ? 0 : size - 1;
}

void DecodeBboxBlockNode::GenClassAndOutputOffsets(GprVariable& centre_src, GprVariable& size_src,
                                                   GprVariable& des_min, GprVariable& des_max) {
  auto [carry, offset] = Variables<2>();
  if (!m_share_location) {
    const auto class_bytes = static_cast<uint32_t>(
        CeilDiv(static_cast<int32_t>(m_class_plane_len * m_in_elem_bytes), m_align_bytes));
    // The carry takes its register before the offset does.
    carry.Id();
    GenSSMulInstImm(offset, carry, REG_FLX_LOOP_COUNT,
                    static_cast<int32_t>(class_bytes * m_align_bytes * 4));
    GenSSAddInst(centre_src, carry, centre_src, offset);
    GenSSAddInst(size_src, carry, size_src, offset);
  }
  offset.Release();
  carry.Release();
  GenAddPassOffset(des_min, des_max);
}

// The output of this pass of the box loop starts at the offset that GPR RAM holds.
void DecodeBboxBlockNode::GenAddPassOffset(GprVariable& des_min, GprVariable& des_max) {
  auto [carry, offset, base] = Variables<3>();
  base = static_cast<int32_t>(gpr_ram::kBoxCount);
  GenGprMoveInst(offset, base, GPR_RAM_TO_GPR);
  GenSSAddInst(des_min, carry, des_min, offset);
  GenSSAddInst(des_max, carry, des_max, offset);
}

void DecodeBboxBlockNode::GenCornerStore(const GprVariable& len, bool half, uint32_t mask,
                                         const GprVariable& des_min, const GprVariable& des_max,
                                         std::optional<int32_t> pixels) {
  if (!m_clip_bbox) {
    SaveParaToDdr(len, half, mask, des_min, des_max);
    return;
  }
  GenInstForEsub(len, mask, 0, !half);
  GenInstForEaddM2M(len, mask, 1, !half);
  bool corners = !half;
  if (pixels) {
    GenInstForEmad(len, 0, 0, half, *pixels, 0);
    GenInstForEmad(len, 1, 1, half, *pixels, 0);
    corners = half;
  }
  GenInstForClip(len, corners, 0, m_clip_min, m_clip_max, des_min);
  GenInstForClip(len, corners, 1, m_clip_min, m_clip_max, des_max);
}

// size = hi + 1 - lo; the centre moves by d * size, and the size scales by exp(s).
void DecodeBboxBlockNode::GenInstForRpnSliced(const GprVariable& block_idx,
                                              const GprVariable& vector_len, uint32_t axis) {
  auto [centre_src, size_src, min_xy, max_xy, min_xy_high, max_xy_high, carry, des_min, des_max] =
      Variables<9>();
  const auto axis_regs = TakeGprs<4>();
  const PriorRegs regs{
      .min = axis_regs[0], .max = axis_regs[1], .min_high = axis_regs[2], .max_high = axis_regs[3]};
  GenCoordVarToInterBase(false, axis, regs);

  GprVariable offset(*this);
  offset = block_idx * kSliceLen * m_in_elem_bytes;
  centre_src = offset + m_in_planes[axis];
  size_src = offset + m_in_planes[2 + axis];
  // The carry takes its register before the first corner does.
  carry.Id();
  GenSSAddInst(min_xy, carry, regs.min, offset);
  GenSSAddInst(min_xy_high, carry, regs.min_high, carry);
  GenSSAddInst(max_xy, carry, regs.max, offset);
  GenSSAddInst(max_xy_high, carry, regs.max_high, carry);

  offset = block_idx * kSliceLen * m_out_elem_bytes;
  des_min = offset + m_out_planes[kX1 + axis];
  des_max = offset + m_out_planes[kX2 + axis];
  SetClipRange(axis);
  GenClassAndOutputOffsets(centre_src, size_src, des_min, des_max);

  const GprVariable& len = vector_len;
  LoadPriorFromDdr(min_xy, min_xy_high, len, false, 0);
  LoadPriorFromDdr(max_xy, max_xy_high, len, true, 0);
  GenInstForEmad(len, 0, 1, false, kOne, kOne);
  GenInstForEsub(len, 4, 1, true);
  GenInstForEmad(len, 1, 1, false, kHalf, 0);
  GenInstForEaddM2M(len, 1, 0, true);
  LoadParaFromDdr(centre_src, len, true, 2, false);
  GenInstForEmulM2M(len, 9, 2, false);
  GenInstForEmad(len, 2, 3, true, kOne, 0);
  GenInstForEaddM2M(len, 3, 2, false);
  LoadParaFromDdr(size_src, len, false, 3, false);
  LoadTable(AddrKind::kExpTable);
  GenInstForVexp(len, 3, 3, true);
  GenInstForEmulM2M(len, 13, 1, false);
  GenInstForEmad(len, 1, 2, true, kHalf, 0);
  GenInstForVnopM2M(len, 2, 0, false);
  // Half 0 now holds half the new size in lane 0 and the new centre in lane 2.
  GenCornerStore(len, false, 8, des_min, des_max);
}

// size = hi - lo; the centre moves by var * d * size, and the size scales by exp(var * s).
void DecodeBboxBlockNode::GenInstForSsdSliced(const GprVariable& block_idx,
                                              const GprVariable& vector_len, uint32_t axis) {
  auto [centre_src, size_src, min_xy, max_xy, centre_var, size_var] = Variables<6>();
  auto [min_xy_high, max_xy_high, centre_var_high, size_var_high, des_min, des_max] =
      Variables<6>();
  // The slice's offset and the carry are held to the end, the prior planes' registers only while
  // the slice's own addresses are worked out.
  auto [offset, carry] = Variables<2>();
  auto axis_regs = TakeGprs<8>();
  const PriorRegs regs{axis_regs[0], axis_regs[1], axis_regs[2], axis_regs[3],
                       axis_regs[4], axis_regs[5], axis_regs[6], axis_regs[7]};
  GenCoordVarToInterBase(true, axis, regs);

  offset = block_idx * kSliceLen * m_in_elem_bytes;
  centre_src = offset + m_in_planes[axis];
  size_src = offset + m_in_planes[2 + axis];
  // The carry takes its register before the first corner, and each address after the one before.
  carry.Id();
  const auto add_offset = [&](const GprVariable& des, const GprVariable& des_high, GprId low,
                              GprId high) {
    GenSSAddInst(des, carry, low, offset);
    GenSSAddInst(des_high, carry, high, carry);
  };
  add_offset(min_xy, min_xy_high, regs.min, regs.min_high);
  add_offset(max_xy, max_xy_high, regs.max, regs.max_high);
  add_offset(centre_var, centre_var_high, regs.centre_var, regs.centre_var_high);
  add_offset(size_var, size_var_high, regs.size_var, regs.size_var_high);
  for (ScopedGpr& reg : axis_regs) reg.Free();

  offset = block_idx * kSliceLen * m_out_elem_bytes;
  des_min = offset + m_out_planes[kX1 + axis];
  des_max = offset + m_out_planes[kX2 + axis];
  SetClipRange(axis);
  GenClassAndOutputOffsets(centre_src, size_src, des_min, des_max);

  const GprVariable& len = vector_len;
  const std::vector<int32_t>& shared = m_op_node.m_decbbox.variance;
  LoadPriorFromDdr(min_xy, min_xy_high, len, false, 0);
  LoadPriorFromDdr(max_xy, max_xy_high, len, false, 1);
  GenInstForEsub(len, 4, 0, true);
  GenInstForEaddM2M(len, 1, 1, true);
  GenInstForEmad(len, 1, 2, false, kHalf, 0);
  LoadParaFromDdr(centre_src, len, true, 2, false);
  if (m_share_variance) {
    GenInstForEmad(len, 2, 3, false, shared[axis], 0);
  } else {
    LoadPriorFromDdr(centre_var, centre_var_high, len, true, 3);
    GenInstForEmulM2M(len, 14, 3, false);
  }
  GenInstForVnopM2M(len, 3, 2, true);
  GenInstForEmulM2M(len, 2, 3, false);
  GenInstForEaddM2M(len, 11, 1, true);
  LoadParaFromDdr(size_src, len, true, 3, false);
  if (m_share_variance) {
    GenInstForEmad(len, 3, 1, false, shared[2 + axis], 0);
  } else {
    LoadPriorFromDdr(size_var, size_var_high, len, true, 2);
    GenInstForEmulM2M(len, 11, 1, false);
  }
  LoadTable(AddrKind::kExpTable);
  GenInstForVexp(len, 1, 2, true);
  GenInstForEmulM2M(len, 2, 0, false);
  GenInstForEmad(len, 0, 2, true, kHalf, 0);
  // Half 1 now holds the size in lane 0, the new centre in lane 1 and half the new size in lane 2.
  GenCornerStore(len, true, 6, des_min, des_max);
}

DecodeBboxBlockNode::PlaneStore DecodeBboxBlockNode::GenPlaneStoreLength(const GprVariable& len) {
  PlaneStore store{.height = GprVariable(*this), .units = GprVariable(*this)};
  store.height = 1;
  AssignStoreUnits(store.units, len);
  return store;
}

void DecodeBboxBlockNode::GenPlaneCopyStore(const PlaneStore& store, const GprVariable& des,
                                            const GprVariable& len, bool report) {
  GenDdrStore(des, store.units, store.height, len, report);
  GprVariable src(*this);
  src = 0;
  GenVNopInst(len, src, 0);
  Wait(report ? Bits(FLAG_REG_DOUT_DONE, FLAG_REG_DOUT_DOUT_DONE) : Bits(FLAG_REG_DOUT_DONE));
}

void DecodeBboxBlockNode::GenPlaneCopyStore(const GprVariable& des, const GprVariable& len,
                                            bool report) {
  GenPlaneCopyStore(GenPlaneStoreLength(len), des, len, report);
}

void DecodeBboxBlockNode::GenInstForId(const GprVariable& block_idx,
                                       const GprVariable& vector_len) {
  const PlaneStore store = GenPlaneStoreLength(vector_len);
  auto [offset, des, scratch, factor, addend] = Variables<5>();
  offset = block_idx * kSliceLen * m_out_elem_bytes;
  des = offset + m_out_planes[kId];
  GenReadWord(offset, scratch, gpr_ram::kBoxCount);
  des = offset + des;
  factor = 0;
  GenSSMulInstImm(addend, scratch, REG_FLX_LOOP_COUNT, kOne);
  // Every box of the slice gets the class index of this pass of the box loop.
  GenInstForEmad(vector_len, 0, 0, false, factor, addend);
  GenPlaneCopyStore(store, des, vector_len, false);
}

void DecodeBboxBlockNode::GenInstForScore(const GprVariable& block_idx,
                                          const GprVariable& vector_len, bool is_last) {
  const PlaneStore store = GenPlaneStoreLength(vector_len);
  auto [offset, src, des, scratch] = Variables<4>();
  offset = block_idx * kSliceLen * m_in_elem_bytes;
  src = offset + m_score_in_addr;
  des = block_idx * kSliceLen * m_out_elem_bytes + m_out_planes[kScore];
  const auto class_bytes = static_cast<uint32_t>(
      CeilDiv(static_cast<int32_t>(m_class_plane_len * m_in_elem_bytes), m_align_bytes));
  GenSSMulInstImm(offset, scratch, REG_FLX_LOOP_COUNT,
                  static_cast<int32_t>(class_bytes * m_align_bytes));
  src = src + offset;
  GenReadWord(offset, scratch, gpr_ram::kBoxCount);
  des = offset + des;
  LoadParaFromDdr(src, vector_len, false, 0, false);
  GenPlaneCopyStore(store, des, vector_len, is_last);
}

}  // namespace tarlen
