// The passes' walks over the op graph, and the list that they add to.
#pragma once

#include "opgraph/op_node.h"
#include "opgraph/walks.h"

namespace tarlen {

inline void Append(NodeList& list, const NodeList& more) {
  list.insert(list.end(), more.begin(), more.end());
}

}  // namespace tarlen
