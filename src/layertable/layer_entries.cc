/*
 * Ties each op type to the size, writer, parameter sizer and trace of its entry through one sorted
 * constant table. Lookups go through FindLayerEntryKind, and the table builder uses the same row
 * twice: first to add up parameter bytes, then to write the entry and its block. The two uses must
 * agree, because the parameter area is sized before any block is appended. The entry of an input
 * node has no row and is written by WriteDataTable, which takes an extra argument.
 */
#include "layertable/layer_entries.h"

#include <algorithm>
#include <array>

#include "global/log.h"
#include "layertable/entry_writers.h"
#include "layertable/quant_descriptors.h"

namespace tarlen {
namespace {

// A report node hands a result to the host; its producer's entry says so.
Status WriteReportopTable(const EntryContext& /*context*/) { return kOk; }

// A writer must emit exactly 16 bytes for each line given here, or WriteEntry rejects the entry:
// the 6 lines of kEltwise mean 96 bytes. A changed writer therefore needs its count changed with
// it. A writer that appends to the parameter area needs a sizer that reserves at least as much.
// Rows stand in the order of the OpType values, so a new row goes in its numeric place, not at the
// end.
constexpr auto kEntryKinds = std::to_array<LayerEntryKind>({
    {OpType::kConvolution, 8, WriteConvTable, WeightedParamSize, "Layer:Conv, name: %s\n"},
    {OpType::kDeconvolution, 8, WriteDeconvTable, WeightedParamSize, "Layer[%s] id[%u]\n"},
    {OpType::kPoolingAve, 6, WritePoolingTable, nullptr, nullptr},
    {OpType::kPoolingMax, 6, WritePoolingTable, nullptr, nullptr},
    {OpType::kDepthwiseConv, 8, WriteDeconvTable, WeightedParamSize, "Layer[%s] id[%u]\n"},
    {OpType::kInnerProduct, 7, WriteInnerProductTable, WeightedParamSize,
     "Layer:InnerProduct, name: %s\n"},
    {OpType::kLRN, 5, WriteLRNTable, nullptr, "Layer:LRN, name: %s\n"},
    {OpType::kReLUAF, 5, WriteReluTable, ReluParamSize, "Layer:Relu, name: %s\n"},
    {OpType::kSigmoidAF, 4, WriteSigmoidTable, nullptr, "Layer:Sigmoid, name: %s\n"},
    {OpType::kTanHAF, 4, WriteTanhTable, nullptr, "Layer:Tanh, name: %s\n"},
    {OpType::kAbsAF, 4, WriteAbsTable, nullptr, "Layer[%s] id[%d]\n"},
    {OpType::kPReLUAF, 5, WriteReluTable, ReluParamSize, "Layer:Relu, name: %s\n"},
    {OpType::kELU, 4, WriteEluTable, nullptr, "Layer:ELU, name: %s\n"},
    {OpType::kBNLL, 4, WriteAbsTable, nullptr, "Layer[%s] id[%d]\n"},
    {OpType::kExp, 4, WriteExpTable, nullptr, "Layer:Exp, name: %s\n"},
    {OpType::kLog, 5, WriteLogTable, nullptr, "Layer:Log, name: %s\n"},
    {OpType::kSoftmax, 4, WriteSoftMaxTable, nullptr, nullptr},
    {OpType::kPower, 4, WritePowerTable, nullptr, "Layer:Power, name: %s\n"},
    {OpType::kNormalize, 5, WriteNormTable, NormalizeParamSize, "Layer:Norm, name: %s\n"},
    {OpType::kThreshold, 4, WriteThresholdTable, nullptr, "Layer:Threshold, name: %s\n"},
    {OpType::kMVN, 5, WriteMVNTable, nullptr, "Layer:MVN, name: %s\n"},
    {OpType::kBN, 4, WriteBatchNormTable, BatchNormParamSize, "Layer:BN, name: %s\n"},
    {OpType::kScale, 5, WriteScaleTable, ScaleParamSize, "Layer:Scale, name: %s\n"},
    {OpType::kBias, 5, WriteBiasTable, BiasParamSize, "Layer:Bias, name: %s\n"},
    {OpType::kEltwise, 6, WriteEltwiseTable, nullptr, "Layer:Eltwise, name: %s\n"},
    {OpType::kUpsample, 6, WriteUpSamplingTable, nullptr, "Layer:UpSampling, name: %s\n"},
    {OpType::kPSROI, 5, WritePsRoiPoolingTable, nullptr, "Layer[%s] id[%d]\n"},
    {OpType::kROIPooling, 5, WriteRoiPoolingTable, nullptr, "Layer[%s] id[%d]\n"},
    {OpType::kPermute, 5, WritePermuteTable, nullptr, "Layer:Permute, name: %s\n"},
    {OpType::kLSTM, 27, WriteLSTMTable, LstmParamSize, "Layer:LSTM, name: %s\n"},
    {OpType::kRNN, 12, WriteRNNTable, RnnParamSize, "Layer:RNN, name: %s\n"},
    {OpType::kSlice, 4, WriteSliceTable, OutputRecordsParamSize, "Layer:SLICE, name: %s\n"},
    {OpType::kReduction, 4, WriteReductionTable, nullptr, nullptr},
    {OpType::kConcat, 5, WriteConcatTable, ConcatParamSize, "Layer:Concat, name: %s\n"},
    {OpType::kSplit, 3, WriteSplitTable, OutputRecordsParamSize, nullptr},
    {OpType::kReshape, 4, WriteReshapeTable, nullptr, "Layer:Reshape, name: %s\n"},
    {OpType::kMatMul, 5, WriteMatmulTable, nullptr, nullptr},
    {OpType::kPassthrough, 6, WritePassthroughTable, PassthroughParamSize, nullptr},
    {OpType::kReportop, 0, WriteReportopTable, nullptr, nullptr},
    {OpType::kMaxPoolingMask, 4, WritePoolingMaskTable, nullptr, "Layer:PoolingMask, name: %s\n"},
    {OpType::kNop, 4, WriteNopTable, nullptr, "Layer:Nop, name: %s\n"},
    {OpType::kDecBbox, 7, WriteDecbboxTable, DecBboxParamSize, nullptr},
    {OpType::kSort, 4, WriteRpnTable, nullptr, "Layer[%s] id[%u]\n"},
    {OpType::kNMS, 4, WriteRpnTable, nullptr, "Layer[%s] id[%u]\n"},
    {OpType::kFilterBox, 4, WriteRpnTable, nullptr, "Layer[%s] id[%u]\n"},
});

// The binary search below depends on this order, so a misplaced row stops the build instead of
// making lookups miss.
static_assert(std::ranges::is_sorted(kEntryKinds, {}, &LayerEntryKind::type));

// Mean values of up to three channels.
constexpr size_t kDataEntryMeans = 3;

}  // namespace

const LayerEntryKind* FindLayerEntryKind(OpType type) {
  const auto* kind = std::ranges::lower_bound(kEntryKinds, type, {}, &LayerEntryKind::type);
  // The search yields the first row whose type is not less than the one sought. For a type without
  // a row that is the next larger one, or the end, so both are ruled out, the end first because it
  // can't be read.
  return kind != kEntryKinds.end() && kind->type == type ? kind : nullptr;
}

// The caller passes the normalisation type that the segment lists for this input; the node's own
// setting goes in the byte after it. The fields add up to 64 bytes, the four lines of
// kDataEntryLines.
Status WriteDataTable(const EntryContext& context, uint32_t norm_type) {
  const OpNode& node = context.node;
  const PreprocessParams& input = node.m_preprocess;
  RETURN_IF_FAILED(CheckNextLayer(node));
  LOG_TRACE(g_dump_flag, "Layer:Data, name: %s\n", node.GetName().c_str());

  ByteWriter& out = context.entry;
  // The segment lists no normalisation for an input that is not an image; the node keeps the one
  // configured for it all the same.
  out.U8(OpType::kPreprocess, norm_type, input.norm_type,
         node.GetOutputDimType(0) != kDimTypeVector);
  out.U32(node.m_input_height, node.m_input_width, node.m_input_channel);
  // Three words are written whatever the list's length, so later fields keep their places. A
  // single mean m gives m, 0, 0, and a fourth value would be left out.
  for (size_t i = 0; i < kDataEntryMeans; ++i)
    out.U32(i < input.mean_values.size() ? input.mean_values[i] : 0);
  // Delta, descriptor and batch number take 2, 4 and 2 bytes, which brings the words after them
  // back to a four-byte boundary.
  out.U16(CalcOutDelta(node, node.m_next_nodes));
  RETURN_IF_FAILED(PutOutputDescriptor(node, out));
  out.U16(node.m_batch_num).U32(OutputAddress(node), 0, node.m_id);
  out.U8(input.rgb_order, input.input_data_kind).U16(0);
  out.U32(input.fixed_data_scale, 0, 0);
  return kOk;
}

}  // namespace tarlen
