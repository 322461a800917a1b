// The Scale and Bias layers, y = x * s + b element by element. The factors and addends come from
// the layer's weights or from its second input, and have one of three shapes: a vector beside a
// vector, one value a channel of a map, or the map's own shape. A vector is streamed in slices
// beside its parameters; a map in slices of whole rows, with the values of a channel read through
// the GPR RAM, or with a parameter slice beside each data slice.
#pragma once

#include <cstdint>
#include <span>

#include "instblocknode/framework/op_block_node.h"

namespace tarlen {

// How the slices of a map lie in DDR and in the buffer.
struct ScaleBiasGeometry {
  static ScaleBiasGeometry Make(uint32_t width, uint32_t height, uint32_t in_bytes,
                                uint32_t out_bytes, uint32_t align);

  uint32_t slice_rows;
  uint32_t in_row_bytes, in_row_stride, in_plane_stride;
  uint32_t out_row_bytes, out_row_stride, out_plane_stride;
  uint32_t rest_units;
};

// The slices of a vector.
struct ScaleBiasVectorPlan {
  static ScaleBiasVectorPlan Make(uint32_t channels, uint32_t out_bytes, uint32_t align);

  uint32_t slice;  // elements
  uint32_t rest_units;
  uint32_t last_rest_units;
};

class ScaleBiasBlockNode final : public OpBlockNode {
 public:
  using OpBlockNode::OpBlockNode;

 private:
  enum class Mode { kVector, kPerChannel, kBothTensor };

  // The slice registers of a map: the channel and row of the next slice, and the first channel,
  // row and row count of the slice just defined.
  struct SliceRegs {
    GprVariable& ptr_c;
    GprVariable& ptr_h;
    GprVariable& origin_c;
    GprVariable& origin_h;
    GprVariable& rows;
  };

  Status GenInstForBlock() override;
  Status RunChecks(bool from_batch_axis);
  Status RunChecksBase();
  Status CheckVector(uint32_t c, uint32_t h, uint32_t w, BondType kind) const;
  Status CheckTensor(uint32_t c, uint32_t h, uint32_t w, BondType bond) const;
  Status CheckAxis(bool from_batch_axis) const;
  Status OfflineChecks(bool from_batch_axis);
  Status OnlineChecks(bool from_batch_axis);
  Status SetUpQuantizationModes();

  const std::vector<double>& Factors() const { return m_op_node.m_scale.data; }
  const std::vector<double>& Addends() const { return m_op_node.m_scale.bias_data; }
  void AppendParamWords(std::span<const double> values);
  void AssignParamAddr(GprVariable& addr);
  // An input's address, that of the current picture's where the input holds a batch.
  void AssignPictureInputAddr(GprVariable& addr, size_t input);

  void GenIbdRow(uint32_t row_bytes, uint32_t align_units);
  void GenDoutRow(uint32_t rest_units);
  void GenLaneLoad(const LoadRegs& regs, uint32_t lane, bool report, bool temp);
  void CalForVv(const GprVariable& len, const GprVariable& half, bool multiply);

  // Vector mode.
  Status GenInstForVector(GprVariable& feature, GprVariable& output);
  void SetUpVectorParams(GprVariable& param, GprVariable& bias);
  void NextVectorSlice(GprVariable& ptr, GprVariable& origin_load, GprVariable& len_load,
                       GprVariable& origin_store, GprVariable& len_store);
  void LoadVecData(const GprVariable& origin, const GprVariable& base, const GprVariable& half,
                   const GprVariable& count, uint32_t element_bytes, uint32_t lane, bool report,
                   bool temp);
  void SaveVecData(const GprVariable& origin, const GprVariable& count, const GprVariable& base,
                   bool last);
  void GenProductIntoOtherHalf(const GprVariable& src_half, const GprVariable& dst_half,
                               const GprVariable& count);

  // The map modes.
  void NextTensorSlice(const SliceRegs& slice, bool keep_row);
  void LoadTensorData(const SliceRegs& slice, const GprVariable& base, const GprVariable& half,
                      uint32_t lane, bool report, bool temp);
  void SaveTensorData(const SliceRegs& slice, const GprVariable& base, bool last);
  Status GenInstForPerChannel(GprVariable& feature, GprVariable& output);
  void UpdateChannelValues(GprVariable& scale_addr, GprVariable& bias_addr, const SliceRegs& slice,
                           GprVariable& index, GprVariable& scale, GprVariable& bias,
                           GprVariable& need);
  void LoadChannelValue(const GprVariable& addr, const GprVariable& ptr_c, const GprVariable& index,
                        GprVariable& value, GprVariable& need, uint32_t line, BaseType base_type);
  Status GenInstForBothTensor(GprVariable& feature, GprVariable& output);

  void SetDebugInfo();

  bool m_is_scale = false;
  bool m_has_bias = false;
  bool m_online = false;
  Mode m_mode = Mode::kVector;
  int32_t m_axis = 0;
  int32_t m_num_axes = 0;
  uint32_t m_in_c = 1, m_in_h = 1, m_in_w = 1;
  uint32_t m_rows = 1;
  uint32_t m_in_bytes = 0, m_out_bytes = 0;
  int32_t m_in_delta = 0;
  VpuQuant m_quant;
  uint32_t m_align = 16;
  ScaleBiasGeometry m_geometry{};
  ScopedGpr m_scratch;  // the label register, and the address of memory-to-memory passes
};

}  // namespace tarlen
