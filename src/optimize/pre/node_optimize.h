// The first optimiser pass: cuts the convolutions and poolings that are too large for the
// accelerator's buffers along their input channels.
#pragma once

#include "optimize/common_optimize.h"
#include "optimize/pre/split_info.h"

namespace tarlen {

class NodeOptimize : CommonOptimize {
 public:
  NodeOptimize() : CommonOptimize({}, {}) {}

  Status LayerNodeOptimize(NodeList& nodes);

  // Whether a sliced layer touched a Concat or Slice of bond type 4, so that the bond types of the
  // list must be decided again.
  bool NeedsBondRefresh() const { return m_refresh_bond_flag; }

 private:
  // Each appends to `rebuilt` the node, or the nodes that take its place.
  Status LayerConvNodeOptimize(OpNode& node, NodeList& rebuilt);
  Status LayerPoolingNodeOptimize(OpNode& node, NodeList& rebuilt);

  OpNode& CreateSliceNode(OpNode& layer, const SplitInfo& split);
  OpNode& CreatePart(const OpNode& layer, OpNode& slice, int32_t index, int32_t output_channels);
  OpNode& CreateConvNode(const OpNode& conv, OpNode& slice, const SplitInfo& split, int32_t index);
  OpNode& CreateAddNode(const OpNode& conv, OpNode& left, OpNode& right, int32_t index);
  void TakeOverOutput(OpNode& layer, OpNode& last);
  void NoteBondOf(const OpNode& neighbour);

  uint32_t m_newslice_count = 0;
  bool m_refresh_bond_flag = false;
};

}  // namespace tarlen
