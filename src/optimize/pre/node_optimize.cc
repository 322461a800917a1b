#include "optimize/pre/node_optimize.h"

#include <algorithm>

#include "global/log.h"
#include "optimize/extent.h"
#include "optimize/graph_edits.h"

namespace tarlen {
namespace {

void CopyWindow(const OpNode& from, OpNode& to) {
  for (const auto field :
       {&OpNode::m_kernel_h, &OpNode::m_kernel_w, &OpNode::m_stride_h, &OpNode::m_stride_w,
        &OpNode::m_pad_h, &OpNode::m_pad_w, &OpNode::m_pad_left, &OpNode::m_pad_right,
        &OpNode::m_pad_up, &OpNode::m_pad_down, &OpNode::m_dilation_h, &OpNode::m_dilation_w}) {
    to.*field = from.*field;
  }
  to.m_dilated_kernel_h = from.m_dilation_h * (from.m_kernel_h - 1) + 1;
  to.m_dilated_kernel_w = from.m_dilation_w * (from.m_kernel_w - 1) + 1;
}

size_t KernelWeights(const OpNode& conv) {
  return size_t{1} * conv.m_output_channel * conv.m_kernel_h * conv.m_kernel_w;
}

// A convolution's weights run output by output, a deconvolution's input by input.
std::vector<double> WeightsOfInputs(const OpNode& conv, size_t first, size_t count) {
  const size_t runs = conv.GetOpType() == OpType::kDeconvolution ? 1 : conv.m_output_channel;
  const size_t per_input = KernelWeights(conv) / runs;
  std::vector<double> weights;
  weights.reserve(count * KernelWeights(conv));
  for (size_t run = 0; run < runs; ++run) {
    const auto start =
        conv.m_weight_data.begin() + (run * conv.m_input_channel + first) * per_input;
    weights.insert(weights.end(), start, start + count * per_input);
  }
  return weights;
}

}  // namespace

Status NodeOptimize::LayerNodeOptimize(NodeList& nodes) {
  for (const auto step :
       {&NodeOptimize::LayerConvNodeOptimize, &NodeOptimize::LayerPoolingNodeOptimize}) {
    NodeList rebuilt;
    for (OpNode* node : nodes) RETURN_IF_FAILED((this->*step)(*node, rebuilt));
    nodes = std::move(rebuilt);
  }
  return kOk;
}

// Each slice computes all outputs from its share of the inputs, and a chain of sums adds them up.
Status NodeOptimize::LayerConvNodeOptimize(OpNode& node, NodeList& rebuilt) {
  SplitInfo split;
  if (node.IsOneOf(OpType::kConvolution, OpType::kDeconvolution))
    RETURN_IF_FAILED(SplitCheck(node, split));
  else
    LOG_TRACE(g_trace_flag, "nettype is not conv or deconv!\n");
  if (!split.IsNeeded() || node.m_cpu_flag) {
    rebuilt.push_back(&node);
    return kOk;
  }
  if (node.m_weight_data.size() < KernelWeights(node) * node.m_input_channel)
    return LOG_FAILURE(kFailure, "Weight data of %s is empty!\n", node.GetName().c_str());

  OpNode& slice = *rebuilt.emplace_back(&CreateSliceNode(node, split));
  OpNode* sum = rebuilt.emplace_back(&CreateConvNode(node, slice, split, 0));
  for (int32_t index = 1; index < split.slice_count; ++index) {
    OpNode& part = *rebuilt.emplace_back(&CreateConvNode(node, slice, split, index));
    sum = rebuilt.emplace_back(&CreateAddNode(node, *sum, part, index - 1));
  }
  CopyActivation(node, *sum);
  TakeOverOutput(node, *sum);
  node.m_weight_data = std::vector<double>();
  return kOk;
}

// Each slice pools its own channels, and a Concat joins them.
Status NodeOptimize::LayerPoolingNodeOptimize(OpNode& node, NodeList& rebuilt) {
  const bool is_pooling = node.IsOneOf(OpType::kPoolingAve, OpType::kPoolingMax);
  const SplitInfo split = is_pooling ? PoolingSplitCheck(node) : SplitInfo();
  if (!split.IsNeeded() || node.m_cpu_flag) {
    rebuilt.push_back(&node);
    return kOk;
  }
  if (node.m_next_nodes.size() > 1) {
    return LOG_FAILURE(kSliceKernelError, "Output of Concat layer[%s] should be 1\n",
                       node.GetName().c_str());
  }
  // The slices would pool the data alone: the reader of the mask would be left on the removed
  // layer, and a mask is computed from the whole input, never from a share of its channels.
  if (node.m_output_blobs.size() > 1) {
    return LOG_FAILURE(kSliceKernelError,
                       "layer name: [%s]. error:a max pooling with a mask cannot be cut into "
                       "channel groups, and its %d channels of width %d do not fit the input "
                       "buffer under its kernel\n",
                       node.GetName().c_str(), node.m_input_channel, node.m_input_width);
  }

  OpNode& slice = *rebuilt.emplace_back(&CreateSliceNode(node, split));
  OpNode& concat = NewNode(node.GetName() + "_concat", OpType::kConcat);
  for (int32_t index = 0; index < split.slice_count; ++index) {
    OpNode& part = *rebuilt.emplace_back(&CreatePart(node, slice, index, split.Channels(index)));
    part.m_pooling.global_pooling = node.m_pooling.global_pooling;
    CopyActivation(node, split.FirstChannel(index), split.Channels(index), part);
    Connect({&part}, concat);
  }
  concat.m_data_bit_mode = FirstConsumerBitMode(node);
  concat.m_net_id = node.m_net_id;
  AddTop(BlobOf(OutputExtent(node)), concat);
  concat.m_output_data_size = concat.m_input_data_size * node.m_output_num;
  TakeOverOutput(node, concat);
  rebuilt.push_back(&concat);
  return kOk;
}

// The Slice takes the layer's place behind its producer.
OpNode& NodeOptimize::CreateSliceNode(OpNode& layer, const SplitInfo& split) {
  LOG_TRACE(split.slice_count > 2, "Warning: slice num %d GT than 2 in node_build()\n",
            split.slice_count);
  const Top source = SourceOf(layer);
  OpNode& slice =
      NewNode(NumberedName(layer.GetName() + "_newslice", m_newslice_count++), OpType::kSlice);
  slice.m_data_bit_mode = FirstConsumerBitMode(*source.node);
  slice.m_net_id = layer.m_net_id;
  Connect(source, slice);
  TakePlaceOfReader(source, layer, slice);
  NoteBondOf(*source.node);

  const Extent input = InputExtent(slice);
  for (int32_t index = 0; index < split.slice_count; ++index) {
    if (index > 0) slice.m_slice.points.push_back(split.FirstChannel(index));
    AddTop(BlobOf({split.Channels(index), input.h, input.w}), NumberedName(slice.GetName(), index),
           slice);
  }
  SetOutputExtent(input, slice);
  return slice;
}

// A layer of the same kind and window that reads one top of the Slice.
OpNode& NodeOptimize::CreatePart(const OpNode& layer, OpNode& slice, int32_t index,
                                 int32_t output_channels) {
  OpNode& part = NewNode(NumberedName(layer.GetName() + "_slice", index), layer.GetOpType());
  CopyWindow(layer, part);
  part.m_data_bit_mode = layer.m_data_bit_mode;
  part.m_net_id = layer.m_net_id;
  Connect({&slice, static_cast<size_t>(index)}, part);
  AddTop(BlobOf({output_channels, layer.m_output_height, layer.m_output_width}), part);
  return part;
}

OpNode& NodeOptimize::CreateConvNode(const OpNode& conv, OpNode& slice, const SplitInfo& split,
                                     int32_t index) {
  OpNode& part = CreatePart(conv, slice, index, conv.m_output_channel);
  part.m_weight_data = WeightsOfInputs(conv, split.FirstChannel(index), split.Channels(index));
  part.m_weight_count = part.m_weight_data.size();
  part.m_has_bias = conv.m_has_bias;
  part.m_bias_count = conv.m_bias_count;
  part.m_bias_data = conv.m_bias_data;
  part.m_bn = conv.m_bn;
  part.m_scale = conv.m_scale;

  // Factors act on every partial sum, but addends must enter the total once.
  if (index > 0) {
    for (auto* addends : {&part.m_bias_data, &part.m_bn.mean_data, &part.m_scale.bias_data})
      std::ranges::fill(*addends, 0.0);
  }
  return part;
}

OpNode& NodeOptimize::CreateAddNode(const OpNode& conv, OpNode& left, OpNode& right,
                                    int32_t index) {
  OpNode& add = NewNode(NumberedName(conv.GetName() + "_add", index), OpType::kEltwise);
  add.m_data_bit_mode = conv.m_data_bit_mode;
  add.m_net_id = conv.m_net_id;
  const Blob result(conv.m_output_blobs.front().Shape());
  Connect({&left}, result, add);
  Connect({&right}, result, add);
  AddTop(result, add);
  return add;
}

// `last` gets the layer's top name, report flag and consumers, which now read plain rows.
void NodeOptimize::TakeOverOutput(OpNode& layer, OpNode& last) {
  last.m_output_names.front() = layer.m_output_names.front();
  SetReportFlag(layer.m_report_flag, last);
  MoveReaders({&layer}, {&last});
  for (OpNode* consumer : last.m_next_nodes) {
    NoteBondOf(*consumer);
    consumer->m_bond_type = BondType::kBond1;
  }
}

void NodeOptimize::NoteBondOf(const OpNode& neighbour) {
  if (!neighbour.IsOneOf(OpType::kConcat, OpType::kSlice) ||
      neighbour.m_bond_type != BondType::kBond4) {
    return;
  }
  LOG_TRACE(g_trace_flag, "Layer[%s] should refresh slice/concat's next/prev's nodes bond type.\n",
            neighbour.GetName().c_str());
  m_refresh_bond_flag = true;
}

}  // namespace tarlen
