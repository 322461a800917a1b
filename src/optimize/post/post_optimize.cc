/*
 * Adds the preprocessing node, splits the network into segments and takes them through the passes
 * one at a time. The passes share m_nodes as their working list, so a segment is loaded into it,
 * changed and stored back before the next one. Shapes and neighbours are settled first, then the
 * order for batches, and the ids are rewritten at the end, when the list has its final nodes. A
 * failing step ends the run, except for the writing of the runtime order.
 */
#include "optimize/post/post_optimize.h"

#include <utility>

#include "opgraph/graph_drawer.h"
#include "optimize/post/order/batch_order.h"
#include "optimize/post/status_codes.h"

namespace tarlen {

PostOptimize::PostOptimize(NodeList nodes, NodeList input_nodes, uint32_t batch_count)
    : CommonOptimize(std::move(nodes), std::move(input_nodes)), m_batch_count(batch_count) {}

Status PostOptimize::OptimizePost(const InputSettings& inputs) {
  RETURN_IF_FAILED(CheckNodeVecEmpty(m_nodes, kNoNodes));
  RETURN_IF_FAILED(AddPreprocessNode(inputs));
  m_runtime_info.CollectCpuNodes(m_nodes);
  RETURN_IF_FAILED(ProcessProposalAndSplitNetwork());
  RETURN_IF_FAILED(SetInputOpInfo());

  for (Segment& segment : m_segments) {
    m_nodes = segment.nodes;
    RETURN_IF_FAILED(OptimizePostCorePre());
    RETURN_IF_FAILED(OptimizePostCorePost(segment));
    RETURN_IF_FAILED(m_runtime_info.GenerateAndSaveRuntimeInfo(m_nodes));
    segment.nodes = m_nodes;
    Summarize(segment);
    // The mask pass numbers its nodes from 0 in every segment, so this index has to keep the names
    // of different segments apart.
    ++m_segment_index;
  }
  WriteRuntimeOrderAndDrawing();
  return kOk;
}

// Gives the layers the shapes and neighbours with which the accelerator can run them.
Status PostOptimize::OptimizePostCorePre() {
  RETURN_IF_FAILED(ReshapeSlice());
  ReshapeConcat();
  AddFilterForMultiClassSort();
  TransFlattenToReshape();
  RETURN_IF_FAILED(OptimizeLstmConnection());
  RETURN_IF_FAILED(SlicePoolingMask());
  RETURN_IF_FAILED(OptimizeDimTrans());
  CombineConcatNode();
  MakeAfSingle();
  return kOk;
}

// Settles the order, and adds the nodes that only copy.
Status PostOptimize::OptimizePostCorePost(Segment& segment) {
  // With a single item there are no loops to group, so the order stays and single_batch is not
  // touched.
  if (m_batch_count > 1) RETURN_IF_FAILED(RearrangeForBatch(segment));
  RETURN_IF_FAILED(ProcessConcatNode());
  RETURN_IF_FAILED(AddReportNode());
  AddNopNodeAtNonInstNode();
  DeletePermuteReshape();
  ListReportsBehindSequenceLengths();
  RETURN_IF_FAILED(RewriteId());
  RETURN_IF_FAILED(RewriteShapePrevTopId());
  return kOk;
}

Status PostOptimize::RearrangeForBatch(Segment& segment) {
  const BatchUse use = CheckSliceConcat(m_nodes);
  segment.single_batch = use == BatchUse::kMixed;
  // A mixed segment keeps its order, since single_batch already records that its items go one at a
  // time; without batch ops there is nothing to regroup.
  if (use != BatchUse::kBatch) return kOk;
  RETURN_IF_FAILED(RearrangeParallelFcSplitSlice(m_nodes));
  RETURN_IF_FAILED(RearrangeParallelFcConcat(m_nodes));
  RearrangeBatchRuns(m_nodes);
  RETURN_IF_FAILED(RearrangeNodeSequences(m_nodes));
  return kOk;
}

void PostOptimize::WriteRuntimeOrderAndDrawing() {
  std::vector<NodeList> node_lists;
  std::vector<QarnNetType> net_types;
  for (const Segment& segment : m_segments) {
    node_lists.push_back(segment.nodes);
    net_types.push_back(segment.net_type);
  }
  // The model is of use without the order file, whose writer logs its own failures.
  static_cast<void>(m_runtime_info.GenRuntimeOrderAndOutput(node_lists, net_types));
  GraphDrawer::DrawNetTree(node_lists, "cnn_net_tree.dot");
}

}  // namespace tarlen
