/*
 * Combines one or more inputs element by element into one output, as a product, sum or maximum.
 * Eltwise selects the operation, while EltwiseForward calls RectifiedSum instead for a sum of two
 * inputs with a merged ReLU. The caller checks sizes and the number of coefficients beforehand.
 */
#include "reference/eltwise_kernel.h"

#include <limits>

#include "global/log.h"
#include "reference/math/hot/hot_kernels.h"

namespace tarlen::kernel {
namespace {

double Coefficient(ConstValues coeffs, size_t k) { return coeffs.empty() ? 1 : coeffs[k]; }

// The first two inputs go together, in one pass over the output.
void Sum(ConstValues coeffs, std::span<const ConstValues> inputs, Values output) {
  const auto coeff = [&](size_t k) { return Coefficient(coeffs, k); };
  if (inputs.size() == 1) {
    CnnAffine(coeff(0), 0, inputs[0], output);
    return;
  }
  // The output may share the array of either of these inputs (see AllocateSumOutput), so both must
  // be read in the pass that first writes it. Copying one input over first could destroy the
  // other.
  CnnAffineAxpy(coeff(0), 0, inputs[0], coeff(1), inputs[1], output);
  for (size_t k = 2; k < inputs.size(); ++k) CnnAxpy(coeff(k), inputs[k], output);
}

void Product(std::span<const ConstValues> inputs, Values output) {
  CnnCopy(inputs[0], output);
  for (const ConstValues input : inputs.subspan(1)) CnnMul(output, input, output);
}

void Maximum(std::span<const ConstValues> inputs, Values output) {
  // Starting from the lowest float lets negative inputs win: -3 and -5 give -3. A NaN input loses
  // the comparison below and leaves the element as it was.
  CnnSet(std::numeric_limits<float>::lowest(), output);
  for (const ConstValues input : inputs) {
    for (size_t i = 0; i < output.size(); ++i) output[i] = std::max(output[i], input[i]);
  }
}

}  // namespace

Status Eltwise(const EltwiseParams& params, std::span<const ConstValues> inputs, Values output) {
  switch (params.operation) {
    case EltwiseOperation::kProd:
      Product(inputs, output);
      return kOk;
    case EltwiseOperation::kSum:
      Sum(params.coeffs, inputs, output);
      return kOk;
    case EltwiseOperation::kMax:
      Maximum(inputs, output);
      return kOk;
  }
  // Reached only when the operation holds a value outside the three cases; the output is then
  // untouched.
  return LOG_FAILURE(kEltwiseError, "Unrecognized eltwise operator.\n");
}

double RectifiedSum(ConstValues coeffs, ConstValues a, ConstValues b, double slope, Values output) {
  const AffineAxpy factors{.a = Coefficient(coeffs, 0), .b = 0, .alpha = Coefficient(coeffs, 1)};
  return Hot().rectified_affine_axpy(output.size(), factors, slope, a.first(output.size()).data(),
                                     b.first(output.size()).data(), output.data());
}

}  // namespace tarlen::kernel
