// The Reduction layer on 32-bit data: each row (axis 3) or each channel's whole map (axis 2) is
// summed, as it is, as absolute values or as squares, or averaged, and scaled by the layer's
// coefficient. Pieces of rows stream through the two halves of the input buffer; the results
// gather in the GPR RAM, which goes to DDR whenever it is full.
#pragma once

#include "instblocknode/framework/op_block_node.h"

namespace tarlen {

struct ReductionPlan {
  uint32_t channel = 0, height = 0, width = 0;
  uint32_t align = 0;
  uint32_t aligned_row_bytes = 0;
  uint32_t total_rows = 0;  // of one run of the piece loop: all rows, or those of one map
  uint32_t ibd_lines = 0;   // of a row in the buffer, on axis 3
  uint32_t rows_per_piece = 0;
  int32_t coeff_fixed = 0;  // with 12 fractional bits
};

class ReductionBlockNode final : public OpBlockNode {
 public:
  using OpBlockNode::OpBlockNode;

  const ReductionPlan& GetPlan() const { return m_plan; }

 private:
  struct Pointers {
    GprVariable& load_src;
    GprVariable& store_des;
    GprVariable& gpr_ram;  // the byte at which the next result goes
  };

  Status GenInstForBlock() override;
  Status CheckInput() const;
  Status InitParameters();
  void SetDebugInfo();
  bool IsRowAxis() const;
  ReductionOperation Operation() const { return m_op_node.m_reduction.operation; }

  void Reduction2D(const Pointers& pointers);
  // The piece loop over `m_plan.total_rows` rows: of all maps on axis 3, of one map on axis 2.
  void GenPieceLoop(const Pointers& pointers);
  void UpdatePieceRows(GprVariable& piece_rows, GprVariable& ptr_h);
  void LoadDdr2Ibd(const GprVariable& rows, GprVariable& ddr_addr, const GprVariable& half);
  void SwitchPingPong(GprVariable& load_half, GprVariable& vpu_half);
  // The vector unit's sum, or sum of products, of `len` elements into `result`.
  void VpuOp(const GprVariable& result, const GprVariable& len, const GprVariable& src);
  // The absolute values of the piece in the ping half, into the pong half.
  void M2MVpuOp(const GprVariable& rows);
  void DataStoreConvMode(const GprVariable& rows, const Pointers& pointers,
                         const GprVariable& vpu_half);
  void DataVpuOpVectMode(const GprVariable& rows, const GprVariable& vpu_half, GprVariable& sum);
  void GenFinish(GprVariable& result, uint32_t divisor);
  void GprStoreFull(const Pointers& pointers, const GprVariable& value, uint32_t step);
  void GprStoreLast(const Pointers& pointers);

  ReductionPlan m_plan;
  ScopedGpr m_scratch;
};

}  // namespace tarlen
