#include <algorithm>
#include <cmath>
#include <vector>

#include "global/log.h"
#include "opgraph/axes.h"
#include "reference/activation.h"
#include "reference/forward_steps.h"
#include "reference/forwards.h"
#include "reference/math/gemm.h"

namespace tarlen {
namespace {

// Writes exp(x - m) at first, first + stride and so on, where m is the largest of those values of
// x, and gives their sum in that order.
double ExpAboveLargest(size_t first, size_t stride, ConstValues x, Values y) {
  double largest = x[first];
  for (size_t i = first; i < y.size(); i += stride) largest = std::max(largest, x[i]);
  double sum = 0;
  for (size_t i = first; i < y.size(); i += stride) {
    y[i] = std::exp(x[i] - largest);
    sum += y[i];
  }
  return sum;
}

// Normalises the values at first, first + stride and so on.
void Softmax(size_t first, size_t stride, ConstValues x, Values y) {
  const double sum = ExpAboveLargest(first, stride, x, y);
  for (size_t i = first; i < y.size(); i += stride) y[i] /= sum;
}

// The same for the `inner` positions of a block at once, with their sums over the channels taken
// as the product of the block's transpose by a vector of ones.
void SoftmaxByProduct(size_t inner, ConstValues x, Values y) {
  const size_t channels = y.size() / inner;
  for (size_t position = 0; position < inner; ++position) ExpAboveLargest(position, inner, x, y);
  std::vector<double> sums(inner);
  CnnGemv(y, std::vector<double>(channels, 1.0), sums,
          {.trans_a = true, .m = ptrdiff_t(channels), .n = ptrdiff_t(inner)});
  for (size_t i = 0; i < y.size(); ++i) y[i] /= sums[i % inner];
}

}  // namespace

Status SoftmaxForward(ForwardContext& context, OpNode& node) {
  ForwardIo io;
  RETURN_IF_FAILED(OpenElementwiseForward(node, kDefaultGuard, io));
  const Blob& shape = node.m_input_blobs[0];
  if (shape.Count() != std::ssize(io.output))
    return LOG_FAILURE(kShapeMismatch, "Input and output sizes mismatch.\n");

  const int32_t axis = CanonicalAxis(node.m_softmax.axis, shape);
  const size_t block = DimProduct(shape, axis, shape.Rank());
  const size_t inner = block / shape.Dim(axis);
  for (size_t outer = 0; outer * block < io.output.size(); ++outer) {
    const ConstValues x = Row(io.input, outer, block);
    const Values y = Row(io.output, outer, block);
    if (context.m_plain_accumulation) {
      SoftmaxByProduct(inner, x, y);
      continue;
    }
    for (size_t position = 0; position < inner; ++position) Softmax(position, inner, x, y);
  }
  return SingleInstActivate(node);
}

}  // namespace tarlen
