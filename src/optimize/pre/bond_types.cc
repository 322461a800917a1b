// A node stores its result in one layout, so its consumers have bond type 4 all or none.

#include <algorithm>

#include "optimize/pre/pre_optimize.h"

namespace tarlen {

void PreOptimize::UnifyNextBondType() {
  const auto is_bond4 = [](const OpNode* node) { return node->m_bond_type == BondType::kBond4; };
  for (const OpNode* node : m_nodes) {
    if (std::ranges::all_of(node->m_next_nodes, is_bond4)) continue;
    for (OpNode* consumer : node->m_next_nodes) {
      if (is_bond4(consumer)) consumer->m_bond_type = BondType::kBond1;
    }
  }
}

}  // namespace tarlen
