// The layers that multiply by a matrix.

#include <utility>

#include "netbuild/data_shape.h"
#include "netbuild/shapes/layer_shapes.h"
#include "netbuild/status_codes.h"

namespace tarlen {
namespace {

Status CheckMatmulShape(const OpNode& node) {
  for (const Blob& matrix : node.m_input_blobs) {
    if (matrix.Num() != 1 || matrix.Channels() != 1)
      return LAYER_FAILURE(kMatMulError, node,
                           "error:matmul's input data layer N/C dim size must be 1!\n");
  }
  for (const Blob& matrix : node.m_input_blobs) {
    // Both matrices carry the shared dimension dim_2 as their width, so the second one enters the
    // product as if transposed: 4 by 8 and 6 by 8 multiply to 4 by 6.
    if (matrix.Width() != node.m_matmul.dim_2)
      return LAYER_FAILURE(kMatMulError, node,
                           "error:matmul's input data layer w0 must equal to w1 and dim2!\n");
  }
  return kOk;
}

// Every later pass finds the matrix of height dim_1 first.
Status CheckMatmulParam(OpNode& node) {
  RETURN_IF_FAILED(CheckMatmulShape(node));
  const std::pair heights(node.m_input_blobs[0].Height(), node.m_input_blobs[1].Height());
  // The declared order is tried first, so two matrices of equal height stay where they are. The
  // node must arrive with two inputs, since entries 0 and 1 are read by index.
  if (heights == std::pair(node.m_matmul.dim_1, node.m_matmul.dim_3)) return kOk;
  if (heights != std::pair(node.m_matmul.dim_3, node.m_matmul.dim_1))
    return LAYER_FAILURE(kMatMulError, node, "error: dim size of matmul layer is error!\n");

  // Blobs, names and previous nodes are parallel lists, so an input must keep the same index in
  // these three. The input data shape was set for the old order, so it is set again once the swaps
  // are done.
  std::swap(node.m_input_blobs[0], node.m_input_blobs[1]);
  std::swap(node.m_input_names[0], node.m_input_names[1]);
  std::swap(node.m_prev_nodes[0], node.m_prev_nodes[1]);
  SetInputDataShape(node);
  return kOk;
}

}  // namespace

Status CalcShapeInnerProduct(OpNode& node) {
  // A recurrent layer gives time steps by streams by values.
  const int32_t axis = node.m_prev_nodes.front()->IsRecurrentOp() ? 2 : 1;
  if (node.m_fc.axis != axis)
    return LAYER_FAILURE(kInnerProductError, node,
                         "error:inner product axis is not %d, not supported!\n", axis);
  return SetOutputShape({node.m_input_num, node.m_output_channel}, node);
}

Status CalcShapeMatmul(OpNode& node) {
  RETURN_IF_FAILED(CheckMatmulParam(node));
  return SetOutputShape({1, 1, node.m_matmul.dim_1, node.m_matmul.dim_3}, node);
}

}  // namespace tarlen
