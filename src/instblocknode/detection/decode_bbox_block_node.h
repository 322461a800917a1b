// The DecBbox layer: turns the raw outputs of a detection head into planes of x1, y1, x2, y2,
// score and, where asked, class id in DDR, for the Sort, NMS and FilterBox layers behind it.
//
// The boxes go through in slices of up to kSliceLen. Each step of a decoding formula is one vector
// instruction over the whole slice: it reads one half of the input buffer, and its result comes
// back memory to memory into one lane of the other half. An element of a half has four 32-bit
// lanes, in fixed point with 12 fractional bits (4096 is 1.0).
#pragma once

#include <cstdint>
#include <functional>

#include "instblocknode/framework/op_block_node.h"

namespace tarlen {

// A second bank of each half of the input buffer, for the source and the result of a step.
struct InputBanks {
  uint32_t src = 0;
  uint32_t des = 0;
};

class DecodeBboxBlockNode final : public OpBlockNode {
 public:
  using OpBlockNode::OpBlockNode;

  static constexpr uint32_t kSliceLen = 8192;

  // The slices of `boxes`: their count and the length of the last.
  struct SlicePlan {
    uint32_t count = 0;
    uint32_t last_len = 0;
  };
  static SlicePlan PlanSlices(uint32_t boxes);

  // The byte length of the node's output, which the next layer's offset starts behind.
  static uint32_t OutputBytes(uint32_t boxes, uint32_t align, bool multi_class_layout,
                              uint32_t use_class_id);

 private:
  // Emits the vector instruction: moves `value`, the source address, into `src` first, in the order
  // that the instruction's other operands leave.
  using VectorEmit = std::function<void(GprVariable& src, uint32_t value)>;

  Status GenInstForBlock() override;
  Status Initial();
  Status RunCheck() const;
  void InitQuant();
  Status CheckRpnShapes() const;
  void GenOutputLength();
  void SetPlaneAddrs();
  void GenInstForAxis();
  void GenInstForBlockSliced(GprVariable& block_idx, GprVariable& vector_len, uint32_t axis);
  void GenInstForIdScoreSliced(GprVariable& block_idx, GprVariable& vector_len, bool is_last);
  void GenInstForFillZeroBeforeConcat();
  void SetDebugInfo();

  // Tables.
  void GenSliceConfig(uint32_t din_width, uint32_t align_units, uint32_t rest_units);
  void ConfigNormalTable();
  void ConfigLastTable();

  // DDR staging and the vector steps. A chained step writes `lane` of half `half` from the other
  // half; a step to DDR reads half `half` and stores to `ddr`.
  void GenChained(const GprVariable& len, uint32_t lane, bool half, InputBanks banks,
                  const VectorEmit& emit, bool address_first = false);
  void GenToDdr(const GprVariable& len, bool src_half, const GprVariable& ddr, bool report,
                const VectorEmit& emit);
  void AssignStoreUnits(GprVariable& units, const GprVariable& len);
  void GenDdrStore(const GprVariable& ddr, const GprVariable& units, const GprVariable& height,
                   const GprVariable& len, bool report);
  void WaitLoadDone(bool half);
  // A plane into `lane` of half `half`; a prior plane has a 64-bit address.
  void LoadParaFromDdr(const GprVariable& src, const GprVariable& len, bool half, uint32_t lane,
                       bool inter_base);
  void LoadPriorFromDdr(const GprVariable& src, const GprVariable& src_high, const GprVariable& len,
                        bool half, uint32_t lane);
  void GenPlaneLoad(const GprVariable& src, const GprVariable* src_high, const GprVariable& len,
                    bool half, uint32_t lane, bool inter_base);
  void SaveParaToDdr(const GprVariable& len, bool half, uint32_t mask, const GprVariable& diff,
                     const GprVariable& sum);
  void GenInstForEmad(const GprVariable& len, uint32_t mask, uint32_t lane, bool half, int32_t a,
                      int32_t b, InputBanks banks = {});
  void GenInstForEmad(const GprVariable& len, uint32_t mask, uint32_t lane, bool half,
                      const GprVariable& a, const GprVariable& b, InputBanks banks = {});
  void GenInstForEsub(const GprVariable& len, uint32_t mask, uint32_t lane, bool half);
  void GenInstForEaddM2M(const GprVariable& len, uint32_t mask, uint32_t lane, bool half);
  void GenInstForEmulM2M(const GprVariable& len, uint32_t mask, uint32_t lane, bool half);
  void GenInstForVnopM2M(const GprVariable& len, uint32_t mask, uint32_t lane, bool half,
                         InputBanks banks = {});
  void GenInstForVexp(const GprVariable& len, uint32_t mask, uint32_t lane, bool half);
  void GenInstForLtm(const GprVariable& len, uint32_t mask, uint32_t lane, bool half);
  void GenInstForGtmDdr(const GprVariable& len, bool half, uint32_t mask, const GprVariable& ddr);
  void GenInstForVnopDdr(const GprVariable& len, bool half, uint32_t mask, const GprVariable& ddr,
                         bool relu);
  void GenInstForEmadDdr(const GprVariable& ddr, const GprVariable& len, uint32_t mask, bool half,
                         const GprVariable& a, const GprVariable& b);
  // max(low, min(high, lane)) of half `half` to DDR.
  void GenInstForClip(const GprVariable& len, bool half, uint32_t lane, uint32_t low, uint32_t high,
                      const GprVariable& ddr);

  // The prior-plane addresses of one axis: minimum, maximum, centre and size variance, low words
  // then high words.
  struct PriorRegs {
    GprId min, max, centre_var, size_var, min_high, max_high, centre_var_high, size_var_high;
  };

  // Decoders, one axis of one slice each.
  void GenCoordVarToInterBase(bool with_variance, uint32_t axis, const PriorRegs& regs);
  void GenInstForRpnSliced(const GprVariable& block_idx, const GprVariable& vector_len,
                           uint32_t axis);
  void GenInstForSsdSliced(const GprVariable& block_idx, const GprVariable& vector_len,
                           uint32_t axis);
  // The delta planes of the current class, and the output planes at the running offset.
  void GenClassAndOutputOffsets(GprVariable& centre_src, GprVariable& size_src,
                                GprVariable& des_min, GprVariable& des_max);
  // out_min = centre - half and out_max = centre + half of half `half`, clipped where asked.
  void GenCornerStore(const GprVariable& len, bool half, uint32_t mask, const GprVariable& des_min,
                      const GprVariable& des_max);
  void SetClipRange(uint32_t axis);
  void GenInstForId(const GprVariable& block_idx, const GprVariable& vector_len);
  void GenInstForScore(const GprVariable& block_idx, const GprVariable& vector_len, bool is_last);
  void GenPlaneCopyStore(const GprVariable& des, const GprVariable& len, bool report);

  uint32_t m_input_addr = 0;
  uint32_t m_score_in_addr = 0;
  uint32_t m_output_addr = 0;
  uint32_t m_box_num = 0;
  uint32_t m_class_num = 0;
  uint32_t m_class_plane_len = 0;
  uint32_t m_bbox_row_bytes = 0;
  bool m_clip_bbox = false;
  uint32_t m_in_planes[6] = {};   // dx, dy, dw, dh; or tx, ty, tw, th, objectness, class 0
  uint32_t m_out_planes[6] = {};  // x1, y1, x2, y2, score, id
  uint32_t m_align_bytes = 16;
  uint32_t m_in_elem_bytes = 4;
  uint32_t m_out_elem_bytes = 4;
  InQuantizationMode m_in_quant_mode = IN_NO_QUANT;
  OutQuantizationMode m_out_quant_mode = OUT_NO_QUANT;
  int32_t m_in_quant_delta = 0;
  int32_t m_out_quant_delta = 0;
  SlicePlan m_slices;
  uint32_t m_img_height = 0;
  uint32_t m_img_width = 0;
  uint32_t m_clip_min = 0;
  uint32_t m_clip_max = 0;
  bool m_share_location = false;
  uint32_t m_use_class_id = 0;
  DecBboxCalcMode m_decode_type = DecBboxCalcMode::kRpn;
  uint32_t m_multi_class_layout = 0;
  bool m_share_variance = false;
  ScopedGpr m_control_gpr;
};

}  // namespace tarlen
