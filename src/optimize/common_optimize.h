// What the optimiser's passes share: the list that they edit, and the nodes that they make.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "opgraph/op_node.h"

namespace tarlen {

// The base and the numbers, joined by "_".
template <typename... Numbers>
std::string NumberedName(const std::string& base, Numbers... numbers) {
  return (base + ... + ("_" + std::to_string(numbers)));
}

// A pass owns the nodes that it makes, so it must outlive every list that holds one.
class CommonOptimize {
 public:
  void SetInternalStride(uint32_t internal_stride) { m_internal_stride = internal_stride; }

 protected:
  CommonOptimize(NodeList nodes, NodeList input_nodes);
  ~CommonOptimize() = default;

  // A node without blobs, in no list.
  OpNode& NewNode(std::string name, OpType op_type);

  // Gives a new node the precision, data delta and segment of a neighbour.
  void CopyNodeCommonAttr(const OpNode& from, OpNode& to) const;

  // The bytes of the node's input or output in that layout, where kBond4 counts as kBond1. An
  // output has the element width of its first consumer, and four bytes when it leaves the segment.
  uint32_t CalcAlignedInputSize(const OpNode& node, BondType layout) const;
  uint32_t CalcAlignedOutputSize(const OpNode& node, BondType layout) const;
  uint32_t CalcAlignedOutputSize(const OpNode& node, BondType layout, DataBitMode mode) const;

  NodeList m_nodes;
  NodeList m_input_nodes;
  uint32_t m_internal_stride = kDefaultInternalStride;

 private:
  std::vector<std::unique_ptr<OpNode>> m_created_nodes;
};

}  // namespace tarlen
