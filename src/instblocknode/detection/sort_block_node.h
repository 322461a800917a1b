// The Sort layer: the box unit's SORT keeps the best top_k boxes of the current list. A sort over
// the boxes of all classes at once runs without tests, and a FILTERBOX with both tests follows it;
// its kept count goes to GPR RAM word 0, and the running offset starts again from 0.
#pragma once

#include "instblocknode/detection/box_list_block_node.h"

namespace tarlen {

class SortBlockNode final : public BoxListBlockNode {
 public:
  using BoxListBlockNode::BoxListBlockNode;

 private:
  Status GenInstForBlock() override;
  Status GenInstForSort();
  void InitSortnmsTable();
  // Returns the jump of the run-time cut of top_k, or null where there is none. `base` is the
  // running offset's word number, which the multi-class count reads.
  InstructionBase* GenCounts(GprVariable& data_len, GprVariable& top_num, GprVariable& base);
};

}  // namespace tarlen
