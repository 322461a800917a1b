/*
 * Pairs op types with the functions that compute them, and finds the one for a type by walking the
 * pairs from the top. The table is a compile-time constant, so a lookup changes no state and needs
 * no setup.
 */
#include "reference/forward_map.h"

#include <utility>

#include "reference/forwards.h"

namespace tarlen {
namespace {

using enum OpType;

// A forward can be found only through a row here; declaring it in "reference/forwards.h" is not
// enough. The order of the rows would matter only if a type stood in two of them: the upper one
// would win.
constexpr std::pair<OpType, ForwardFunction> kForwardMap[] = {
    {kConvolution, ConvolutionForward},
    {kDeconvolution, DeconvolutionForward},
    {kDepthwiseConv, DepthwiseConvForward},
    {kInnerProduct, InnerProductForward},
    {kLRN, LrnForward},
    {kReLUAF, ReluForward},
    {kSigmoidAF, SigmoidForward},
    {kTanHAF, TanhForward},
    {kAbsAF, AbsForward},
    {kPReLUAF, PreluForward},
    {kELU, EluForward},
    {kBNLL, BnllForward},
    {kExp, ExpForward},
    {kLog, LogForward},
    {kSoftmax, SoftmaxForward},
    {kPower, PowerForward},
    {kThreshold, ThresholdForward},
    {kCReLU, CreluForward},
    {kBN, BatchNormForward},
    {kScale, ScaleForward},
    {kBias, BiasForward},
    {kReduction, ReductionForward},
    {kMatMul, MatmulForward},
    {kPassthrough, PassThroughForward},
    {kNormalize, NormalizeForward},
    {kMVN, MvnForward},
    {kPoolingMax, MaxPoolingForward},
    {kPoolingAve, AveragePoolingForward},
    {kUpsample, UpsampleForward},
    {kROIPooling, RoiPoolingForward},
    {kPSROI, PsRoiPoolingForward},
    {kLSTM, LstmForward},
    {kDecBbox, DecbboxForward},
    {kRNN, RnnForward},
    {kEltwise, EltwiseForward},
    {kSplit, SplitForward},
    {kConcat, ConcatForward},
    {kSlice, SliceForward},
    {kFlatten, FlattenForward},
    {kReshape, ReshapeForward},
    {kPermute, PermuteForward},
};

}  // namespace

ForwardFunction FindForward(OpType type) {
  for (const auto& [known, forward] : kForwardMap) {
    if (known == type) return forward;
  }
  // Reached when no row matches, so a caller must test the result before calling through it.
  return nullptr;
}

}  // namespace tarlen
