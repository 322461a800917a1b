// The NMS layer: the box unit's NMS drops the boxes that overlap a better one, and the kept count
// is cut to top_k before it becomes the length of the list.
#pragma once

#include "instblocknode/detection/box_list_block_node.h"

namespace tarlen {

class NmsBlockNode final : public BoxListBlockNode {
 public:
  using BoxListBlockNode::BoxListBlockNode;

 private:
  Status GenInstForBlock() override;
  void GenInstForNms();
};

}  // namespace tarlen
