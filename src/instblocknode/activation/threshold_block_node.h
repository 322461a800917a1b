// The Threshold layer: 1.0 where the input is greater than the threshold, else 0. A vector of the
// threshold is built once beside the data; each slice of the input is compared with it, and the
// flags scaled to fixed point on their way out.
#pragma once

#include <cstdint>

#include "instblocknode/framework/op_block_node.h"
#include "instblocknode/framework/slice_cursor.h"

namespace tarlen {

// The slices of a vector (1 x 1 x C), or of the rows of a map.
struct ThresholdPlan {
  static ThresholdPlan ForVector(uint32_t channels, uint32_t out_bytes, uint32_t align);
  static ThresholdPlan ForRows(uint32_t rows, uint32_t width, uint32_t in_bytes, uint32_t out_bytes,
                               uint32_t align);

  uint32_t slice;  // elements of a vector, rows of a map
  uint32_t limit;  // elements or rows in all
  uint32_t slice_points;
  uint32_t rest_units;
  uint32_t last_rest_units;  // of a vector
  uint32_t in_row_bytes, in_row_pitch, out_row_pitch;
};

class ThresholdBlockNode final : public OpBlockNode {
 public:
  using OpBlockNode::OpBlockNode;

 private:
  Status GenInstForBlock() override;
  Status RunChecks() const;
  Status SetUpQuantizationModes();

  void GenConfig(RegNumList config, uint32_t value);
  void InitThreshold();
  void GenCompare(const GprVariable& src, const GprVariable& dst, const GprVariable& len);
  void GenLoad(const SliceCursor& cursor, const GprVariable& half, const GprVariable& base);
  void GenStore(const SliceCursor& cursor, const GprVariable& half, bool report,
                const GprVariable& base);
  void GenRoad(const GprVariable& input, const GprVariable& output);
  void SetDebugInfo();

  bool m_vector = false;
  ThresholdPlan m_plan{};
  uint32_t m_in_bytes = 1, m_out_bytes = 1;
  int32_t m_in_delta = 0;
  VpuQuant m_quant;
  ScopedGpr m_control;  // the label register, and the address of memory-to-memory passes
};

}  // namespace tarlen
