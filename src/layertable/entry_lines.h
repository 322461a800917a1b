// What the layer entries share: the place they are written to, the three common lines with which
// most of them open, the output descriptor, and the fixed-point codes of real parameters.
#pragma once

#include <cstdint>

#include "global/public_functions/byte_writer.h"
#include "global/public_functions/ceil.h"
#include "global/status.h"
#include "opgraph/op_node.h"

namespace tarlen {

// Every size in the layer table is a whole number of lines.
inline constexpr uint32_t kLbsLineBytes = 16;

// Biases, slopes, per-channel multipliers and addends, and the other real parameters of a block
// are stored as one 32-bit fixed-point code each.
inline constexpr uint32_t kCodeBytes = sizeof(int32_t);

// A size in whole lines.
inline uint32_t CeilToLine(uint32_t bytes) { return CeilAlign(bytes, kLbsLineBytes); }

// One layer entry being written, and the parameter area behind all segments, to which a layer
// with bulk data appends its block. Between blocks the area ends on a line boundary.
struct EntryContext {
  const OpNode& node;
  ByteWriter& entry;
  ByteWriter& params;

  // Where the layer's block starts, if it appends one.
  uint32_t ParamOffset() const { return params.Size(); }
  void EndBlock() const { params.Align(kLbsLineBytes); }
};

// The low 32 bits of input or output address `index`; 0 for an address that the node lacks.
uint32_t InputAddress(const OpNode& node, size_t index = 0);
uint32_t OutputAddress(const OpNode& node, size_t index = 0);

// The value times 4096, truncated toward zero; 0 where that is no 64-bit integer.
int64_t Q12(double value);
// The same, with the value and the product in single precision.
int64_t Q12Single(float value);

// Batch number and input shape: bytes 2-15 of the entry's line 0.
void PutCommonLine1(const OpNode& node, ByteWriter& out);
// Height, width and channels.
void PutBlobShape(const Blob& blob, ByteWriter& out);

// Output shape, data delta and output delta.
void PutCommonLine2(const OpNode& node, ByteWriter& out);
// Input address, input data modes, output address.
void PutCommonLine3(const OpNode& node, ByteWriter& out);
void PutCommonLines23(const OpNode& node, ByteWriter& out);

// The four bytes that say where the result goes, over the node's consumers or over other ones.
Status PutOutputDescriptor(const OpNode& node, ByteWriter& out);
Status PutOutputDescriptor(const OpNode& node, std::span<OpNode* const> consumers, ByteWriter& out);

// The three bytes of a layer's input: data bit mode, bond type, input quantisation type, then a
// reserved byte.
void PutInputModes(const OpNode& node, ByteWriter& out);

}  // namespace tarlen
