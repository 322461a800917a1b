// The entries of the layers that only move, split, join or reinterpret data.
#include <algorithm>

#include "global/log.h"
#include "layertable/entry_writers.h"
#include "layertable/quant_descriptors.h"
#include "opgraph/axes.h"

namespace tarlen {
namespace {

inline constexpr Status kConcatInputsDisagree{0xD0203};

// Every output of a split or slice is described by one record of this size.
constexpr uint32_t kOutputRecordBytes = 16;
// A concat describes each input by a record and an extent.
constexpr uint32_t kConcatRecordBytes = 10;
constexpr uint32_t kConcatExtentBytes = 4;
constexpr size_t kPermuteOrderBytes = 4;

// The dim at `axis`, counted from the end when negative; 1 outside the blob.
int32_t DimAt(const Blob& blob, int32_t axis) {
  const int32_t rank = blob.Rank();
  if (axis < -rank || axis >= rank) return 1;
  return blob.Dim(axis < 0 ? rank + axis : axis);
}

// The address of one output of a split or slice and where its data goes, behind the two 16-bit
// fields that the caller writes.
Status PutOutputRecordTail(const OpNode& node, const Blob& output, uint32_t address,
                           bool requantises, ByteWriter& out) {
  const Consumers consumers = output.m_consumer_nodes;
  uint32_t flag = 0;
  RETURN_IF_FAILED(CalcOutFlag(consumers, flag));
  const OpNode& next = *consumers.front();
  out.U32(address, 0)
      .U8(next.m_data_bit_mode, next.m_bond_type,
          requantises ? CalcOutQuantType(node, consumers) : kNoQuantType, flag);
  return kOk;
}

// A slice record: the part's extent along the slice axis, its output delta, address and consumers.
Status PutSliceRecord(const OpNode& node, size_t part, uint32_t extent, uint32_t address,
                      bool requantises, ByteWriter& out) {
  const Blob& output = node.m_output_blobs[part];
  out.U16(extent, CalcOutDelta(node, output.m_consumer_nodes, part));
  return PutOutputRecordTail(node, output, address, requantises, out);
}

// A slice along the heights is described without quantisation types.
bool SliceRequantises(const OpNode& node) { return node.m_slice.axis != kHeightAxis; }

// An Extract keeps one part of its input; the other tops only name what it leaves out.
struct ExtractRange {
  size_t output = 0;
  int32_t begin = 0, end = 0;
};

// The boundaries of the parts along the slice axis, from the first part's start to the input's
// end. Parts cut evenly have no slice points until a later pass fills them in; their shapes have
// the same boundaries.
std::vector<int32_t> SliceBounds(const OpNode& node) {
  const int32_t axis = node.m_slice.axis;
  std::vector<int32_t> bounds{0};
  if (node.m_slice.points.size() + 1 >= node.m_output_blobs.size()) {
    bounds.insert(bounds.end(), node.m_slice.points.begin(), node.m_slice.points.end());
    bounds.push_back(DimAt(node.m_input_blobs.front(), axis));
  } else {
    for (const Blob& output : node.m_output_blobs)
      bounds.push_back(bounds.back() + DimAt(output, axis));
  }
  return bounds;
}

// The kept part is the one that is read; its range is that of its top.
ExtractRange ExtractRangeOf(const OpNode& node) {
  ExtractRange range;
  const std::vector<Blob>& outputs = node.m_output_blobs;
  for (size_t i = 0; i < outputs.size(); ++i)
    if (!outputs[i].m_consumer_nodes.empty()) {
      range.output = i;
      break;
    }
  const std::vector<int32_t> bounds = SliceBounds(node);
  const size_t part = std::min(range.output, bounds.size() - 2);
  range.begin = bounds[part];
  range.end = bounds[part + 1];
  return range;
}

// The bytes by which the memory plan spaced output `index` from the next: its aligned size, or for
// a part that the optimiser cut without an owner, the size in which its first consumer reads it.
uint32_t PlannedItemBytes(const Blob& output) {
  if (!output.m_owner && !output.m_consumer_nodes.empty())
    return output.m_consumer_nodes.front()->m_aligned_input_data_size;
  // A part of three axes lies as rows of one element, where the blob's own size counts rows of its
  // last axis.
  if (output.Rank() == 3) {
    return static_cast<uint32_t>(
        output.MapBytes(BytesPerElement(output.GetDataBitMode()), output.m_align));
  }
  return static_cast<uint32_t>(output.AlignAddr());
}

// The parts of a channel slice lie one after another at their unaligned size in the simulator,
// where the memory plan spaced them at their aligned size. Each part's consumers are moved along.
uint32_t RebaseChannelSlice(const OpNode& node, size_t index, uint32_t previous) {
  const Blob& before = node.m_output_blobs[index - 1];
  const uint32_t spacing = PlannedItemBytes(before);
  const uint64_t planned = node.m_output_addrs[index];
  const uint32_t items =
      spacing == 0 ? 0
                   : static_cast<uint32_t>((planned - node.m_output_addrs[index - 1]) / spacing);
  uint32_t item_size = 1;
  for (size_t d = 1; d < before.Shape().size(); ++d) item_size *= before.Shape()[d];
  const uint32_t address = previous + item_size * GetMemUnitSize(node.m_data_bit_mode) * items;
  LOG_TRACE(g_dump_flag,
            "layer[%s] m_newAddr[%d]=0x%lx change to 0x%lx, next layer size[%d], count[%d] num[%d] "
            "batchSize[%d]\n",
            node.GetName().c_str(), static_cast<int>(index), static_cast<unsigned long>(planned),
            static_cast<unsigned long>(address), static_cast<int>(node.m_next_nodes.size()),
            static_cast<int>(item_size),
            static_cast<int>(before.Shape().empty() ? 1 : before.Num()), static_cast<int>(items));

  for (OpNode* next : node.m_next_nodes)
    for (size_t k = 0; k < next->m_input_addrs.size(); ++k) {
      if (next->m_input_addrs[k] != planned) continue;
      LOG_TRACE(g_dump_flag, "layer[%s] m_oldAddr[%d]=0x%lx change to 0x%lx\n",
                next->GetName().c_str(), static_cast<int>(k),
                static_cast<unsigned long>(next->m_input_addrs[k]),
                static_cast<unsigned long>(address));
      next->m_input_addrs[k] = address;
    }
  return address;
}

Status WriteSliceTableLine4(const EntryContext& context) {
  const OpNode& node = context.node;
  const std::vector<int32_t> bounds = SliceBounds(node);
  if (node.m_output_blobs.size() >= bounds.size() ||
      node.m_output_blobs.size() > node.m_output_addrs.size())
    return LOG_FAILURE(kFailure, "Layer[%s] has more outputs than parts or addresses.\n",
                       node.GetName().c_str());

  uint32_t address = 0;
  for (size_t i = 0; i < node.m_output_blobs.size(); ++i) {
    address = i > 0 && node.m_slice.axis == kChannelAxis ? RebaseChannelSlice(node, i, address)
                                                         : OutputAddress(node, i);
    RETURN_IF_FAILED(PutSliceRecord(node, i, bounds[i + 1] - bounds[i], address,
                                    SliceRequantises(node), context.params));
  }
  return kOk;
}

// The concat axis as an index into the dims of the inputs.
int32_t ConcatAxis(const OpNode& node) {
  const int32_t axis = node.m_concat.axis_index;
  if (axis == kHeightAxis && node.GetInputDimType(0) == kDimTypeVector) return kChannelAxis;
  return axis;
}

}  // namespace

Status OutputRecordsParamSize(const OpNode& node, uint32_t& bytes) {
  bytes += kOutputRecordBytes * node.m_output_blobs.size();
  return kOk;
}

Status ConcatParamSize(const OpNode& node, uint32_t& bytes) {
  bytes += (kConcatRecordBytes + kConcatExtentBytes) * node.m_prev_nodes.size();
  return kOk;
}

Status WriteSplitTable(const EntryContext& context) {
  const OpNode& node = context.node;
  if (node.m_output_blobs.empty())
    return LOG_FAILURE(kFailure, "Check [%s] failed. \n", "curNode.outputShape.size() > 0");
  ByteWriter& out = context.entry;
  out.U8(OpType::kSplit, node.m_output_blobs.size());
  PutCommonLine1(node, out);
  PutBlobShape(node.m_output_blobs.front(), out);
  out.U16(node.m_data_delta, 0).U32(InputAddress(node));
  PutInputModes(node, out);
  out.U32(context.ParamOffset(), node.m_id);

  for (const Blob& output : node.m_output_blobs) {
    context.params.U16(CalcOutDelta(node, output.m_consumer_nodes), 0);
    RETURN_IF_FAILED(PutOutputRecordTail(node, output, OutputAddress(node), true, context.params));
  }
  return kOk;
}

Status WriteNopTable(const EntryContext& context) {
  const OpNode& node = context.node;
  ByteWriter& out = context.entry;
  out.U8(OpType::kNop, 0);
  PutCommonLine1(node, out);
  PutCommonLine2(node, out);
  out.U32(InputAddress(node)).U8(node.m_data_bit_mode, node.m_bond_type, kNoQuantType, 0);
  out.U32(OutputAddress(node), 0);
  uint32_t flag = 0;
  RETURN_IF_FAILED(CalcOutFlag(node.m_next_nodes, flag));
  const OpNode& next = *node.m_next_nodes.front();
  out.U8(next.m_data_bit_mode, next.m_bond_type, kNoQuantType, flag).U32(node.m_id, 0, 0);
  return kOk;
}

Status WriteReshapeTable(const EntryContext& context) {
  const OpNode& node = context.node;
  RETURN_IF_FAILED(CheckNextLayer(node));
  if (node.m_input_blobs.empty())
    return LOG_FAILURE(kFailure, "Check [%s] failed. \n", "curNode.inputShape.size() > 0");
  if (node.m_output_blobs.empty())
    return LOG_FAILURE(kFailure, "Check [%s] failed. \n", "curNode.outputShape.size() > 0");
  ByteWriter& out = context.entry;
  out.U8(OpType::kReshape, 0, node.m_input_blobs.front().Rank(),
         node.m_output_blobs.front().Rank());
  out.U32(node.m_input_height, node.m_input_width, node.m_input_channel);
  PutCommonLines23(node, out);
  RETURN_IF_FAILED(PutOutputDescriptor(node, out));
  out.U16(node.m_batch_num, 0).U32(node.m_id, 0);
  return kOk;
}

// Of the two orders that the import takes, 0231 moves the channels last and requantises nothing.
Status WritePermuteTable(const EntryContext& context) {
  const OpNode& node = context.node;
  const bool channels_last = node.IsPermute0231();
  const std::vector<int32_t>& order = node.m_permute.order;
  const bool after_roi =
      !node.m_prev_nodes.empty() && node.m_prev_nodes.front()->GetOpType() == OpType::kROIPooling;
  uint32_t flag = 0;
  RETURN_IF_FAILED(CalcOutFlag(node.m_next_nodes, flag));
  const OpNode& next = *node.m_next_nodes.front();

  ByteWriter& out = context.entry;
  out.U8(OpType::kPermute, after_roi).U16(node.m_batch_num);
  out.U32(node.m_input_channel, node.m_input_height, node.m_input_width);
  out.U32(node.m_output_channel, node.m_output_height, node.m_output_width);
  out.U16(node.m_data_delta, CalcOutDelta(node, node.m_next_nodes)).U32(InputAddress(node));
  out.U8(node.m_data_bit_mode, node.m_bond_type,
         channels_last ? kNoQuantType : CalcInQuantType(node), 0);
  out.U32(OutputAddress(node), 0);
  out.U8(next.m_data_bit_mode, next.m_bond_type,
         channels_last ? kNoQuantType : CalcOutQuantType(node, node.m_next_nodes), flag);
  for (size_t i = 0; i < kPermuteOrderBytes; ++i)
    out.U8(order.size() < kPermuteOrderBytes ? 0 : order[i]);
  out.U32(node.m_dout_delta_a, node.m_dout_delta_b);
  out.U8(node.m_dout_beta, !channels_last).U16(0).U32(node.m_id, 0, 0);
  return kOk;
}

Status WriteConcatTable(const EntryContext& context) {
  const OpNode& node = context.node;
  const size_t inputs = node.m_prev_nodes.size();
  if (inputs != node.m_input_addrs.size() || inputs != node.m_input_blobs.size())
    return LOG_FAILURE(kConcatInputsDisagree,
                       "Concat InOffset num is not equal to input node num.\n");
  const int32_t axis = ConcatAxis(node);
  ByteWriter& out = context.entry;
  out.U8(OpType::kConcat, axis).U16(inputs);
  PutBlobShape(node.m_input_blobs.front(), out);
  out.U32(node.m_output_height, node.m_output_width, node.m_output_channel, OutputAddress(node));
  out.U32(0);
  RETURN_IF_FAILED(PutOutputDescriptor(node, out));
  out.U32(context.ParamOffset(), kConcatRecordBytes * inputs, kConcatExtentBytes * inputs);
  out.U16(node.m_batch_num).U8(node.m_dout_beta, node.m_af_type);
  out.U32(node.m_dout_delta_a, node.m_dout_delta_b);
  out.U16(CalcOutDelta(node, node.m_next_nodes)).U8(node.m_concat.giant, 0);
  out.U32(node.m_id, 0, 0);

  // A width concat that the optimiser rebuilt can have more inputs than deltas; the others read
  // the node's own delta.
  const uint32_t quant_type = CalcInQuantType(node);
  for (size_t i = 0; i < inputs; ++i) {
    const int32_t delta =
        i < node.m_input_deltas.size() ? node.m_input_deltas[i] : node.m_data_delta;
    LOG_TRACE(g_dump_flag, "[input %d]\t0x%x  %d  %d  %d  %d\n", static_cast<int>(i),
              InputAddress(node, i), static_cast<int>(node.m_data_bit_mode),
              static_cast<int>(node.m_bond_type), static_cast<int>(quant_type), delta);
    context.params.U32(InputAddress(node, i));
    context.params.U8(node.m_data_bit_mode, node.m_bond_type, quant_type, 0).U16(delta);
  }
  for (const Blob& input : node.m_input_blobs) context.params.U32(DimAt(input, axis));
  context.EndBlock();
  return kOk;
}

Status WriteSliceTable(const EntryContext& context) {
  const OpNode& node = context.node;
  if (node.m_input_blobs.empty())
    return LOG_FAILURE(kFailure, "Check [%s] failed. \n", "curNode.inputShape.size() > 0");
  if (node.m_output_blobs.empty())
    return LOG_FAILURE(kFailure, "Check [%s] failed. \n", "curNode.outputShape.size() > 0");
  const bool extract = node.m_slice.is_extract;
  const ExtractRange range = extract ? ExtractRangeOf(node) : ExtractRange{};
  ByteWriter& out = context.entry;
  out.U8(OpType::kSlice, node.m_slice.axis).U16(node.m_output_blobs.size());
  out.U32(node.m_input_height, node.m_input_width, node.m_input_channel);
  PutBlobShape(node.m_output_blobs[range.output], out);
  out.U16(node.m_batch_num, node.m_data_delta).U32(InputAddress(node));
  out.U8(node.m_data_bit_mode, node.m_bond_type,
         SliceRequantises(node) ? CalcInQuantType(node) : kNoQuantType, 0);
  out.U32(context.ParamOffset(), node.m_id);
  out.U8(extract, 0).U16(0).U32(range.begin, range.end, 0);

  if (!extract) return WriteSliceTableLine4(context);
  // The kept part lies at the slice's first address when it cuts the channels.
  const size_t address = node.m_slice.axis == kChannelAxis ? 0 : range.output;
  return PutSliceRecord(node, range.output, range.end - range.begin, OutputAddress(node, address),
                        SliceRequantises(node), context.params);
}

}  // namespace tarlen
