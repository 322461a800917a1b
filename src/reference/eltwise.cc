// Element-wise product, sum or maximum over all inputs of a node.
#include <algorithm>

#include "global/log.h"
#include "reference/activation.h"
#include "reference/eltwise_kernel.h"
#include "reference/forward_steps.h"
#include "reference/forwards.h"
#include "reference/math/hot/hot_kernels.h"

namespace tarlen {

Status EltwiseForward(ForwardContext& /*context*/, OpNode& node) {
  RETURN_IF_FAILED(BlobsCheck(node, 1, kMaxBlobNum, 1, 1));
  RETURN_IF_FAILED(CheckProducers(node, kDefaultGuard));
  const int64_t count =
      int64_t{node.m_input_num} * node.m_input_channel * node.m_input_height * node.m_input_width;
  RETURN_IF_FAILED(AllocateOutputForOverwrite(node, node.m_output_blobs[0].Count()));
  std::vector<Edge> edges;
  RETURN_IF_FAILED(InputEdges(node, edges));

  const EltwiseParams& params = node.m_eltwise;
  if (params.operation == EltwiseOperation::kSum && !params.coeffs.empty() &&
      (params.coeffs.size() != node.m_prev_nodes.size() || params.coeffs.size() != edges.size()))
    return LOG_FAILURE(kEltwiseError, "Eltwise layer coeff size != number of inputs!\n");
  const Values output = node.m_output_data[0];
  RETURN_IF_FAILED(RequireValues(output, count));
  CnnSet(0, output.subspan(count));
  std::vector<ConstValues> inputs;
  for (const Edge& edge : edges) {
    RETURN_IF_FAILED(RequireValues(edge.data, count));
    inputs.emplace_back(edge.data.first(count));
  }
  if (params.operation == EltwiseOperation::kSum && inputs.size() == 2 &&
      node.m_af_type == ActivationType::kReLU) {
    // The sum and its merged ReLU come to one pass, which measures the output as well.
    const double slope = node.m_relu.negative_slope;
    const Values rest = output.subspan(count);
    const double magnitude = std::max(
        kernel::RectifiedSum(params.coeffs, inputs[0], inputs[1], slope, output.first(count)),
        Hot().leaky_relu(rest.size(), slope, rest.data(), rest.data()));
    KeepOutputMagnitude(node, magnitude);
    return kOk;
  }
  RETURN_IF_FAILED(kernel::Eltwise(params, inputs, output.first(count)));
  return SingleInstActivate(node);
}

}  // namespace tarlen
