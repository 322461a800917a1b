#include "optimize/pre/pre_optimize.h"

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

}  // namespace tarlen
