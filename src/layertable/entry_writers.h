// The writers of each family's layer entries and the sizes of their parameter blocks, as the table
// in layer_entries.cc lists them.
#pragma once

#include "layertable/entry_lines.h"

namespace tarlen {

// Convolution, fully connected and matrix layers.
Status WriteConvTable(const EntryContext& context);
Status WriteDeconvTable(const EntryContext& context);
Status WriteInnerProductTable(const EntryContext& context);
Status WriteMatmulTable(const EntryContext& context);
Status WeightedParamSize(const OpNode& node, uint32_t& bytes);

// Activations.
Status WriteReluTable(const EntryContext& context);
Status WriteSigmoidTable(const EntryContext& context);
Status WriteTanhTable(const EntryContext& context);
Status WriteAbsTable(const EntryContext& context);
Status WriteEluTable(const EntryContext& context);
Status WriteExpTable(const EntryContext& context);
Status WriteLogTable(const EntryContext& context);
Status ReluParamSize(const OpNode& node, uint32_t& bytes);

// Normalisation.
Status WriteSoftMaxTable(const EntryContext& context);
Status WriteLRNTable(const EntryContext& context);
Status WriteNormTable(const EntryContext& context);
Status WriteMVNTable(const EntryContext& context);
Status WriteBatchNormTable(const EntryContext& context);
Status WriteScaleTable(const EntryContext& context);
Status NormalizeParamSize(const OpNode& node, uint32_t& bytes);
Status BatchNormParamSize(const OpNode& node, uint32_t& bytes);
Status ScaleParamSize(const OpNode& node, uint32_t& bytes);

// Element-wise and arithmetic layers.
Status WriteEltwiseTable(const EntryContext& context);
Status WritePowerTable(const EntryContext& context);
Status WriteThresholdTable(const EntryContext& context);
Status WriteBiasTable(const EntryContext& context);
Status WriteReductionTable(const EntryContext& context);
Status BiasParamSize(const OpNode& node, uint32_t& bytes);

// Pooling-family layers.
Status WritePoolingTable(const EntryContext& context);
Status WriteUpSamplingTable(const EntryContext& context);
Status WriteRoiPoolingTable(const EntryContext& context);
Status WritePsRoiPoolingTable(const EntryContext& context);
Status WritePoolingMaskTable(const EntryContext& context);
Status WritePassthroughTable(const EntryContext& context);
Status PassthroughParamSize(const OpNode& node, uint32_t& bytes);

// Data-movement layers.
Status WriteSplitTable(const EntryContext& context);
Status WriteNopTable(const EntryContext& context);
Status WriteReshapeTable(const EntryContext& context);
Status WritePermuteTable(const EntryContext& context);
Status WriteConcatTable(const EntryContext& context);
Status WriteSliceTable(const EntryContext& context);
// One record per output, of a split or a slice.
Status OutputRecordsParamSize(const OpNode& node, uint32_t& bytes);
Status ConcatParamSize(const OpNode& node, uint32_t& bytes);

// Detection layers.
Status WriteDecbboxTable(const EntryContext& context);
Status WriteRpnTable(const EntryContext& context);
Status DecBboxParamSize(const OpNode& node, uint32_t& bytes);

// Recurrent layers.
Status WriteLSTMTable(const EntryContext& context);
Status WriteRNNTable(const EntryContext& context);
Status LstmParamSize(const OpNode& node, uint32_t& bytes);
Status RnnParamSize(const OpNode& node, uint32_t& bytes);

// The weight codes in trained order, `unit` bytes each, and the bias codes, four bytes each.
Status PutWeightCodes(const OpNode& node, uint32_t unit, ByteWriter& out);
Status PutBiasCodes(const OpNode& node, ByteWriter& out);

// Per-channel multipliers and addends of a merged BatchNorm or Scale.
bool HasMergedAffine(const OpNode& node);
// The bytes of one code for each output channel: the multipliers, or the addends.
inline uint32_t ChannelCodeBytes(const OpNode& node) { return kCodeBytes * node.m_output_channel; }
// Appends the multipliers, then the addends, of every output channel.
Status PutAffineBlock(const EntryContext& context);
// The node's first PReLU slope, or its single coefficient when it has no list.
uint32_t PreluCoefficient(const OpNode& node);
// The slopes that a block holds: none when they are shared.
std::span<const int32_t> StoredSlopes(const OpNode& node);

// The producer of an online Scale's or Bias's operand, its second input; null when there is none.
const OpNode* OperandProducer(const OpNode& node);
// Where that operand lies: 0 for an offline layer.
uint32_t OnlineOperandAddress(const OpNode& node);

// Fails like the output flag when the node has no consumer.
Status CheckNextLayer(const OpNode& node);

}  // namespace tarlen
