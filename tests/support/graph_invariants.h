// The rules that every op graph keeps, whichever pass made it.
//
//   EXPECT_THAT(GraphViolations(nodes, inputs), IsEmpty());
#pragma once

#include <string>
#include <vector>

#include "opgraph/op_node.h"

namespace tarlen {

// One line for each broken rule:
// - a node has a blob for each name, and a producer for each bottom;
// - a bottom has the name and the shape of the top that feeds it;
// - the links of the nodes and of their blobs agree, in both directions;
// - links stay within the graph, and producers come before their consumers.
// `inputs` are the input nodes that are not in `nodes` themselves.
std::vector<std::string> GraphViolations(const NodeList& nodes, const NodeList& inputs = {});

}  // namespace tarlen
