// The FilterBox layer: the box unit's FILTERBOX drops boxes with a low score or a small size, and
// the kept count is cut to top_k before it becomes the length of the list. The filter that the
// optimiser puts before a multi-class sort runs with thresholds of 0.
#pragma once

#include "instblocknode/detection/box_list_block_node.h"

namespace tarlen {

class FilterBlockNode final : public BoxListBlockNode {
 public:
  using BoxListBlockNode::BoxListBlockNode;

 private:
  Status GenInstForBlock() override;
  void GenInstForFilter();
};

}  // namespace tarlen
