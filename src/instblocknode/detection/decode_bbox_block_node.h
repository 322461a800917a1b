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
#include <optional>
#include <span>
#include <vector>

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

  // A plane of `boxes` elements, aligned.
  static uint32_t PlaneBytes(uint32_t boxes, uint32_t elem_bytes, uint32_t align);

  // The slices of `boxes`: their count and the length of the last.
  struct SlicePlan {
    uint32_t count = 0;
    uint32_t last_len = 0;
  };
  static SlicePlan PlanSlices(uint32_t boxes);

  // The byte length of the node's output, which the next layer's offset starts behind.
  static uint32_t OutputBytes(uint32_t boxes, uint32_t align, bool multi_class_layout,
                              uint32_t use_class_id);

  // The tables of a YOLO head that the node's parameter words carry, one 32-bit entry a box in the
  // order of its planes: the column and the row of the box's cell, and for YOLOv2 and YOLOv3 the
  // width and the height of its anchor. `biases` holds a width and a height for each anchor.
  struct YoloTables {
    std::vector<uint32_t> words;  // columns, rows, widths, heights, each table zero-padded
    uint32_t index_bytes = 0;     // of the column table, and of the row table
    uint32_t anchor_bytes = 0;    // of the width table, and of the height table
  };
  static YoloTables PlanYoloTables(DecBboxCalcMode mode, uint32_t grid_width, uint32_t grid_height,
                                   uint32_t boxes_per_grid, std::span<const int32_t> biases,
                                   uint32_t align);

  // The immediates of one axis of YOLOv3 decoding, where the network input (`net`) is fitted into
  // the image with its aspect kept.
  struct Extent {
    uint32_t width = 0;
    uint32_t height = 0;
  };
  struct YoloV3Factors {
    int32_t cell = 0;          // 1 / grid size
    int32_t size = 0;          // 1 / network size
    int32_t shift = 0;         // the centre's offset in the fitted input
    int32_t centre_scale = 0;  // from the fitted input to image pixels
    int32_t half_scale = 0;    // the same for half the size
  };
  static YoloV3Factors PlanYoloV3Axis(uint32_t axis, uint32_t grid, Extent net, Extent image);

 private:
  // Emits the vector instruction: moves `value`, the source address, into `src` first, in the order
  // that the instruction's other operands leave.
  using VectorEmit = std::function<void(GprVariable& src, uint32_t value)>;
  // An instruction on the two lanes that its mask names.
  using PairOp = InstructionBase* (InstEmitter::*)(GprId len, GprId src, Mask4 mask, bool relu);
  VectorEmit PairEmit(PairOp op, const GprVariable& len, uint32_t mask);

  // 1.0 and 0.5 in the fixed point of the vector steps.
  static constexpr int32_t kOne = 4096;
  static constexpr int32_t kHalf = 2048;
  // The output planes of a block, and after the four input planes of coordinates those of YOLO.
  enum Plane : uint32_t { kX1 = 0, kY1, kX2, kY2, kScore, kId };
  enum YoloPlane : uint32_t { kObjectness = 4, kFirstClass };

  Status GenInstForBlock() override;
  Status Initial();
  Status RunCheck() const;
  void InitQuant();
  Status CheckRpnShapes() const;
  Status CheckYoloSizes() const;
  Status CheckYoloFormats() const;
  bool IsYolo() const { return m_decode_type > DecBboxCalcMode::kSsd; }
  void GenOutputLength();
  void SetPlaneAddrs();
  void GenInstForAxis();
  void GenInstForBlockSliced(GprVariable& block_idx, GprVariable& vector_len, uint32_t axis);
  void GenInstForIdScoreSliced(GprVariable& block_idx, GprVariable& vector_len, bool is_last);
  void GenInstForFillZeroBeforeConcat();
  Status SetDebugInfo();
  void DeInit();

  // Tables.
  void GenSliceConfig(uint32_t din_width, uint32_t align_units, uint32_t rest_units);
  void ConfigNormalTable();
  void ConfigLastTable();
  void GenBiasToInterBase();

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
  // 1 / x, scaled by `scalar`.
  void GenInstForVdiv(const GprVariable& len, uint32_t mask, uint32_t lane, bool half,
                      uint32_t scalar);
  // The sigmoid, from its table.
  void GenInstForVlut(const GprVariable& len, uint32_t mask, uint32_t lane, bool half);
  void GenInstForLtm(const GprVariable& len, uint32_t mask, uint32_t lane, bool half);
  void GenInstForGtmM2M(const GprVariable& len, uint32_t mask, uint32_t lane, bool half);
  // 1 where the lanes are equal, else 0: a raw word, not fixed point.
  void GenInstForVeq(const GprVariable& len, uint32_t mask, uint32_t lane, bool half);
  void GenInstForXor(const GprVariable& len, uint32_t mask, uint32_t lane, bool half,
                     InputBanks banks);
  void GenInstForGtmDdr(const GprVariable& len, bool half, uint32_t mask, const GprVariable& ddr);
  void GenInstForEaddDdr(const GprVariable& len, bool half, uint32_t mask, const GprVariable& ddr);
  void GenInstForEmulDdr(const GprVariable& len, bool half, uint32_t mask, const GprVariable& ddr,
                         bool report);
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
  void GenAddPassOffset(GprVariable& des_min, GprVariable& des_max);
  // out_min = centre - half and out_max = centre + half of half `half`, clipped where asked. With
  // `pixels` the two are first scaled by it, from fractions of the image to pixels.
  void GenCornerStore(const GprVariable& len, bool half, uint32_t mask, const GprVariable& des_min,
                      const GprVariable& des_max, std::optional<int32_t> pixels = std::nullopt);
  void SetClipRange(uint32_t axis);
  void GenInstForId(const GprVariable& block_idx, const GprVariable& vector_len);
  void GenInstForScore(const GprVariable& block_idx, const GprVariable& vector_len, bool is_last);
  // The height and the length of a store of one slice plane, and the store of the plane that a
  // V_NOP of lane 0 of half 0 passes to it. The id and score steps set the two registers up first.
  struct PlaneStore {
    GprVariable height, units;
  };
  PlaneStore GenPlaneStoreLength(const GprVariable& len);
  void GenPlaneCopyStore(const PlaneStore& store, const GprVariable& des, const GprVariable& len,
                         bool report);
  void GenPlaneCopyStore(const GprVariable& des, const GprVariable& len, bool report);

  // YOLO heads. The boxes of YOLOv1 and YOLOv3 are decoded in the first pass of the box loop and
  // stored for every class; every pass writes the scores of its own class.
  void GenInstForYoloV1Sliced(const GprVariable& block_idx, const GprVariable& vector_len,
                              uint32_t axis);
  void GenInstForYoloSliced(const GprVariable& block_idx, const GprVariable& vector_len,
                            uint32_t axis);
  void GenInstForYoloV3Sliced(const GprVariable& block_idx, const GprVariable& vector_len,
                              uint32_t axis);
  void GenInstForYoloV1IdScore(const GprVariable& block_idx, const GprVariable& vector_len);
  // Replaces the class scores by their softmax, in place.
  void GenInstForYoloScoreSoftmax(const GprVariable& block_idx, const GprVariable& vector_len);
  void GenInstForYoloIdScore(const GprVariable& block_idx, const GprVariable& vector_len,
                             bool is_last);
  void GenInstForYoloV3IdScore(const GprVariable& block_idx, const GprVariable& vector_len);
  // The planes of one axis of a slice, and its part of the cell and anchor tables. `offset` is the
  // slice's offset in the output, held to the end of the decoder. Each head works the addresses
  // out in an order of its own.
  struct AxisAddrs {
    GprVariable centre_src, size_src, index, anchor, des_min, des_max, offset;
  };
  AxisAddrs GenAxisAddrs(const GprVariable& block_idx, uint32_t axis);
  // From the sigmoid of the offset in lane 0 of half 1: the centre, (sigmoid + cell) times
  // `cell_factor`, in lane 2 of half 1, and the size, exp(t) times the anchor times `size_factor`,
  // in lane 0 of half 0.
  void GenCentreAndSize(const GprVariable& len, const GprVariable& index,
                        const GprVariable& size_src, const GprVariable& anchor, int32_t cell_factor,
                        int32_t size_factor);
  // The lane of `half` becomes its sigmoid, as 1 / (1 + exp(-x)).
  void GenSigmoidByDivision(const GprVariable& len, uint32_t lane, bool half);

  // The planes that a pass of YOLOv1 or YOLOv3 scores: objectness and its class in, score and id
  // at the pass's offset out. The offsets and the scratch are held to the end of the decoder.
  struct PassPlanes {
    GprVariable objectness, class_score, score, id;
    GprVariable slice_offset, class_offset, scratch, pass_offset;
  };
  PassPlanes GenPassPlaneAddrs(const GprVariable& block_idx);
  // The id plane of the pass holds its class index.
  void GenPassIdStore(const PassPlanes& planes, const GprVariable& len);
  // Bytes between the planes of one class's block, and between the blocks.
  uint32_t OutPlaneBytes() const;
  uint32_t ClassBlockBytes() const { return OutPlaneBytes() * (5 + m_use_class_id); }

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
  uint32_t m_grid_width = 0;
  uint32_t m_grid_height = 0;
  uint32_t m_boxes_per_grid = 0;
  Extent m_net;  // the network input of YOLOv3, the image itself here
  ScopedGpr m_control_gpr;
  // The addresses of the YOLO tables, while the node is generated.
  struct YoloTableRegs {
    ScopedGpr bias_width, bias_height, column, row;
  };
  YoloTableRegs m_tables;
};

}  // namespace tarlen
