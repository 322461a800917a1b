#include <algorithm>
#include <random>

#include "pre_fixture.h"
#include "reference/forward_map.h"
#include "support/plain_context.h"

namespace tarlen {
namespace {

using Values = std::vector<double>;

const OutputArray& InputData(const OpNode& node, size_t bottom) {
  return node.m_prev_nodes[bottom]->m_output_data[node.m_input_blobs[bottom].m_output_index];
}

// The layers that a sliced convolution is made of, computed here with plain loops: the Slice cuts
// the channels of one picture, and the sum applies the activation that it took over.
void SliceChannels(OpNode& slice) {
  const OutputArray& input = InputData(slice, 0);
  size_t first = 0;
  for (size_t top = 0; top < slice.m_output_blobs.size(); ++top) {
    const size_t count = slice.m_output_blobs[top].Count();
    slice.m_output_data[top].assign(input.begin() + first, input.begin() + first + count);
    first += count;
  }
}

void Sum(OpNode& sum) {
  OutputArray result = InputData(sum, 0);
  const OutputArray& addend = InputData(sum, 1);
  for (size_t i = 0; i < result.size(); ++i) result[i] += addend[i];
  if (sum.m_af_type == ActivationType::kReLU)
    for (double& value : result) value = std::max(value, 0.0);
  sum.m_output_data[0] = std::move(result);
}

// The result of the network's last node for one seeded input.
Values Evaluate(const NodeList& inputs, const NodeList& nodes) {
  std::mt19937 random(7);
  std::uniform_real_distribution<double> values(-1, 1);
  for (OpNode* input : inputs) {
    Values data(input->m_output_blobs[0].Count());
    for (double& value : data) value = values(random);
    input->m_output_data.assign(1, OutputArray(data.begin(), data.end()));
  }
  PlainContext context;
  for (OpNode* node : nodes) {
    if (node->IsOneOf(OpType::kSlice)) {
      SliceChannels(*node);
    } else if (node->IsOneOf(OpType::kEltwise)) {
      Sum(*node);
    } else {
      const ForwardFunction forward = FindForward(node->GetOpType());
      EXPECT_NE(forward, nullptr) << node->GetName();
      if (!forward) return {};
      EXPECT_EQ(forward(context, *node), kOk) << node->GetName();
    }
  }
  const OutputArray& result = nodes.back()->m_output_data[0];
  return {result.begin(), result.end()};
}

// Each slice computes from its share of the channels, the bias and the mean enter the sum once,
// and the variance, the factors and the activation act as on the whole layer.
TEST_F(PreOptimizeTest, SlicedConvolutionsComputeWhatTheLayerComputed) {
  const std::string networks[] = {
      "Input d 1x1137x4x4; Convolution c num_output: 3 kernel_size: 3;"
      "BatchNorm n inplace | batch_norm_param { eps: 0.5 }; Scale s inplace bias_term: true;"
      "ReLU r inplace",
      "Input d 1x161x3x1024; Convolution c num_output: 2 kernel_size: 3 pad: 1; ReLU r inplace",
      "Input d 1x129x1x2048; Deconvolution c num_output: 2 kernel_size: 4 stride: 2",
  };
  for (const std::string& text : networks) {
    SCOPED_TRACE(text);
    ImportedNetwork whole(text);
    ASSERT_EQ(whole.status, kOk) << m_workspace.Errors();
    const Values expected = Evaluate(whole.Inputs(), whole.Nodes());
    ASSERT_FALSE(expected.empty());

    ASSERT_EQ(Run(text), kOk) << m_workspace.Errors();
    ASSERT_GT(Result().size(), whole.Nodes().size()) << Order();
    EXPECT_THAT(Evaluate(m_net->Inputs(), Result()),
                testing::Pointwise(testing::DoubleNear(1e-9), expected));
  }
}

}  // namespace
}  // namespace tarlen
