// The pass after quantisation. It cuts the graph into segments, and rewrites each into the form
// that memory planning and instruction generation read.
#pragma once

#include <cstdint>
#include <vector>

#include "global/status.h"
#include "opgraph/runtime_info.h"
#include "optimize/common_optimize.h"
#include "optimize/extent.h"
#include "optimize/graph_edits.h"
#include "optimize/post/segment.h"

namespace tarlen {

// One entry of each list for every network input.
struct InputSettings {
  std::vector<uint32_t> norm_types;
  std::vector<uint32_t> image_types;
  std::vector<std::vector<double>> mean_values;
};

class PostOptimize : public CommonOptimize {
 public:
  // `batch_count` is the number of pictures, ROIs or time steps that a segment takes at once.
  PostOptimize(NodeList nodes, NodeList input_nodes, uint32_t batch_count);

  // Also writes "RUNTIME.txt", and the drawing of the graph if that is switched on.
  Status OptimizePost(const InputSettings& inputs);

  const std::vector<Segment>& GetSegments() const { return m_segments; }

 private:
  Status OptimizePostCorePre();
  Status OptimizePostCorePost(Segment& segment);
  Status RearrangeForBatch(Segment& segment);
  void WriteRuntimeOrderAndDrawing();

  // ---- On the whole network, which m_nodes holds at first ----

  // input_nodes.cc
  Status AddPreprocessNode(const InputSettings& inputs);
  Status SetInputOpInfo();

  // segment_split.cc
  Status ProcessProposalAndSplitNetwork();
  OpNode& AddDataNode(Top source, OpNode& consumer, size_t number);

  // ---- On one segment, which m_nodes then holds ----

  // vector_shapes.cc
  Status ReshapeSlice();
  void ReshapeConcat();
  void TransFlattenToReshape();

  // sort_filter.cc
  void AddFilterForMultiClassSort();

  // lstm_connection.cc
  Status OptimizeLstmConnection();
  Status SetRecurrentNodeShape(OpNode& node) const;
  Status SetRecurrentFcNode(const OpNode& recurrent, OpNode& fc) const;
  Status AddRecurrentReshapes(OpNode& source, size_t& reshape_count, NodeList& reshapes);
  OpNode& NewRecurrentReshape(Top source, size_t number);
  Status ModifyAxisCAfterLstm(const OpNode& reshape) const;
  void ListStateReadersAfterStepReaders(const NodeList& step_reshapes,
                                        const NodeList& state_reshapes);
  void ListReportsBehindSequenceLengths();

  // pooling_mask.cc
  Status SlicePoolingMask();
  OpNode& AddPermuteForPoolingMask(OpNode& pooling, size_t number);
  OpNode& AddPoolingMaskNode(const OpNode& pooling, OpNode& permute, size_t number);

  // dim_trans.cc
  Status OptimizeDimTrans();
  OpNode& NewPermute(const OpNode& node, Extent output, size_t number);
  Status AddPermuteBefore(OpNode& node, size_t number);
  Status AddPermuteBehind(OpNode& softmax, size_t number);

  // softmax_folding.cc
  Status OptSoftmaxNodeIo(OpNode& softmax);
  OpNode& NewSoftmaxReshape(const OpNode& reader, Extent output);
  OpNode* AddReshapeBeforeSoftmax(OpNode& softmax);
  NodeList AddReshapeAfterSoftmax(OpNode& softmax);
  Status SetReshapeOutputShape(Extent extent, OpNode& reshape) const;

  // concat_merging.cc
  void CombineConcatNode();

  // activation_isolation.cc
  void MakeAfSingle();
  OpNode& AddAfNode(OpNode& producer, size_t number);

  // wide_concat.cc
  Status ProcessConcatNode();
  Status SlicingConcatWAlongC(size_t position, int32_t limit);
  NodeList AddNewSliceBeforeConcat(size_t position, int32_t limit);
  OpNode& AddNewConcatAfterSlice(const OpNode& concat, const NodeList& slices, size_t position,
                                 size_t piece);

  // report_nodes.cc
  Status AddReportNode();
  OpNode& NewReportNode(Top source, int32_t port);
  void UnbondConsumers(OpNode& node) const;

  // nop_nodes.cc
  void AddNopNodeAtNonInstNode();
  OpNode& AddNopNode(Top source, OpNode& consumer);

  // identity_chains.cc
  void DeletePermuteReshape();

  // numbering.cc
  Status RewriteId();
  Status RewriteShapePrevTopId();

  // segment_summary.cc
  void Summarize(Segment& segment) const;

  const uint32_t m_batch_count;
  std::vector<Segment> m_segments;
  RuntimeInfo m_runtime_info;

  // The numbers in the names of new nodes. The two counts run on from segment to segment.
  size_t m_segment_index = 0;
  size_t m_nop_count = 0;
  size_t m_reshape_count = 0;
};

}  // namespace tarlen
