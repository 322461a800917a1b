/*
 * Turns an op type into its printable name by using the enumerator's number as an index into a
 * constant table, with numbers beyond the table sent to its last entry.
 */
#include "opgraph/op_type.h"

#include <algorithm>
#include <array>

namespace tarlen {
namespace {

constexpr auto kInvalidIndex = static_cast<uint32_t>(OpType::kInvalid);

// An entry's position is its enumerator's number: "Slice" stands at index 35 because kSlice is 35.
// A new type needs its name at the matching position.
constexpr std::array kOpTypeNames = {"Convolution", "Deconvolution",  "PoolingAve",
                                     "PoolingMax",  "DepthwiseConv",  "InnerProduct",
                                     "LRN",         "ReLUAF",         "SigmoidAF",
                                     "TanHAF",      "AbsAF",          "PReLUAF",
                                     "ELU",         "BNLL",           "Exp",
                                     "Log",         "Softmax",        "Power",
                                     "Normalize",   "Threshold",      "MVN",
                                     "Proposal",    "CReLU",          "SPPPooling",
                                     "BN",          "Scale",          "Bias",
                                     "Eltwise",     "Upsample",       "PSROI",
                                     "ROIPooling",  "Permute",        "LSTM",
                                     "RNN",         "Flatten",        "Slice",
                                     "Reduction",   "Concat",         "Split",
                                     "Reshape",     "MatMul",         "Passthrough",
                                     "Parameter",   "Custom",         "Preprocess",
                                     "Reportop",    "MaxPoolingMask", "Nop",
                                     "UNKNOWN",     "DecBbox",        "Sort",
                                     "NMS",         "FilterBox",      "Invalid OP_TYPE"};
// Catches a missing or surplus name, but not two names in swapped places.
static_assert(kOpTypeNames.size() == kInvalidIndex + 1);

}  // namespace

const char* GetOpTypeName(OpType type) {
  // The unsigned cast turns a negative number into a huge one, so a single min bounds both ends:
  // -1 and kControlBlock (65535) both become 53, "Invalid OP_TYPE".
  return kOpTypeNames[std::min(static_cast<uint32_t>(type), kInvalidIndex)];
}

}  // namespace tarlen
