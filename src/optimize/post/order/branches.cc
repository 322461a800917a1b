/*
 * Searches down from a node for a batch op; the walk stops at joins and never enters a node twice.
 */
#include "optimize/post/order/branches.h"

#include <algorithm>

#include "optimize/post/walks.h"

namespace tarlen {

bool IsBatchOpPath(OpNode* node) {
  NodeSet seen;
  const NodeList reached = WalkDown({node}, [&](const OpNode* next) {
    return !IsConcatOrEltwise(next) && seen.insert(next).second;
  });
  return std::ranges::any_of(reached, IsRoiRecurrentFcOrPermute0312);
}

}  // namespace tarlen
