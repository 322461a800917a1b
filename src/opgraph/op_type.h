// The kinds of op node and of network segment. The model file and the layer table carry the
// numbers.
#pragma once

#include <cstdint>

namespace tarlen {

enum class OpType : int32_t {
  kConvolution = 0,
  kDeconvolution = 1,
  kPoolingAve = 2,
  kPoolingMax = 3,
  kDepthwiseConv = 4,
  kInnerProduct = 5,
  kLRN = 6,
  kReLUAF = 7,  // also leaky ReLU
  kSigmoidAF = 8,
  kTanHAF = 9,
  kAbsAF = 10,
  kPReLUAF = 11,
  kELU = 12,
  kBNLL = 13,
  kExp = 14,
  kLog = 15,
  kSoftmax = 16,
  kPower = 17,
  kNormalize = 18,
  kThreshold = 19,
  kMVN = 20,
  kProposal = 21,  // Proposal or DetectionOutput; always left to the host CPU
  kCReLU = 22,
  kSPPPooling = 23,
  kBN = 24,
  kScale = 25,
  kBias = 26,
  kEltwise = 27,
  kUpsample = 28,
  kPSROI = 29,
  kROIPooling = 30,
  kPermute = 31,
  kLSTM = 32,
  kRNN = 33,
  kFlatten = 34,
  kSlice = 35,  // also an Extract layer
  kReduction = 36,
  kConcat = 37,
  kSplit = 38,
  kReshape = 39,
  kMatMul = 40,
  kPassthrough = 41,  // space to depth
  kParameter = 42,    // constant data
  kCustom = 43,       // runs outside the accelerator
  kPreprocess = 44,   // a network input, or the data node at the start of a segment
  kReportop = 45,     // hands a result to the host
  kMaxPoolingMask = 46,
  kNop = 47,
  kUnknown = 48,
  kDecBbox = 49,
  kSort = 50,
  kNMS = 51,
  kFilterBox = 52,
  kInvalid = 53,
  kControlBlock = 0xFFFF,  // the node that a control block makes for itself
};

enum class QarnNetType : int32_t {
  kPlain = 0,
  kRoi = 1,        // holds a PSROI or ROIPooling node
  kRecurrent = 2,  // holds an LSTM or RNN node
};

// The name that logs and dumps print. A type without one gets the name of kInvalid.
const char* GetOpTypeName(OpType type);

}  // namespace tarlen
