// A Softmax over few channels runs row by row, so Reshapes around it fold its height into long
// rows.

#include <algorithm>
#include <optional>
#include <utility>

#include "global/log.h"
#include "optimize/post/post_optimize.h"

namespace tarlen {
namespace {

constexpr int64_t kMaxSingleRow = 65536;

int64_t RowLimit(int32_t channels) {
  constexpr std::pair<int32_t, int64_t> kLimits[] = {{2, 16384}, {6, 8192}, {11, 5440}, {14, 4096}};
  for (const auto& [max_channels, limit] : kLimits)
    if (channels <= max_channels) return limit;
  return 0;
}

// The last halving of the height may take the rows beyond the limit.
std::optional<Extent> CalcSoftmaxReshapeSize(Extent extent) {
  auto [c, h, w] = extent;
  if (h == 1) return std::nullopt;
  if (int64_t{h} * w <= kMaxSingleRow) return Extent{c, 1, h * w};
  if (h % 2 != 0 || 2 * int64_t{w} >= RowLimit(c)) return std::nullopt;
  for (; h % 2 == 0 && w < RowLimit(c); h /= 2) w *= 2;
  return Extent{c, h, w};
}

bool IsSmallChannelSoftmax(const OpNode& node) {
  return node.IsOneOf(OpType::kSoftmax) && node.m_softmax.dim_trans;
}

Status SetInputShape(Extent extent, uint32_t aligned_size, OpNode& node) {
  SetInputExtent(extent, node);
  node.m_aligned_input_data_size = aligned_size;
  return ReshapeBlob(extent, node.m_input_blobs.front());
}

}  // namespace

Status PostOptimize::OptSoftmaxNodeIo(OpNode& softmax) {
  const Extent unfolded = OutputExtent(softmax);
  const std::optional<Extent> folded = CalcSoftmaxReshapeSize(InputExtent(softmax));
  if (!folded) return kOk;

  if (OpNode* before = AddReshapeBeforeSoftmax(softmax))
    RETURN_IF_FAILED(SetReshapeOutputShape(*folded, *before));
  const NodeList added = AddReshapeAfterSoftmax(softmax);
  for (OpNode* reshape : added) RETURN_IF_FAILED(SetReshapeOutputShape(unfolded, *reshape));
  ListBehind(softmax, added, m_nodes);

  SetOutputExtent(*folded, softmax);
  RETURN_IF_FAILED(ReshapeBlob(*folded, softmax.m_output_blobs.front()));
  const uint32_t size = CalcAlignedOutputSize(softmax, BondType::kBond1);
  softmax.m_aligned_output_data_size = size;
  RETURN_IF_FAILED(SetInputShape(*folded, size, softmax));
  for (OpNode* reshape : Select(softmax.m_next_nodes, OpType::kReshape))
    RETURN_IF_FAILED(SetInputShape(*folded, size, *reshape));
  return kOk;
}

OpNode& PostOptimize::NewSoftmaxReshape(const OpNode& reader, Extent output) {
  OpNode& reshape =
      NewNode(NumberedName(reader.GetName() + "_reshape", m_segment_index, m_reshape_count++),
              OpType::kReshape);
  reshape.m_align_bytes = reader.m_align_bytes;
  AddTop(BlobOf(output), reshape);
  return reshape;
}

// Gives the Reshape that is to fold the input, or null if the input is folded already.
OpNode* PostOptimize::AddReshapeBeforeSoftmax(OpNode& softmax) {
  const Top source = SourceOf(softmax);
  OpNode& producer = *source.node;
  if (IsSmallChannelSoftmax(producer)) return nullptr;
  if (producer.IsOneOf(OpType::kReshape) && producer.m_next_nodes.size() == 1 &&
      !producer.IsReported())
    return &producer;

  OpNode& reshape = NewSoftmaxReshape(softmax, InputExtent(softmax));
  // The Softmax's input size counts the map as it is stored: in the width that all its readers
  // take, which may be wider than the one that its writer reads in, and a top of three axes in rows
  // of one element, not in rows of its last axis. The Reshape steps from picture to picture by it.
  reshape.m_aligned_input_data_size = softmax.m_aligned_input_data_size;
  InsertOnEdge(softmax, 0, BlobOf(ExtentOf(source.GetBlob())), reshape);
  ListBefore(softmax, {&reshape}, m_nodes);
  return &reshape;
}

// Gives the new Reshapes. A consumer that is a Reshape, or folds in the same way, needs none.
NodeList PostOptimize::AddReshapeAfterSoftmax(OpNode& softmax) {
  const Top top = {&softmax};
  const Extent extent = OutputExtent(softmax);
  if (softmax.m_next_nodes.empty()) {
    OpNode& reshape = NewSoftmaxReshape(softmax, extent);
    SetReportFlag(softmax.m_report_flag, reshape);
    SetReportFlag(ReportFlag::kNone, softmax);
    Connect(top, BlobOf(extent), reshape);
    return {&reshape};
  }

  NodeList added;
  for (size_t i = 0; i < softmax.m_next_nodes.size(); ++i) {
    OpNode& consumer = *softmax.m_next_nodes[i];
    if (consumer.IsOneOf(OpType::kReshape) || IsSmallChannelSoftmax(consumer)) continue;
    OpNode& reshape = NewSoftmaxReshape(consumer, extent);
    InsertOnEdge(consumer, BottomReading(top, consumer), BlobOf(extent), reshape);
    while (std::ranges::count(consumer.m_prev_nodes, &softmax) > 0)
      MoveReader(consumer, BottomReading(top, consumer), {&reshape});
    added.push_back(&reshape);
  }
  return added;
}

Status PostOptimize::SetReshapeOutputShape(Extent extent, OpNode& reshape) const {
  Blob& top = reshape.m_output_blobs.front();
  RETURN_IF_FAILED(ReshapeBlob(extent, top));
  SetOutputExtent(extent, reshape);
  reshape.m_aligned_output_data_size = CalcAlignedOutputSize(reshape, BondType::kBond1);
  reshape.m_reshape.dims = top.Shape();
  return kOk;
}

}  // namespace tarlen
