// A Permute 0231 handles up to 16384 channels and columns. A larger one becomes a Slice, a Permute
// for each piece, and a Concat along the axis where the cut one ends up.

#include <algorithm>

#include "opgraph/axes.h"
#include "optimize/graph_edits.h"
#include "optimize/pre/pre_optimize.h"

namespace tarlen {
namespace {

constexpr int32_t kMaxPermuteSide = 16384;

bool IsLargePermute(const OpNode& node) {
  return node.IsOneOf(OpType::kPermute) && node.IsPermute0231() && !node.m_cpu_flag &&
         !node.m_prev_nodes.empty() &&
         std::max(node.m_input_channel, node.m_input_width) > kMaxPermuteSide;
}

bool LeavesTheSegment(const OpNode& node) {
  return node.m_next_nodes.empty() || !Select(node.m_next_nodes, OpType::kProposal).empty();
}

}  // namespace

void PreOptimize::AdaptationPermute() {
  size_t count = 0;
  for (OpNode* permute : Select(m_nodes, IsLargePermute)) ReplaceLargePermute(*permute, count++);
}

void PreOptimize::ReplaceLargePermute(OpNode& permute, size_t number) {
  const Top source = SourceOf(permute);
  const Extent input = InputExtent(permute);
  const bool cuts_channels = input.c > kMaxPermuteSide;
  int32_t Extent::*const side = cuts_channels ? &Extent::c : &Extent::w;
  const auto size_of = [&](Extent extent, const OpNode& node) {
    return AlignedSize(extent, node.m_data_bit_mode, m_internal_stride);
  };

  OpNode& slice = NewNode(NumberedName("slice_pre", number), OpType::kSlice);
  CopyNodeCommonAttr(*source.node, slice);
  slice.m_net_id = permute.m_net_id;
  slice.m_slice.axis = cuts_channels ? kChannelAxis : kWidthAxis;
  slice.SetVarLengthOutput(permute.IsVarLengthOutput());
  Connect(source, BlobOf(input), slice);
  TakePlaceOfReader(source, permute, slice);
  RebuildNextNodes(*source.node);

  OpNode& concat = NewNode(NumberedName("concat_pre", number), OpType::kConcat);
  CopyNodeCommonAttr(permute, concat);
  if (cuts_channels) concat.m_calc_type = CalcType::kNone;
  concat.m_concat.axis = concat.m_concat.axis_index = cuts_channels ? kWidthAxis : kHeightAxis;
  concat.m_concat.giant = cuts_channels;
  concat.m_detection.class_num = source.node->m_detection.class_num;
  concat.SetVarLengthOutput(permute.IsVarLengthOutput());

  NodeList added = {&slice};
  for (int32_t first = 0, index = 0; first < input.*side; first += kMaxPermuteSide, ++index) {
    Extent extent = input;
    extent.*side = std::min(kMaxPermuteSide, input.*side - first);
    if (first > 0) slice.m_slice.points.push_back(first);
    OpNode& piece = *added.emplace_back(
        &NewNode(NumberedName("permute_pre_" + slice.GetName(), index), OpType::kPermute));
    CopyNodeCommonAttr(slice, piece);
    piece.m_permute.order = permute.m_permute.order;
    piece.m_aligned_input_data_size = size_of(extent, piece);
    piece.m_aligned_output_data_size = size_of(ChannelsLast(extent), piece);
    Connect(AddTop(BlobOf(extent), slice.GetName() + std::to_string(index), slice), piece);
    Connect(AddTop(BlobOf(ChannelsLast(extent)), piece), concat);
    concat.m_input_deltas.push_back(permute.m_data_delta);
  }
  added.push_back(&concat);

  AddTop(BlobOf(OutputExtent(permute)), concat);
  slice.m_aligned_input_data_size = size_of(input, permute);
  slice.m_aligned_output_data_size = size_of({slice.m_output_channel, input.h, input.w}, permute);
  concat.m_aligned_input_data_size = size_of(InputExtent(concat), permute);
  concat.m_aligned_output_data_size = size_of(OutputExtent(concat), permute);
  SetReportFlag(LeavesTheSegment(permute) ? ReportFlag::kToSegment : permute.m_report_flag, concat);
  MoveReaders({&permute}, {&concat});
  ListBefore(permute, added, m_nodes);
  std::erase(m_nodes, &permute);
}

}  // namespace tarlen
