/*
 * Runs flat-array arithmetic in one pass per call, with the length of the output as the element
 * count. Scaling, shifting and adding a scalar all reduce to CnnAffine, which goes through Hot()
 * to the kernels of the chosen processor level, as the axpy forms do; the other maps and the sums
 * are plain standard algorithms. CnnDiv alone can fail.
 */
#include "reference/math/elementwise.h"

#include <cmath>
#include <cstring>
#include <functional>
#include <numeric>

#include "global/log.h"
#include "reference/math/hot/hot_kernels.h"

namespace tarlen {
namespace {

// The one addend that leaves every double as it is, both zeros included.
constexpr double kNoAddend = -0.0;

template <typename Operation>
void Combine(ConstValues a, ConstValues b, Values y, Operation operation) {
  std::ranges::transform(a.first(y.size()), b.first(y.size()), y.begin(), operation);
}

}  // namespace

void CnnCopy(ConstValues x, Values y) {
  // Passing a null pointer to memmove is undefined even for zero bytes, so an empty span returns
  // first; memmove also allows the arrays to overlap.
  if (!y.empty()) std::memmove(y.data(), x.first(y.size()).data(), y.size_bytes());
}

void CnnSqr(ConstValues x, Values y) { CnnMul(x, x, y); }

void CnnExp(ConstValues x, Values y) {
  MapValues(x, y, [](double value) { return std::exp(value); });
}

void CnnLog(ConstValues x, Values y) {
  MapValues(x, y, [](double value) { return std::log(value); });
}

void CnnPowx(double alpha, ConstValues x, Values y) {
  MapValues(x, y, [alpha](double value) { return std::pow(value, alpha); });
}

// Multiplies by 256, so 1.5 becomes 384: a double has no bits to shift as an integer has.
void CnnLeftShift(ConstValues x, Values y) { CnnScale(1 << 8, x, y); }

void CnnAdd(ConstValues a, ConstValues b, Values y) { Combine(a, b, y, std::plus()); }

void CnnSubtract(ConstValues a, ConstValues b, Values y) { Combine(a, b, y, std::minus()); }

void CnnMul(ConstValues a, ConstValues b, Values y) { Combine(a, b, y, std::multiplies()); }

Status CnnDiv(ConstValues a, ConstValues b, Values y) {
  for (size_t i = 0; i < y.size(); ++i) {
    // With y the same array as a, a failure leaves a partly divided, so the call cannot simply be
    // repeated.
    if (CountsAsZero(b[i])) return LOG_FAILURE(kDivisionByZero, "divide num is zero error!\n");
    y[i] = a[i] / b[i];
  }
  return kOk;
}

void CnnAffine(double a, double b, ConstValues x, Values y) {
  Hot().affine(y.size(), a, b, x.first(y.size()).data(), y.data());
}

void CnnAxpy(double alpha, ConstValues x, Values y) {
  Hot().axpy(y.size(), alpha, x.first(y.size()).data(), y.data());
}

void CnnAffineAxpy(double a, double b, ConstValues x, double alpha, ConstValues z, Values y) {
  Hot().affine_axpy(y.size(), {.a = a, .b = b, .alpha = alpha}, x.first(y.size()).data(),
                    z.first(y.size()).data(), y.data());
}

void CnnAddScalar(double alpha, Values y) { CnnAffine(1, alpha, y, y); }

void CnnScale(double alpha, ConstValues x, Values y) { CnnAffine(alpha, kNoAddend, x, y); }

void CnnScal(double alpha, Values x) { CnnScale(alpha, x, x); }

void ChannelAffine(ConstValues a, ConstValues b, size_t inner, ConstValues x, Values y) {
  // The longer length is that of whichever array is not empty. With 2 channels, an inner of 3 and
  // 12 values, the runs take channels 0, 1, 0, 1.
  const size_t channels = std::max(a.size(), b.size());
  ForEachChannelRun(channels, inner, x, y, [&](size_t c, ConstValues from, Values to) {
    CnnAffine(a.empty() ? 1 : a[c], b.empty() ? kNoAddend : b[c], from, to);
  });
}

// The start must be 0.0: accumulate sums in its type, and an int 0 would truncate every partial
// sum.
double CnnSum(ConstValues x) { return std::accumulate(x.begin(), x.end(), 0.0); }

double CnnAsum(ConstValues x) {
  return std::accumulate(x.begin(), x.end(), 0.0,
                         [](double sum, double value) { return sum + std::abs(value); });
}

double CnnDot(ConstValues x, ConstValues y) {
  return std::inner_product(x.begin(), x.end(), y.first(x.size()).begin(), 0.0);
}

}  // namespace tarlen
