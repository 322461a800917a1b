// Restates the layers that cut, join or make vectors in the terms of their block nodes.

#include "global/log.h"
#include "opgraph/axes.h"
#include "optimize/post/post_optimize.h"

namespace tarlen {
namespace {

bool ReadsVector(const OpNode& node) { return node.m_input_blobs.front().Rank() == 2; }

Status MakeRow(Blob& vector) { return vector.Reshape(vector.Num(), 1, 1, vector.Channels()); }

}  // namespace

// A vector is sliced as a single row.
Status PostOptimize::ReshapeSlice() {
  for (OpNode* slice : Select(m_nodes, OpType::kSlice)) {
    if (slice->m_slice.axis != kChannelAxis || !ReadsVector(*slice)) continue;
    RETURN_IF_FAILED(MakeRow(slice->m_input_blobs.front()));
    for (Blob& top : slice->m_output_blobs) RETURN_IF_FAILED(MakeRow(top));
    slice->m_input_channel = slice->m_input_height = 1;
    slice->m_input_width = slice->m_input_blobs.front().Width();
    slice->m_output_channel = slice->m_output_height = 1;
    slice->m_output_width = slice->m_output_blobs.front().Width();
    slice->m_slice.axis = kWidthAxis;
  }
  return kOk;
}

// Vectors are joined by copying, as maps are along the height.
void PostOptimize::ReshapeConcat() {
  for (OpNode* concat : Select(m_nodes, OpType::kConcat)) {
    if (concat->m_concat.axis != kChannelAxis || !ReadsVector(*concat)) continue;
    concat->m_concat.axis = concat->m_concat.axis_index = kHeightAxis;
    concat->m_data_bit_mode = DataBitMode::k32Bit;
  }
}

void PostOptimize::TransFlattenToReshape() {
  for (OpNode* node : Select(m_nodes, OpType::kFlatten)) {
    node->SetOpType(OpType::kReshape);
    node->m_reshape.dims = node->m_output_blobs.front().Shape();
  }
}

}  // namespace tarlen
