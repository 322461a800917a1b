// What the tests of the network assembly share: an import that must give a sound graph.
#pragma once

#include <gmock/gmock.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "support/graph_invariants.h"
#include "support/network.h"
#include "support/workspace.h"

namespace tarlen {

class AssemblyTest : public testing::Test {
 protected:
  // Throws when the network is refused, since no test can go on from there.
  void Import(const std::string& text, const ImportSettings& settings = {}) {
    m_net.emplace(text, settings);
    if (m_net->status != kOk) throw std::runtime_error(text + "\n" + m_workspace.Errors());
    EXPECT_THAT(GraphViolations(Layers(), Inputs()), testing::IsEmpty()) << text;
  }

  const ImportedNetwork& Net() const {
    if (!m_net) throw std::logic_error("no network has been imported");
    return *m_net;
  }
  const NodeList& Layers() const { return Net().parser.GetNodeList(); }
  const NodeList& Inputs() const { return Net().parser.GetInputNodeList(); }
  OpNode& Node(std::string_view name) const { return Net().Node(name); }
  std::string Producers(std::string_view name) const { return Names(Node(name).m_prev_nodes); }
  std::string Consumers(std::string_view name) const { return Names(Node(name).m_next_nodes); }
  ReportFlag TopFlag(std::string_view name, size_t top = 0) const {
    return Node(name).m_output_blobs.at(top).m_report_flag;
  }
  const std::vector<float>& Values(const std::string& layer, size_t blob) const {
    return Net().network.blobs.at(layer).at(blob);
  }

  Workspace m_workspace;
  std::optional<ImportedNetwork> m_net;
};

// An input of 1x4x8x8, and the parameters of a convolution that keeps that shape.
inline const std::string kData = "Input data 1x4x8x8;";
inline const std::string kSame = " num_output: 4 kernel_size: 1;";

}  // namespace tarlen
