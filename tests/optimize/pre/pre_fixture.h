// Runs the passes before quantisation on an imported network, and the post-optimiser behind them.
#pragma once

#include <gmock/gmock.h>

#include <memory>
#include <string>

#include "optimize/post/post_optimize.h"
#include "optimize/pre/node_optimize.h"
#include "optimize/pre/pre_optimize.h"
#include "support/graph_invariants.h"
#include "support/network.h"
#include "support/workspace.h"

namespace tarlen {

class PreOptimizeTest : public testing::Test {
 protected:
  Status Import(const std::string& text, const ImportSettings& settings = {}) {
    m_net = std::make_unique<ImportedNetwork>(text, settings);
    return m_net->status;
  }

  Status RunNodeOptimize() {
    m_node_optimize = std::make_unique<NodeOptimize>();
    NodeList& layers = m_net->parser.GetNodeList();
    RETURN_IF_FAILED(m_node_optimize->LayerNodeOptimize(layers));
    if (m_node_optimize->NeedsBondRefresh()) m_net->parser.SetBondTypeFlags(layers);
    return kOk;
  }

  Status RunPreOptimize(bool high_precision = false) {
    m_pre_optimize = std::make_unique<PreOptimize>(m_net->parser.GetNodeList(), high_precision);
    return m_pre_optimize->OptimizePre();
  }

  Status Run(const std::string& text, const ImportSettings& settings = {}) {
    RETURN_IF_FAILED(Import(text, settings));
    RETURN_IF_FAILED(RunNodeOptimize());
    return RunPreOptimize(settings.compile_mode == kCompileMode16Bit);
  }

  // Stands in for the quantiser with sizes of plain rows, as the post-optimiser's tests do.
  Status RunPostOptimize(uint32_t batch_count) {
    for (OpNode* node : Result()) {
      node->m_aligned_input_data_size = AlignedSize(InputExtent(*node), node->m_data_bit_mode, 16);
      node->m_aligned_output_data_size =
          AlignedSize(OutputExtent(*node), FirstConsumerBitMode(*node), 16);
    }
    const size_t count = m_net->Inputs().size();
    const InputSettings inputs = {std::vector<uint32_t>(count), std::vector<uint32_t>(count),
                                  std::vector<std::vector<double>>(count)};
    m_post_optimize = std::make_unique<PostOptimize>(Result(), m_net->Inputs(), batch_count);
    return m_post_optimize->OptimizePost(inputs);
  }

  const NodeList& Result() const { return m_pre_optimize->GetResultNodes(); }
  std::string Order() const { return Names(Result()); }

  const OpNode& Node(const std::string& name) const {
    for (const OpNode* node : Result())
      if (node->GetName() == name) return *node;
    throw std::invalid_argument("no node " + name + " in " + Order());
  }

  // The Permutes beside layers that work on transposed data read another shape than their producer
  // writes, until the post-optimiser transposes those layers.
  // A segment lists its own inputs.
  std::vector<std::string> BrokenLinks(const NodeList& nodes, bool with_inputs = true) const {
    std::vector<std::string> broken;
    for (const std::string& violation :
         GraphViolations(nodes, with_inputs ? m_net->Inputs() : NodeList()))
      if (!violation.ends_with("another shape")) broken.push_back(violation);
    return broken;
  }

  Workspace m_workspace;
  std::unique_ptr<ImportedNetwork> m_net;
  std::unique_ptr<NodeOptimize> m_node_optimize;
  std::unique_ptr<PreOptimize> m_pre_optimize;
  std::unique_ptr<PostOptimize> m_post_optimize;
};

}  // namespace tarlen
