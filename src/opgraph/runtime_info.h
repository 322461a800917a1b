// The order in which a runtime must run the accelerator segments (VOP) and the layers left to the
// host CPU (COP), and the file "RUNTIME.txt" that tells it.
#pragma once

#include <cstddef>
#include <iosfwd>
#include <optional>
#include <vector>

#include "global/status.h"
#include "opgraph/op_node.h"

namespace tarlen {

// Call the three operations in the order below. The nodes must outlive the last.
class RuntimeInfo {
 public:
  // Starts afresh, and notes the CPU layers of the graph before it is split.
  void CollectCpuNodes(const NodeList& nodes);

  // Records the next segment, behind the Custom layers that feed it.
  Status GenerateAndSaveRuntimeInfo(const NodeList& segment);

  // Places every CPU layer right behind the last of its producers and writes the file. Only a
  // producer that runs nowhere is a failure; the file then stays as it was.
  Status GenRuntimeOrderAndOutput(const std::vector<NodeList>& segments,
                                  const std::vector<QarnNetType>& net_types);

 private:
  // A CPU layer, or else a segment.
  struct Step {
    const OpNode* cpu_node = nullptr;
    size_t segment_index = 0;
    NodeList inputs;
    NodeList outputs;
  };

  bool IsPlaced(const OpNode& cpu_node) const;
  void AddCustomCpuNode(const OpNode& node);

  // The order of the step that runs a node of this name. Segments take precedence.
  std::optional<size_t> FindOrder(const std::vector<NodeList>& segments,
                                  const std::string& name) const;
  // Raises `order` to the latest order among the node's producers.
  Status GenRuntimeOrderPre(const std::vector<NodeList>& segments, const OpNode& cpu_node,
                            size_t& order) const;

  void OutputRuntimeOrderFile(const std::vector<NodeList>& segments,
                              const std::vector<QarnNetType>& net_types) const;
  static void WriteVopRecord(std::ostream& out, size_t order, const Step& step,
                             QarnNetType net_type, size_t layer_count);

  NodeList m_cpu_nodes;
  std::vector<Step> m_steps;  // a step's index is its order
  size_t m_segment_count = 0;
};

}  // namespace tarlen
