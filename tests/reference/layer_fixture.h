// One layer behind its producers, for calling a forward directly.
#pragma once

#include <gmock/gmock.h>

#include <deque>
#include <string>
#include <vector>

#include "opgraph/op_node.h"
#include "reference/forward.h"
#include "support/plain_context.h"
#include "support/workspace.h"

namespace tarlen {

using Vector = std::vector<double>;

// Pointwise also compares lengths, so an output with too few or too many elements fails to match.
// The tolerance is absolute and applies to each pair.
inline auto IsNear(const Vector& expected, double tolerance = 1e-12) {
  return ::testing::Pointwise(::testing::DoubleNear(tolerance), expected);
}

// Set up inputs, output shape and weights first, then call Run or Output. The node under test
// reads its inputs through pointers to the producers held here.
struct TestLayer {
  // The output has the shape of the first input until SetOutput says otherwise.
  TestLayer(const Blob& shape, Vector data) {
    AddInput(shape, std::move(data));
    // These fields describe the first input only; a later AddInput leaves them unchanged.
    node.m_input_num = shape.Num();
    node.m_input_channel = shape.Channels();
    node.m_input_height = shape.Height();
    node.m_input_width = shape.Width();
    SetOutput(shape);
  }

  void AddInput(const Blob& shape, Vector data) {
    // The size is read before the new producer is added, so names run input0, input1 and so on.
    const std::string name = "input" + std::to_string(producers.size());
    OpNode& producer = producers.emplace_back(name, OpType::kPreprocess);
    ShapeOutput(producer, shape);
    producer.m_output_data[0].assign(data.begin(), data.end());
    node.m_prev_nodes.push_back(&producer);
    node.m_input_names.push_back(name);
    node.m_input_blobs.push_back(shape);
  }

  void SetOutput(const Blob& shape) { ShapeOutput(node, shape); }

  // Several outputs, named after the layer and numbered.
  void SetOutputs(const std::vector<Blob>& shapes) {
    // Resets names and blobs to one entry, so repeated calls do not accumulate. The list must not
    // be empty. Three shapes give layer, layer1 and layer2.
    ShapeOutput(node, shapes.front());
    for (size_t k = 1; k < shapes.size(); ++k) {
      node.m_output_names.push_back(node.GetName() + std::to_string(k));
      node.m_output_blobs.push_back(shapes[k]);
    }
    node.m_output_data.resize(shapes.size());
  }

  void SetWeights(Vector weights, Vector bias = {}) {
    // Counts and the bias flag are taken before the vectors are moved from.
    node.m_weight_count = static_cast<int32_t>(weights.size());
    node.m_weight_data = std::move(weights);
    node.m_has_bias = !bias.empty();
    node.m_bias_count = static_cast<int32_t>(bias.size());
    node.m_bias_data = std::move(bias);
  }

  Status Run(ForwardFunction forward) {
    const Status status = forward(context, node);
    // Advances even when the forward fails, so a repeated Run sees the next index.
    ++context.m_calib_index;
    return status;
  }

  // The first output of a forward that must succeed.
  Vector Output(ForwardFunction forward) {
    // A failed expectation does not stop the test, so the output is still copied.
    EXPECT_EQ(Run(forward), kOk);
    return {node.m_output_data[0].begin(), node.m_output_data[0].end()};
  }

  Workspace workspace;
  PlainContext context;
  OpNode node{"layer", OpType::kUnknown};
  // A deque keeps element addresses stable as it grows at the end, which the pointers in
  // m_prev_nodes rely on.
  std::deque<OpNode> producers;

 private:
  static void ShapeOutput(OpNode& owner, const Blob& shape) {
    owner.m_output_names = {owner.GetName()};
    owner.m_output_blobs = {shape};
    // Sets the number of buffers, not the length of the first one.
    owner.m_output_data.resize(1);
    owner.m_output_num = shape.Num();
    owner.m_output_channel = shape.Channels();
    owner.m_output_height = shape.Height();
    owner.m_output_width = shape.Width();
  }
};

}  // namespace tarlen
