// The order of a segment that runs on a batch. Most nodes run in a loop over the batch items; a
// batch op takes all items at once and so ends the loop before it. These passes only permute the
// list, to keep parallel branches in the same loop.
#pragma once

#include "global/status.h"
#include "opgraph/op_node.h"

namespace tarlen {

enum class BatchUse {
  kNone,   // the order needs no care
  kBatch,  // the passes below apply
  kMixed,  // branches with and without batch ops join, so the items must go one at a time
};

BatchUse CheckSliceConcat(const NodeList& nodes);

// The warning that goes with BatchUse::kMixed.
void WarnOfSingleBatchMode();

// Behind a Slice or Split: first the plain branches, then the other branches up to their first
// batch op, then the rest of them.
Status RearrangeParallelFcSplitSlice(NodeList& nodes);

// Before a Concat or Eltwise: first all branches up to their batch ops, then the batch ops.
Status RearrangeParallelFcConcat(NodeList& nodes);

// Regroups the runs between the batch ops, if that stops data of single items from leaving them.
void RearrangeBatchRuns(NodeList& nodes);

// Moves the nodes that the passes above have left behind a consumer, and renumbers all nodes.
Status RearrangeNodeSequences(NodeList& nodes);

}  // namespace tarlen
