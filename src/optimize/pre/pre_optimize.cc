#include "optimize/pre/pre_optimize.h"

#include <algorithm>

#include "global/log.h"

namespace tarlen {

Status PreOptimize::OptimizePre() {
  if (m_nodes.empty()) return LOG_FAILURE(kNothingToOptimize, "node vec is empty error!\n");
  for (size_t i = 0; i < m_nodes.size(); ++i) m_nodes[i]->m_id = i;

  AddPoolingToConcat();
  OptimizeDimTrans();
  RETURN_IF_FAILED(ProcessSppPoolingNode());
  UnifyNextBondType();
  AddPoolingBetweenConcatSplit();
  AdaptationPermute();
  RETURN_IF_FAILED(AlignDecBboxOutputWidth());
  return kOk;
}

// A node stores its result in one layout, so its consumers have bond type 4 all or none.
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
