// Network assembly: turns one node per layer, which knows only the names of its bottoms and tops,
// into a linked and shaped op graph that is cut into segments. The import derives from this class
// and supplies the nodes; the later passes need nothing but this class.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "global/status.h"
#include "opgraph/op_node.h"

namespace tarlen {

// The values of the compile_mode setting.
inline constexpr uint32_t kCompileMode8Bit = 0;
inline constexpr uint32_t kCompileMode16Bit = 1;
inline constexpr uint32_t kCompileModeMixed = 2;  // 16 bit for the layers named with "_hp"

struct DetectionShapeState;

class NetBuilder {
 public:
  void SetCompileMode(uint32_t compile_mode) { m_compile_mode = compile_mode; }
  void SetInternalStride(uint32_t internal_stride) { m_internal_stride = internal_stride; }
  uint32_t GetCompileMode() const { return m_compile_mode; }
  uint32_t GetInternalStride() const { return m_internal_stride; }

  // The layers, producers before their consumers. The network inputs are not among them.
  NodeList& GetNodeList() { return m_node_list; }
  const NodeList& GetNodeList() const { return m_node_list; }
  // The network inputs, and one data node for each top of a Custom layer.
  const NodeList& GetInputNodeList() const { return m_input_node_list; }

  // Decides the bond type of every node of the list afresh.
  void SetBondTypeFlags(const NodeList& nodes) const;

 protected:
  // Runs all passes over the node lists that the import has filled.
  Status AssembleNet(uint32_t max_roi_frame_cnt);

  // A node that lives as long as this object and is in no list yet: a default one with the
  // internal stride as its alignment, or a copy.
  OpNode& CreateNode();
  OpNode& CreateNode(const OpNode& original);

  // Records that the user asked for the node's top of that name, which is given without "_report".
  void MarkReportedTop(OpNode& node, const std::string& top);
  // For a layer that is folded into its producer or dropped: when the user asked for its result,
  // the producer's top that the layer reads is reported instead.
  void HandOverReportMark(const OpNode& layer, OpNode& producer);

  // Appends a node with the layer's precision to the node list.
  OpNode& CreateChainNode(const OpNode& layer, OpType type, const std::string& name,
                          std::vector<std::string> bottoms, std::vector<std::string> tops);
  // For a layer that became a chain of nodes: when the layer overwrites one of its own bottoms, the
  // chain's last node hides the earlier producers of that name, as a node in place does.
  void MarkChainEnd(const OpNode& layer, const OpNode& last_node);

  // Makes a node with "_hp" in its name compute in 16 bit, and removes the marker.
  Status ParseHighPrecisionFlag(OpNode& node) const;

  // These append the nodes that take the layer's place to the node list.
  Status SplitConvLayerForGroup(OpNode& layer);
  Status SplitCReLuLayer(OpNode& layer);

  NodeList m_node_list;
  NodeList m_input_node_list;

  bool m_description_only = false;  // there are no weights
  bool m_verbose = true;            // warnings are logged
  QarnNetType m_net_type = QarnNetType::kPlain;
  int32_t m_batch_value = 1;  // 1, or 256 when compiling for a batch
  int32_t m_frame_count = 1;  // calibration samples of a recurrent network, otherwise 1

  int32_t m_split_layer_count = 0;      // "_cpu", Custom and Proposal layers
  int32_t m_detection_layer_count = 0;  // Proposal layers
  bool m_has_decbbox = false;

  // Where box decoding takes its image size from.
  uint32_t m_image_type = 0;  // of the first input
  int32_t m_image_width = 0;
  int32_t m_image_height = 0;
  bool m_image_size_set = false;

 private:
  // wiring.cc
  Status ConnectNet();
  Status CheckPreprocessNextNode() const;

  // shape_pass.cc
  Status CalcShape(uint32_t max_roi_frame_cnt);
  Status CalcDataShape();
  Status CalcDecbboxDataShape(DetectionShapeState& detection) const;

  // merging.cc
  Status MergeSplitLayers();
  void DeleteOneBottomConcatLayer();
  void CombineConcatActivations();
  Status MergeScaleBiasLayers();

  // host_layers.cc
  Status SplitNetForCpu();
  Status SplitAtHostLayers();
  OpNode& CreateCustomDataNode(OpNode& custom);
  Status SplitCustomDataNode();
  Status SplitOutputs(OpNode& data_node, NodeList& inputs);

  // calc_info.cc
  Status SetEntireCalcInfo();
  Status SetCalcFlags();
  void SetShapeDataMode();

  uint32_t m_compile_mode = kCompileMode8Bit;
  uint32_t m_internal_stride = kDefaultInternalStride;

  // Every node made by the import or the assembly, also those that have left the graph.
  std::vector<std::unique_ptr<OpNode>> m_all_nodes;
  // By name, since tops are reordered and added after the marks are read.
  std::unordered_map<const OpNode*, std::set<std::string>> m_report_tops;
  // They hide the earlier producers of their top, although they are not in place.
  std::unordered_set<const OpNode*> m_overwriting_nodes;
};

}  // namespace tarlen
