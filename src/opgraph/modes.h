// How a node's data is laid out, computed and handed on. The numbers reach the model file.
#pragma once

#include <cstdint>

namespace tarlen {

// The layout of a tensor in the accelerator's memory.
enum class BondType : int32_t {
  kBond0 = 0,  // a vector along the channels
  kBond1 = 1,  // rows, channel by channel
  kBond4 = 4,  // rows that interleave four channels
};

// The precision of a layer's arithmetic.
enum class CalcType : int32_t {
  k8Bit = 0,
  k16Bit = 1,
  kNone = 2,  // not chosen; layers on the vector unit keep it and compute in 32 bits
};

// The width of the elements that a node reads.
enum class DataBitMode : int32_t { k8Bit = 0, k16Bit = 1, k32Bit = 2, kHalfByte = 3 };

constexpr int32_t BytesPerElement(DataBitMode mode) {
  return mode == DataBitMode::k8Bit ? 1 : mode == DataBitMode::k16Bit ? 2 : 4;
}

// The activation merged into a node.
enum class ActivationType : int32_t {
  kNone = 0,
  kReLU = 1,
  kPReLU = 2,
  kAbs = 3,
  kSigmoid = 4,
  kTanH = 5
};

// Where a result goes.
enum class ReportFlag : int32_t {
  kToHost = -1,    // to the user, or to a layer on the host CPU
  kNone = 0,       // stays inside its segment
  kToSegment = 1,  // to a node of another segment
};

// The strides of a convolution that are folded into its channels.
enum class StrideMode : int32_t { kNone = 0, kW = 1, kH = 2, kBoth = 3 };

// The form in which a report node hands over its data.
enum class ReportFormat : int32_t { kVector = 0, kTensor = 2, kTransposedTensor = 3, kBoxes = 4 };

}  // namespace tarlen
