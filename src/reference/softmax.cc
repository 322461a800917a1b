#include <cmath>

#include "global/log.h"
#include "opgraph/axes.h"
#include "reference/activation.h"
#include "reference/forward_steps.h"
#include "reference/forwards.h"

namespace tarlen {
namespace {

// Normalises the values at first, first + stride and so on.
void Softmax(size_t first, size_t stride, ConstValues x, Values y) {
  double largest = x[first];
  for (size_t i = first; i < y.size(); i += stride) largest = std::max(largest, x[i]);
  double sum = 0;
  for (size_t i = first; i < y.size(); i += stride) {
    y[i] = std::exp(x[i] - largest);
    sum += y[i];
  }
  for (size_t i = first; i < y.size(); i += stride) y[i] /= sum;
}

}  // namespace

Status SoftmaxForward(ForwardContext& /*context*/, OpNode& node) {
  ForwardIo io;
  RETURN_IF_FAILED(OpenElementwiseForward(node, kDefaultGuard, io));
  const Blob& shape = node.m_input_blobs[0];
  if (shape.Count() != std::ssize(io.output))
    return LOG_FAILURE(kShapeMismatch, "Input and output sizes mismatch.\n");

  const int32_t axis = CanonicalAxis(node.m_softmax.axis, shape);
  const size_t block = DimProduct(shape, axis, shape.Rank());
  const size_t inner = block / shape.Dim(axis);
  for (size_t outer = 0; outer * block < io.output.size(); ++outer) {
    for (size_t position = 0; position < inner; ++position)
      Softmax(position, inner, Row(io.input, outer, block), Row(io.output, outer, block));
  }
  return SingleInstActivate(node);
}

}  // namespace tarlen
