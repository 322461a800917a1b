// A recurrent layer reads vectors, and writes one row for each of the sequences that it runs side
// by side. A Reshape behind it, or behind its InnerProduct, makes each of those rows a channel.

#include <algorithm>
#include <utility>

#include "global/log.h"
#include "optimize/post/post_optimize.h"
#include "optimize/post/walks.h"

namespace tarlen {
namespace {

constexpr int32_t kSequencesPerBatch = 16;

OpNode* SoleFcConsumer(const OpNode& node) {
  const NodeList& consumers = node.m_next_nodes;
  return consumers.size() == 1 && consumers.front()->IsOneOf(OpType::kInnerProduct)
             ? consumers.front()
             : nullptr;
}

// Behind a recurrent layer the channels of a node are the streams that the layer runs side by side,
// in batch mode one for each picture. The slopes that the network gives, one for each stream of a
// picture, go to those channels in turn.
template <typename Value>
void RepeatForChannels(int32_t channels, std::vector<Value>& values) {
  if (values.empty() || std::ssize(values) == channels) return;
  std::vector<Value> repeated;
  for (int32_t channel = 0; channel < channels; ++channel)
    repeated.push_back(values[channel % values.size()]);
  values = std::move(repeated);
}

bool IsSequenceInput(const OpNode* node) {
  return node->IsOneOf(OpType::kPreprocess) && node->m_recurrent_input;
}

Status SetLeadingDims(int32_t num, int32_t channels, Blob& blob) {
  std::vector<int32_t> dims = {num, channels};
  if (blob.Rank() >= 3) dims.push_back(blob.Height());
  if (blob.Rank() == 4) dims.push_back(blob.Width());
  return blob.Reshape(dims);
}

}  // namespace

Status PostOptimize::OptimizeLstmConnection() {
  size_t reshape_count = 0;
  NodeList step_reshapes, state_reshapes;
  for (OpNode* node : Select(m_nodes, [](const OpNode& any) { return any.IsRecurrentOp(); })) {
    RETURN_IF_FAILED(SetRecurrentNodeShape(*node));
    OpNode* fc = SoleFcConsumer(*node);
    if (fc) RETURN_IF_FAILED(SetRecurrentFcNode(*node, *fc));
    NodeList reshapes;
    RETURN_IF_FAILED(AddRecurrentReshapes(fc ? *fc : *node, reshape_count, reshapes));
    step_reshapes.push_back(reshapes.front());
    state_reshapes.insert(state_reshapes.end(), reshapes.begin() + 1, reshapes.end());
  }
  ListStateReadersAfterStepReaders(step_reshapes, state_reshapes);
  return kOk;
}

// The loader of a recurrent layer's input brings the lengths of the task's sequences into the GPR
// RAM, and every report of the segment reads there the length of its picture's sequence, to know
// whether it has a row to give at this step. A report that ran before that loader would decide on
// whatever the words held, and might give nothing: the reports that the segment lists before it
// follow it, in their order. The inputs keep theirs, which their records in the model file show.
// The runtime gives one block of lengths for every 16 pictures of the task, however many recurrent
// layers there are, and a load of it moves on to the next: this loader alone loads it, or the
// others would take the lengths of pictures to come.
void PostOptimize::ListReportsBehindSequenceLengths() {
  const auto loader = std::ranges::find_if(m_nodes, IsSequenceInput);
  if (loader == m_nodes.end()) return;
  (*loader)->m_loads_sequence_lengths = true;
  std::stable_partition(m_nodes.begin(), std::next(loader),
                        [](const OpNode* node) { return !node->IsOneOf(OpType::kReportop); });
}

// All producers of a recurrent node are network inputs.
Status PostOptimize::SetRecurrentNodeShape(OpNode& node) const {
  for (size_t bottom = 0; bottom < node.m_prev_nodes.size(); ++bottom) {
    OpNode& input = *node.m_prev_nodes[bottom];
    const int32_t length = node.m_input_blobs[bottom].Height();
    for (Blob* blob :
         {&node.m_input_blobs[bottom], &input.m_input_blobs.front(), &input.m_output_blobs.front()})
      RETURN_IF_FAILED(blob->Reshape({1, length}));
    SetInputExtent({length, 1, 1}, input);
    SetOutputExtent({length, 1, 1}, input);
    input.m_bond_type = BondType::kBond0;
    input.m_aligned_input_data_size =
        AlignedRowSize(length, DataBitMode::k32Bit, m_internal_stride);
    input.m_aligned_output_data_size =
        AlignedRowSize(length, node.m_data_bit_mode, m_internal_stride);
  }
  const OpNode& sequence = *node.m_prev_nodes.front();
  SetInputExtent(OutputExtent(sequence), node);
  node.m_aligned_input_data_size = sequence.m_aligned_output_data_size;
  node.m_bond_type = BondType::kBond0;

  const Extent rows = {1, node.IsBatchNode() ? kSequencesPerBatch : 1, node.m_output_height};
  for (Blob& top : node.m_output_blobs) RETURN_IF_FAILED(ReshapeBlob(rows, top));
  node.m_output_blobs.front().m_is_t = true;
  SetOutputExtent(rows, node);
  node.m_aligned_output_data_size = AlignedSize(rows, DataBitMode::k32Bit, m_internal_stride);
  return kOk;
}

Status PostOptimize::SetRecurrentFcNode(const OpNode& recurrent, OpNode& fc) const {
  const Extent rows = OutputExtent(recurrent);
  RETURN_IF_FAILED(ReshapeBlob(rows, fc.m_input_blobs.front()));
  SetInputExtent(rows, fc);
  if (recurrent.IsOneOf(OpType::kRNN)) {
    fc.m_data_bit_mode = DataBitMode::k32Bit;
    fc.m_aligned_input_data_size = recurrent.m_aligned_output_data_size;
  } else {
    fc.m_aligned_input_data_size = CalcAlignedOutputSize(recurrent, BondType::kBond1);
  }

  const Extent output = {rows.c, rows.h, fc.m_output_channel};
  RETURN_IF_FAILED(ReshapeBlob(output, fc.m_output_blobs.front()));
  SetOutputExtent(output, fc);
  fc.m_aligned_output_data_size = AlignedSize(output, DataBitMode::k32Bit, m_internal_stride);
  return kOk;
}

// If any top of the source is reported, all of them are. The Reshapes go into `reshapes` in the
// order of the tops, that of the steps first.
Status PostOptimize::AddRecurrentReshapes(OpNode& source, size_t& reshape_count,
                                          NodeList& reshapes) {
  const ReportFlag report_flag = std::exchange(source.m_report_flag, ReportFlag::kNone);
  for (size_t top = 0; top < source.m_output_blobs.size(); ++top) {
    OpNode& reshape = NewRecurrentReshape({&source, top}, reshape_count);
    reshapes.push_back(&reshape);
    SetReportFlag(report_flag, reshape);
    if (reshape.m_next_nodes.empty()) {
      reshape.m_recurrent_output_flag = reshape_count != 0;
      m_nodes.insert(std::ranges::find(m_nodes, &source) + top + 1, &reshape);
    } else {
      reshape.m_recurrent_output_flag = top != 0;
      RETURN_IF_FAILED(ModifyAxisCAfterLstm(reshape));
      ListBefore(*reshape.m_next_nodes.front(), {&reshape}, m_nodes);
    }
    ++reshape_count;
  }
  return kOk;
}

// The layers that read the steps of a recurrent layer's first output run once a step, in a loop
// that counts the steps that the layer left in the batch register. The layers that read its final
// states run once, in a loop of their own that sets the batch register to one picture; the step
// count is gone from it then. So the readers of the states follow every reader of the steps, of
// every recurrent layer of the segment, or the loop of the steps would run them once a step, or
// run the later readers of the steps once. No layer reads both: the import refuses one.
void PostOptimize::ListStateReadersAfterStepReaders(const NodeList& step_reshapes,
                                                    const NodeList& state_reshapes) {
  if (state_reshapes.empty()) return;
  const NodeSet step_set = DownstreamSet(step_reshapes);
  const NodeSet state_set = DownstreamSet(state_reshapes);
  const auto last_step_reader =
      std::ranges::find_if(m_nodes.rbegin(), m_nodes.rend(),
                           [&](const OpNode* node) { return step_set.contains(node); });
  if (last_step_reader == m_nodes.rend()) return;
  const auto end = last_step_reader.base();
  // A stable partition of the nodes up to the last reader of the steps: those that read the
  // states go behind it, in the order in which they stood.
  std::stable_partition(m_nodes.begin(), end,
                        [&](const OpNode* node) { return !state_set.contains(node); });
}

OpNode& PostOptimize::NewRecurrentReshape(Top source, size_t number) {
  const OpNode& producer = *source.node;
  const Extent output = ChannelsLast(OutputExtent(producer));
  OpNode& reshape =
      NewNode(NumberedName("reshape_lstm", m_segment_index, number), OpType::kReshape);
  reshape.m_reshape.dims = AddTop(BlobOf(output), reshape).GetBlob().Shape();
  reshape.m_aligned_input_data_size = producer.m_aligned_output_data_size;
  reshape.m_aligned_output_data_size =
      AlignedSize(output, FirstConsumerBitMode(producer), m_internal_stride);
  InsertBehind(source, Blob(source.GetBlob().Shape()), reshape);
  return reshape;
}

Status PostOptimize::ModifyAxisCAfterLstm(const OpNode& reshape) const {
  const int32_t channels = reshape.m_output_channel;
  for (OpNode* node : Downstream(reshape.m_next_nodes)) {
    node->m_recurrent_output_flag = reshape.m_recurrent_output_flag;
    node->m_input_channel = node->m_output_channel = channels;
    if (!node->m_relu.channel_shared) {
      RepeatForChannels(channels, node->m_relu.prelu_slopes);
      RepeatForChannels(channels, node->m_relu.prelu_c_values);
    }
    node->m_aligned_input_data_size = node->m_aligned_output_data_size =
        CalcAlignedOutputSize(*node, BondType::kBond1);
    for (Blob& bottom : node->m_input_blobs)
      RETURN_IF_FAILED(SetLeadingDims(node->m_input_num, channels, bottom));
    for (Blob& top : node->m_output_blobs)
      RETURN_IF_FAILED(SetLeadingDims(node->m_output_num, channels, top));
  }
  return kOk;
}

}  // namespace tarlen
