/*
 * Folds the axes of the input from the reduction axis onward into one scaled number per output
 * element. The forward step checks the shapes and sizes first, reduces row after row, and finishes
 * with the node's activation.
 */
#include "global/log.h"
#include "opgraph/axes.h"
#include "reference/activation.h"
#include "reference/forward_steps.h"
#include "reference/forwards.h"

namespace tarlen {
namespace {

constexpr Status kReductionOperationError{0x80005};

constexpr ProducerGuard kReductionGuard{
    Needs::kFeatureMap,
    "innerproduct, spp, proposal or matmul layer is before reduction layer error!\n"};

Status Reduce(const ReductionParams& params, ConstValues row, double& result) {
  switch (params.operation) {
    case ReductionOperation::kSum:
      result = params.coeff * CnnSum(row);
      return kOk;
    case ReductionOperation::kAsum:
      result = params.coeff * CnnAsum(row);
      return kOk;
    case ReductionOperation::kSumSq:
      result = params.coeff * CnnDot(row, row);
      return kOk;
    case ReductionOperation::kMean:
      // The coefficient is divided by the row length before the multiplication; another order
      // could round differently.
      result = params.coeff / static_cast<double>(row.size()) * CnnSum(row);
      return kOk;
  }
  // Reached only when the operation holds none of the values above, as each case returns.
  return LOG_FAILURE(kReductionOperationError, "Unrecognized reduction operator.\n");
}

}  // namespace

Status ReductionForward(ForwardContext& /*context*/, OpNode& node) {
  ForwardIo io;
  RETURN_IF_FAILED(OpenForward(node, kReductionGuard, io));
  const Blob& shape = node.m_input_blobs[0];
  const int32_t axis = CanonicalAxis(node.m_reduction.axis, shape);
  // The axes before the reduction axis give the output size: shape 2x3x4x5 with axis 2 needs 6
  // outputs, each reduced from 20 values.
  if (DimProduct(shape, 0, axis) != std::ssize(io.output))
    return LOG_FAILURE(kShapeMismatch, "Size of expected output tensor does not match output.\n");
  const int64_t length = DimProduct(shape, axis, shape.Rank());
  RETURN_IF_FAILED(CheckAllocationSize(length));
  RETURN_IF_FAILED(RequireValues(io.input, shape.Count()));

  for (size_t i = 0; i < io.output.size(); ++i)
    RETURN_IF_FAILED(Reduce(node.m_reduction, Row(io.input, i, length), io.output[i]));
  return SingleInstActivate(node);
}

}  // namespace tarlen
