// Element-wise product, sum or maximum over all inputs of a node.
#include <algorithm>
#include <ranges>
#include <string>
#include <vector>

#include "global/log.h"
#include "reference/activation.h"
#include "reference/eltwise_kernel.h"
#include "reference/forward_steps.h"
#include "reference/forwards.h"
#include "reference/math/hot/hot_kernels.h"

namespace tarlen {
namespace {

constexpr ptrdiff_t kInputsWrittenOver = 2;

// The output takes the array of the input that the plan of the maps hands on, if there is one:
// the array keeps its place, so the input's edge still reads it, and its values until the sum
// writes over them. Else the output gets an array of its own.
Status AllocateSumOutput(const ForwardContext& context, OpNode& node,
                         const std::vector<Edge>& edges) {
  const int64_t count = node.m_output_blobs[0].Count();
  OpNode* producer = context.m_written_over;
  const auto first_inputs = edges | std::views::take(kInputsWrittenOver);
  const auto over = std::ranges::find(first_inputs, producer, &Edge::node);
  if (producer == nullptr || over == first_inputs.end() || !SumMayWriteOver(node, *producer) ||
      over->blob != &producer->m_output_blobs[0] ||
      producer->m_output_data[0].capacity() < static_cast<size_t>(count))
    return AllocateOutputForOverwrite(node, count);
  OutputArray& output = node.m_output_data[0];
  output = std::move(producer->m_output_data[0]);
  producer->m_output_data[0] = OutputArray();
  const size_t written = std::min(output.size(), static_cast<size_t>(count));
  output.resize(count);  // within its room, which stays in place
  MarkUnwritten(Values(output).subspan(written));
  return kOk;
}

}  // namespace

bool SumMayWriteOver(const OpNode& node, const OpNode& producer) {
  if (!node.IsOneOf(OpType::kEltwise) || node.m_eltwise.operation != EltwiseOperation::kSum ||
      node.m_output_data.size() != 1 || node.m_output_blobs.size() != 1)
    return false;
  if (producer.m_next_nodes.size() != 1 || producer.m_next_nodes.front() != &node ||
      producer.m_output_data.size() != 1 || producer.m_output_blobs.size() != 1 ||
      producer.m_output_names.size() != 1 ||
      producer.m_output_blobs[0].Count() != node.m_output_blobs[0].Count())
    return false;
  const std::vector<std::string>& names = node.m_input_names;
  const std::string& name = producer.m_output_names[0];
  const auto input = std::ranges::find(names, name);
  return input != names.end() && input - names.begin() < kInputsWrittenOver &&
         std::ranges::count(names, name) == 1 &&
         std::ranges::count(node.m_prev_nodes, &producer) == 1;
}

Status EltwiseForward(ForwardContext& context, OpNode& node) {
  RETURN_IF_FAILED(BlobsCheck(node, 1, kMaxBlobNum, 1, 1));
  RETURN_IF_FAILED(CheckProducers(node, kDefaultGuard));
  const int64_t count =
      int64_t{node.m_input_num} * node.m_input_channel * node.m_input_height * node.m_input_width;
  RETURN_IF_FAILED(CheckAllocationSize(node.m_output_blobs[0].Count()));
  std::vector<Edge> edges;
  RETURN_IF_FAILED(InputEdges(node, edges));
  RETURN_IF_FAILED(AllocateSumOutput(context, node, edges));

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
