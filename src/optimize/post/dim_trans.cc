// Upsample, Normalize and Softmax work along rows. The pre-optimiser has put a Permute 0312 on one
// side of them; here they take their transposed shapes and get the Permute 0231 on the other side.

#include <algorithm>
#include <utility>

#include "opgraph/axes.h"
#include "optimize/post/post_optimize.h"
#include "optimize/post/trace.h"

namespace tarlen {
namespace {

// Rewrites shapes, axes and links so that these nodes run on transposed data while their
// neighbours keep the usual layout. OptimizeDimTrans picks one treatment for each node: a Softmax
// may go to OptSoftmaxNodeIo or get a Permute behind it, and the nodes chosen here get one before
// them. Both insertions build the node with NewPermute, which copies sizes from its neighbour, and
// then correct those that the transposition changes. A channel Softmax over a 1x1 map is left
// alone.
bool NeedsChannelsLast(const OpNode& node) {
  if (node.IsOneOf(OpType::kNormalize))
    return NormalizeReadsPositions(node.m_input_width, node.m_input_channel);
  if (node.IsOneOf(OpType::kSoftmax))
    return node.m_softmax.axis == kChannelAxis &&
           (node.m_output_height != 1 || node.m_output_width != 1);
  return node.IsOneOf(OpType::kUpsample);
}

// With a pooling mask as first producer, the data to transpose arrives at bottom 1.
size_t DataBottom(const OpNode& node) {
  return node.HasTwoInputs() && node.m_prev_nodes.front()->IsOneOf(OpType::kMaxPoolingMask) ? 1 : 0;
}

}  // namespace

Status PostOptimize::OptimizeDimTrans() {
  POST_TRACE_START();
  size_t count = 0;
  // The loop walks a copy, because both insertions add nodes to m_nodes.
  for (OpNode* node : NodeList(m_nodes)) {
    if (node->IsOneOf(OpType::kNormalize))
      SetOutputExtent(ChannelsLast(OutputExtent(*node)), *node);

    const bool is_softmax = node->IsOneOf(OpType::kSoftmax);
    if (is_softmax && node->m_softmax.dim_trans)
      RETURN_IF_FAILED(OptSoftmaxNodeIo(*node));
    else if (is_softmax && node->m_softmax.axis == kHeightAxis)
      RETURN_IF_FAILED(AddPermuteBehind(*node, count++));
    else if (NeedsChannelsLast(*node))
      RETURN_IF_FAILED(AddPermuteBefore(*node, count++));
  }
  return kOk;
}

OpNode& PostOptimize::NewPermute(const OpNode& node, Extent output, size_t number) {
  POST_TRACE_START();
  OpNode& permute =
      NewNode(NumberedName(node.GetName() + "_permute", m_segment_index, number), OpType::kPermute);
  permute.m_permute.order = {0, 2, 3, 1};
  permute.m_data_delta = node.m_data_delta;
  permute.m_aligned_input_data_size = node.m_aligned_input_data_size;
  permute.m_aligned_output_data_size = node.m_aligned_output_data_size;
  AddTop(BlobOf(output), permute);
  return permute;
}

// The node's input blob keeps the shape from before the Permute; its block goes by the fields.
Status PostOptimize::AddPermuteBefore(OpNode& node, size_t number) {
  const Extent input = InputExtent(node);
  if (!node.IsOneOf(OpType::kNormalize)) SetInputExtent(ChannelsLast(input), node);
  // The first reader's input blob gives the output shape; a node without readers falls back to its
  // own transposed input.
  const Extent output = node.m_next_nodes.empty()
                            ? ChannelsLast(input)
                            : ExtentOf(node.m_next_nodes.front()->m_input_blobs.front());
  SetOutputExtent(output, node);
  RETURN_IF_FAILED(ReshapeBlob(output, node.m_output_blobs.front()));
  // Order 0231 moves the channels into the width, so the Softmax axis moves with them.
  if (node.IsOneOf(OpType::kSoftmax)) node.m_softmax.axis = kWidthAxis;

  OpNode& permute = NewPermute(node, ChannelsLast(input), number);
  permute.m_data_bit_mode = node.m_data_bit_mode;
  InsertOnEdge(node, DataBottom(node), BlobOf(input), permute);
  node.m_aligned_input_data_size = permute.m_aligned_output_data_size =
      CalcAlignedOutputSize(permute, BondType::kBond1);
  ListBefore(node, {&permute}, m_nodes);
  return kOk;
}

Status PostOptimize::AddPermuteBehind(OpNode& softmax, size_t number) {
  const Extent output = OutputExtent(softmax);
  // This is what a Permute 0312 makes of the output, and 0231 undoes it: c, h, w of 21, 100, 4
  // become 4, 21, 100, then 21, 100, 4 again. The height, 100, lies along the width in between.
  const Extent transposed = {output.w, output.c, output.h};
  SetInputExtent(transposed, softmax);
  SetOutputExtent(transposed, softmax);
  RETURN_IF_FAILED(ReshapeBlob(transposed, softmax.m_input_blobs.front()));
  RETURN_IF_FAILED(ReshapeBlob(transposed, softmax.m_output_blobs.front()));
  softmax.m_softmax.axis = kWidthAxis;

  OpNode& permute = NewPermute(softmax, output, number);
  // The report moves to the Permute, whose output has the shape that the Softmax had before.
  SetReportFlag(std::exchange(softmax.m_report_flag, ReportFlag::kNone), permute);
  // Read before InsertBehind, after which the Softmax's consumer is the Permute itself.
  permute.m_data_bit_mode = FirstConsumerBitMode(softmax);
  InsertBehind({&softmax}, BlobOf(transposed), permute);
  // Without readers the loop does not run, and the Permute keeps the output size that NewPermute
  // copied.
  for (OpNode* consumer : permute.m_next_nodes)
    consumer->m_aligned_input_data_size = permute.m_aligned_output_data_size =
        CalcAlignedOutputSize(permute, BondType::kBond1);
  softmax.m_aligned_output_data_size = CalcAlignedOutputSize(softmax, BondType::kBond1);
  ListBehind(softmax, {&permute}, m_nodes);
  return kOk;
}

}  // namespace tarlen
