// Builds the parameter area of the model file: lays out the weights of every node in blocks,
// compresses each block into an item and packs the items.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "global/switches.h"
#include "memory/weights/param_block.h"
#include "memory/weights/weight_codec.h"

namespace tarlen {

// The nodes that have parameter items, in order. A recurrent layer's are its inner products.
Status CollectWeightedNodes(const NodeList& nodes, NodeList& weighted);

class ParamLayout {
 public:
  // Takes from the configuration the architecture and the compress mode.
  explicit ParamLayout(const CompileConfig& config);

  // Runs once, after instruction generation, which decides how the weights are cut. Tells each node
  // where its items lie and how long its share of the area is.
  Status GenCompPara(const NodeList& nodes);

  std::span<const uint8_t> GetArea() const { return m_area; }

 private:
  struct NodeArea {
    OpNode* node;
    size_t uncompressed_bytes = 0;
    std::vector<size_t> item_starts;
  };

  Status LayOutNode(OpNode& node);
  Status CompressWrite(std::span<const uint8_t> block, size_t bias_bytes, bool ternary);
  StreamForm ChooseForm(std::span<const uint8_t> block, bool ternary) const;
  size_t PackItem();
  void SetNodeAddr();
  void ParamLog() const;

  uint32_t m_arch_num;
  bool m_store_raw;
  bool m_trace = IsTracing(DebugModule::kParamOut);

  CompressContext m_compressor;
  bool m_new_table = false;  // the next item must bring a dictionary
  std::vector<uint8_t> m_item;
  std::vector<uint8_t> m_area;
  std::vector<NodeArea> m_nodes;
};

}  // namespace tarlen
