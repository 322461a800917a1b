// The two fully connected layers: InnerProduct and MatMul.
#include "global/log.h"
#include "reference/activation.h"
#include "reference/forward_steps.h"
#include "reference/forwards.h"
#include "reference/math/gemm.h"

namespace tarlen {
namespace {

constexpr Status kInnerProductError{0x8000A};
constexpr Status kMatmulError{0x80021};

constexpr ProducerGuard kInnerProductGuard{
    Needs::kData, "prposal or matmul layer is before innerproduct layer error!\n"};

// Having two producers is established first, because the lines below index both. Heights are not
// compared: they become the rows and columns of the product and may differ.
Status MatmulCheck(const OpNode& node) {
  RETURN_IF_FAILED(CheckLayer(node, node.m_prev_nodes.size() == 2, kMatmulError,
                              "matmul layer bottom size error"));
  const OpNode& left = *node.m_prev_nodes[0];
  const OpNode& right = *node.m_prev_nodes[1];
  if (!left.IsOneOf(OpType::kPreprocess) || !right.IsOneOf(OpType::kPreprocess)) {
    return LOG_FAILURE(kUnsupportedProducer,
                       "only preprocess layer can be the prev layer of matmul layer!\n");
  }
  // The planes are multiplied in pairs, so both inputs need the same number of them, arranged
  // alike.
  const bool same_planes =
      left.m_output_num == right.m_output_num && left.m_output_channel == right.m_output_channel;
  RETURN_IF_FAILED(CheckLayer(node, same_planes, kMatmulError,
                              "matmul layer input nums or channels are not same error"));
  // The width is the length that the product sums over, so it has to be common to both.
  RETURN_IF_FAILED(CheckLayer(node, left.m_output_width == right.m_output_width, kMatmulError,
                              "matmul layer input width_1 is not equal to input width_2 error"));
  return BlobsCheck(node, 2, 2, 1, kMaxBlobNum);
}

}  // namespace

// Each input picture is flattened to a row of k values and multiplied by the weights. Two pictures
// of 3 x 4 x 5 with 10 output channels give m = 2, k = 60 and n = 10: 600 weights and 20 results.
// Weights lie as n rows of k unless `transpose` is set, hence the negated `trans_b`.
Status InnerProductForward(ForwardContext& /*context*/, OpNode& node) {
  const GemmParam product{
      .trans_b = !node.m_fc.transpose,
      .m = node.m_input_num,
      .n = node.m_output_channel,
      .k = int64_t{node.m_input_channel} * node.m_input_height * node.m_input_width};
  RETURN_IF_FAILED(CheckSingleInput(node, kInnerProductGuard));
  RETURN_IF_FAILED(CheckLayer(node, node.m_weight_count == product.k * product.n,
                              kInnerProductError, "fc layer weight parameter size error"));
  ConstValues input;
  RETURN_IF_FAILED(FirstInput(node, input));
  RETURN_IF_FAILED(CheckNegativeNum({product.m, product.n}, kInnerProductError));
  RETURN_IF_FAILED(CheckNegativeNum({product.k}, kInnerProductError));
  RETURN_IF_FAILED(AllocateOutputForOverwrite(node, product.m * product.n));
  // Tested ahead of RequireValues, so that a missing input is reported with this layer's name and
  // status.
  RETURN_IF_FAILED(
      CheckLayer(node, !input.empty(), kInnerProductError, "fc input data null error"));
  RETURN_IF_FAILED(CheckLayer(node, !node.m_weight_data.empty(), kInnerProductError,
                              "fc input weight null error"));
  RETURN_IF_FAILED(RequireValues(input, product.m * product.k));
  RETURN_IF_FAILED(RequireValues(node.m_weight_data, node.m_weight_count));

  // The output was left unset, so the product has to write every value, not add to what is there.
  CnnGemm(input, node.m_weight_data, node.m_output_data[0], product);
  // With an inner size of 1, each picture's n results take the n biases in turn. This precedes the
  // activation, which applies to the finished sum.
  RETURN_IF_FAILED(AddBias(node, 1, kInnerProductError, "fc layer bias parameter size error"));
  return SingleInstActivate(node);
}

// Multiplies plane by plane. Inputs of 2 x 3 planes, 4 x 5 on the left and 6 x 5 on the right,
// give 6 planes with m = 4, n = 6 and k = 5, so 144 results.
Status MatmulForward(ForwardContext& /*context*/, OpNode& node) {
  RETURN_IF_FAILED(MatmulCheck(node));
  const OpNode& left = *node.m_prev_nodes[0];
  const int64_t planes = int64_t{left.m_output_num} * left.m_output_channel;
  const GemmParam product{.trans_b = true,
                          .m = left.m_output_height,
                          .n = node.m_prev_nodes[1]->m_output_height,
                          .k = left.m_output_width};
  RETURN_IF_FAILED(AllocateOutputForOverwrite(node, planes * product.m * product.n));
  std::vector<Edge> edges;
  RETURN_IF_FAILED(InputEdges(node, edges));
  // MatmulCheck counted producers, while edges follow the input names, so the count is tested
  // again before both are indexed.
  RETURN_IF_FAILED(
      CheckLayer(node, edges.size() == 2, kMatmulError, "input size should be 2 error"));
  // The allocation bounded only the product of planes, m and n, in which two negative sizes would
  // cancel out and k does not appear. So each size is tested alone.
  for (const int64_t size : {product.m, product.k, product.n})
    RETURN_IF_FAILED(CheckNegativeNum({size}, kMatmulError));
  // These cover all planes at once, so the rows taken in the loop stay within both inputs.
  RETURN_IF_FAILED(RequireValues(edges[0].data, planes * product.m * product.k));
  RETURN_IF_FAILED(RequireValues(edges[1].data, planes * product.n * product.k));

  for (int64_t plane = 0; plane < planes; ++plane) {
    CnnGemm(Row(edges[0].data, plane, product.m * product.k),
            Row(edges[1].data, plane, product.n * product.k),
            Row(node.m_output_data[0], plane, product.m * product.n), product);
  }
  return SingleInstActivate(node);
}

}  // namespace tarlen
