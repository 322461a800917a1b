// A Concat along the width takes only a few channels. One with more is cut into pieces: a Slice for
// each input, a width Concat for each piece, and the node itself to join the pieces' channels.

#include <algorithm>

#include "opgraph/axes.h"
#include "optimize/post/post_optimize.h"
#include "optimize/post/status_codes.h"

namespace tarlen {
namespace {

// The most channels of a width Concat, 16 bytes of elements.
constexpr int32_t kWidthConcatChannels8Bit = 16;
constexpr int32_t kWidthConcatChannels16Bit = 8;

// Only 16-bit calculation halves the limit; any other type, kNone included, gets 16 channels.
int32_t ChannelLimit(const OpNode& concat) {
  return concat.m_calc_type == CalcType::k16Bit ? kWidthConcatChannels16Bit
                                                : kWidthConcatChannels8Bit;
}

// A channel Concat does no work, so its producers must store the data as its consumer reads it.
void SetChannelConcatDataDelta(OpNode& concat) {
  // Without a consumer there is no scale to adopt, and the node keeps its own.
  if (concat.m_next_nodes.empty()) return;
  const OpNode& consumer = *concat.m_next_nodes.front();
  const size_t bottom = BottomReading({&concat}, consumer);
  // An Eltwise can hold a delta for each input, so the position at which it reads this node
  // matters. If its list is too short for that position, its common delta serves.
  const bool per_input =
      consumer.IsOneOf(OpType::kEltwise) && bottom < consumer.m_input_deltas.size();
  concat.m_data_delta = per_input ? consumer.m_input_deltas[bottom] : consumer.m_data_delta;
}

// Makes one top for each piece. With 40 channels and a limit of 16 the tops have 16, 16 and 8
// channels, and the cut points are 16 and 32; the first piece starts at 0 and needs no point.
void SetChannelSliceOutputs(const OpNode& producer, int32_t channels, int32_t limit,
                            OpNode& slice) {
  const Blob& input = slice.m_input_blobs.front();
  for (int32_t first = 0; first < channels; first += limit) {
    AddTop({input.Num(), std::min(limit, channels - first), input.Height(), input.Width()},
           NumberedName(slice.GetName(), first / limit), slice);
    if (first > 0) slice.m_slice.points.push_back(first);
  }
  slice.m_output_channel = slice.m_input_channel;
  slice.m_aligned_input_data_size = producer.m_aligned_output_data_size;
  // This is the size of a full piece: 80000 bytes in 40 channels give 32000 for 16. The product is
  // taken in 64 bits because it can pass 32 bits before the division.
  slice.m_aligned_output_data_size = static_cast<uint32_t>(
      uint64_t{producer.m_aligned_output_data_size} * limit / producer.m_output_channel);
}

// Must run after the slices and pieces are made, since they read the inputs, calculation type and
// activation that are overwritten here.
Status MakeChannelConcat(const NodeList& pieces, OpNode& concat) {
  const DataBitMode mode = FirstConsumerBitMode(concat);
  if (mode == DataBitMode::kHalfByte)
    return LOG_FAILURE(kConcatBitModeError, "Unsupport input data bit mode:%d",
                       static_cast<int>(mode));
  concat.m_data_bit_mode = mode;
  concat.m_calc_type = mode == DataBitMode::k8Bit    ? CalcType::k8Bit
                       : mode == DataBitMode::k16Bit ? CalcType::k16Bit
                                                     : CalcType::kNone;
  concat.m_concat.axis = concat.m_concat.axis_index = kChannelAxis;
  // The pieces have taken over the activation, and it must not be applied twice.
  concat.m_af_type = ActivationType::kNone;

  // The input fields go on describing the first of the former inputs.
  const Extent former_input = InputExtent(concat);
  concat.m_prev_nodes.clear();
  concat.m_input_blobs.clear();
  concat.m_input_names.clear();
  for (OpNode* piece : pieces) Connect({piece}, concat);
  SetInputExtent(former_input, concat);
  return kOk;
}

}  // namespace

// The list grows during the loop. Two inputs of 40 channels at a limit of 16 put 2 slices and 3
// pieces before the node, which moves from position to position + 5. The loop then passes the
// pieces, which are within the limit, and meets the node again as a channel Concat, whose data
// delta it sets.
Status PostOptimize::ProcessConcatNode() {
  for (size_t position = 0; position < m_nodes.size(); ++position) {
    OpNode& node = *m_nodes[position];
    if (!node.IsOneOf(OpType::kConcat)) continue;
    if (node.m_concat.axis_index == kChannelAxis)
      SetChannelConcatDataDelta(node);
    else if (node.m_concat.axis_index == kWidthAxis && !node.m_concat.giant &&
             node.m_input_channel > ChannelLimit(node))
      RETURN_IF_FAILED(SlicingConcatWAlongC(position, ChannelLimit(node)));
  }
  return kOk;
}

Status PostOptimize::SlicingConcatWAlongC(size_t position, int32_t limit) {
  OpNode& concat = *m_nodes[position];
  // All slices are cut by the same channel count and limit, so they have equally many tops, and
  // the first can speak for the rest. The Concat needs at least one input here.
  const NodeList slices = AddNewSliceBeforeConcat(position, limit);
  NodeList pieces;
  for (size_t piece = 0; piece < slices.front()->m_output_blobs.size(); ++piece)
    pieces.push_back(&AddNewConcatAfterSlice(concat, slices, position, piece));
  // Each call lists its nodes directly before the Concat, so slices, pieces and Concat end up in
  // execution order.
  ListBefore(concat, slices, m_nodes);
  ListBefore(concat, pieces, m_nodes);
  RETURN_IF_FAILED(MakeChannelConcat(pieces, concat));
  return kOk;
}

NodeList PostOptimize::AddNewSliceBeforeConcat(size_t position, int32_t limit) {
  const OpNode& concat = *m_nodes[position];
  NodeList slices;
  for (size_t bottom = 0; bottom < concat.m_prev_nodes.size(); ++bottom) {
    const Top source = SourceOf(concat, bottom);
    OpNode& slice =
        NewNode(NumberedName("concat_slice", m_segment_index, position, bottom), OpType::kSlice);
    CopyNodeCommonAttr(concat, slice);
    Connect(source, slice);
    // Only the producer's side changes hands here. The Concat's own list of inputs stays, as this
    // loop still walks it, until MakeChannelConcat clears it.
    TakePlaceOfReader(source, concat, slice);
    RebuildNextNodes(*source.node);
    SetChannelSliceOutputs(*source.node, concat.m_input_channel, limit, slice);
    slices.push_back(&slice);
  }
  return slices;
}

OpNode& PostOptimize::AddNewConcatAfterSlice(const OpNode& concat, const NodeList& slices,
                                             size_t position, size_t piece) {
  OpNode& node =
      NewNode(NumberedName("concat_split", m_segment_index, position, piece), OpType::kConcat);
  CopyNodeCommonAttr(concat, node);
  node.m_concat.axis = node.m_concat.axis_index = kWidthAxis;
  node.m_dout_delta_a = concat.m_dout_delta_a;
  node.m_dout_delta_b = concat.m_dout_delta_b;
  node.m_dout_beta = concat.m_dout_beta;
  // Piece k joins top k of every slice in the order of the former inputs, with one delta for each.
  for (OpNode* slice : slices) {
    Connect({slice, piece}, node);
    node.m_input_deltas.push_back(slice->m_data_delta);
  }
  // The activation is taken from the piece's first channel on: at a limit of 16, piece 2 of 40
  // channels starts at channel 32 and covers 8.
  CopyActivation(concat, piece * ChannelLimit(concat), node.m_input_channel, node);

  const Extent output = {node.m_input_channel, node.m_input_height, concat.m_output_width};
  AddTop(BlobOf(output), node);
  node.m_aligned_input_data_size = slices.front()->m_aligned_output_data_size;
  // The channel Concat behind does not convert anything, so a piece already stores its data in the
  // bit mode of that node's first consumer.
  node.m_aligned_output_data_size =
      AlignedSize(output, FirstConsumerBitMode(concat), m_internal_stride);
  return node;
}

}  // namespace tarlen
