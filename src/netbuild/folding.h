// Moves what one layer computes into the node before it. The caller decides whether that node is of
// a kind that can take it, and takes the folded layer out of the graph.
#pragma once

#include <cstdint>

#include "opgraph/op_node.h"

namespace tarlen {

// Whether a ReLU's negative values stay negative, so that an activation behind it still sees them,
// however small the slope: one below the fixed-point step is 0 in `prelu_c` alone.
bool IsLeaky(const ReluParams& relu);

// Makes `node` also apply `activation`, a ReLU, PReLU, Abs, Sigmoid or TanH node with its slopes,
// after all that it computes already, its own slopes and any activation that it carries. Returns
// false, and changes nothing, when no single activation does the work of the two.
bool CombineActivation(const OpNode& activation, OpNode& node);

// Makes one FilterBox node do the work of two in a row. Without `copy_report_flag` the target takes
// over the source's bottom in place of its report flag.
void MergeFilterParam(const OpNode& source, OpNode& target, bool copy_report_flag);

}  // namespace tarlen
