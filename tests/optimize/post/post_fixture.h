// Runs the post-optimiser on an imported network, without the passes before it.
#pragma once

#include <gmock/gmock.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "optimize/post/post_optimize.h"
#include "support/graph_invariants.h"
#include "support/network.h"
#include "support/workspace.h"

namespace tarlen {

class PostOptimizeTest : public testing::Test {
 protected:
  // Stands in for the quantiser with sizes of plain rows. All inputs are feature maps.
  void Import(const std::string& text, const ImportSettings& settings = {}) {
    m_net = std::make_unique<ImportedNetwork>(text, settings);
    ASSERT_EQ(m_net->status, kOk) << m_workspace.Errors();
    for (OpNode* node : m_net->Nodes()) {
      node->m_aligned_input_data_size = AlignedSize(InputExtent(*node), node->m_data_bit_mode, 16);
      node->m_aligned_output_data_size =
          AlignedSize(OutputExtent(*node), FirstConsumerBitMode(*node), 16);
    }
    const size_t count = m_net->Inputs().size();
    m_inputs = {std::vector<uint32_t>(count), std::vector<uint32_t>(count),
                std::vector<std::vector<double>>(count)};
  }

  Status Optimize(uint32_t batch_count = 1) {
    m_pass = std::make_unique<PostOptimize>(m_net->Nodes(), m_net->Inputs(), batch_count);
    return m_pass->OptimizePost(m_inputs);
  }

  void Run(const std::string& text, uint32_t batch_count = 1, const ImportSettings& settings = {}) {
    ASSERT_NO_FATAL_FAILURE(Import(text, settings));
    ASSERT_EQ(Optimize(batch_count), kOk) << m_workspace.Errors();
  }

  const std::vector<Segment>& Segments() const { return m_pass->GetSegments(); }

  // The names of all nodes, with " | " between the segments.
  std::string Order() const {
    std::string order;
    for (const Segment& segment : Segments())
      order += (order.empty() ? "" : " | ") + Names(segment.nodes);
    return order;
  }

  const OpNode& Node(const std::string& name) const {
    for (const Segment& segment : Segments())
      for (const OpNode* node : segment.nodes)
        if (node->GetName() == name) return *node;
    throw std::invalid_argument("no node " + name + " in " + Order());
  }

  // The two ends of a link may now see a vector, or a transposed map, in different shapes.
  std::vector<std::string> BrokenLinks() const {
    std::vector<std::string> broken;
    for (const Segment& segment : Segments())
      for (const std::string& violation : GraphViolations(segment.nodes))
        if (!violation.ends_with("another shape")) broken.push_back(violation);
    return broken;
  }

  Workspace m_workspace;
  std::unique_ptr<ImportedNetwork> m_net;
  InputSettings m_inputs;
  std::unique_ptr<PostOptimize> m_pass;
};

}  // namespace tarlen
