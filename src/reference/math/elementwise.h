// Arithmetic on flat arrays of doubles. The array written gives the element count and no input is
// shorter: each input is cut to that count with `first`, which the debug build checks, so a view
// that starts right but is too short stops there. An output may be the same array as an input.
#pragma once

#include <algorithm>
#include <ranges>
#include <span>

#include "global/public_functions/near_zero.h"
#include "global/status.h"

namespace tarlen {

using Values = std::span<double>;
using ConstValues = std::span<const double>;

// Row `index` of an array that is cut into rows of `length` elements.
template <std::ranges::contiguous_range Array>
auto Row(Array&& array, size_t index, size_t length) {
  return std::span(array).subspan(index * length, length);
}

// Fills an array of any element type; a negative zero is stored as a positive one.
template <std::ranges::contiguous_range Array>
void CnnSet(std::ranges::range_value_t<Array> alpha, Array&& y) {
  std::ranges::fill(y, alpha == 0 ? decltype(alpha){} : alpha);
}

void CnnCopy(ConstValues x, Values y);
void CnnSqr(ConstValues x, Values y);
void CnnExp(ConstValues x, Values y);
void CnnLog(ConstValues x, Values y);
void CnnPowx(double alpha, ConstValues x, Values y);

// The double-precision form of a left shift by eight bits.
void CnnLeftShift(ConstValues x, Values y);

void CnnAdd(ConstValues a, ConstValues b, Values y);
void CnnSubtract(ConstValues a, ConstValues b, Values y);
void CnnMul(ConstValues a, ConstValues b, Values y);

// Stops at the first divisor that counts as zero; the quotients before it stay written.
Status CnnDiv(ConstValues a, ConstValues b, Values y);

// y = x * a + b, rounded after each operation.
void CnnAffine(double a, double b, ConstValues x, Values y);
// y += alpha * x.
void CnnAxpy(double alpha, ConstValues x, Values y);
// y = x * a + b + alpha * z: CnnAffine and then CnnAxpy, in one pass.
void CnnAffineAxpy(double a, double b, ConstValues x, double alpha, ConstValues z, Values y);
void CnnAddScalar(double alpha, Values y);
void CnnScale(double alpha, ConstValues x, Values y);
void CnnScal(double alpha, Values x);

// Calls visit(c, run of x, run of y), where the channel c advances every `inner` elements and wraps
// around.
template <typename Visit>
void ForEachChannelRun(size_t channels, size_t inner, ConstValues x, Values y, Visit visit) {
  inner = std::max<size_t>(inner, 1);
  for (size_t start = 0; start < y.size(); start += inner) {
    const size_t length = std::min(inner, y.size() - start);
    visit(start / inner % channels, x.subspan(start, length), y.subspan(start, length));
  }
}

// y = x * a[c] + b[c] over such runs. One of `a` and `b` may be empty and is then left out;
// otherwise they are of one length.
void ChannelAffine(ConstValues a, ConstValues b, size_t inner, ConstValues x, Values y);

// Sums, taken in index order.
double CnnSum(ConstValues x);
double CnnAsum(ConstValues x);
double CnnDot(ConstValues x, ConstValues y);

// y[i] = function(x[i]).
template <typename Function>
void MapValues(ConstValues x, Values y, Function function) {
  std::ranges::transform(x.first(y.size()), y.begin(), function);
}

}  // namespace tarlen
