/*
 * Computes one time step of an LSTM or RNN on flat arrays. For an LSTM, products are added into
 * the gate blocks first, the gates are then activated in place, and the cell must be updated
 * before the hidden output is taken from it.
 */
#include "reference/recurrent_kernels.h"

#include <cmath>

namespace tarlen::kernel {
namespace {

// The values double as block indexes. The candidate must stay last, since the sigmoid runs over
// everything before it: with 12 gates, length is 3, elements 0-8 get the sigmoid and 9-11 the
// tanh.
enum Gate : size_t { kInputGate, kForgetGate, kOutputGate, kCandidate, kGateCount };

}  // namespace

// The LSTM takes its functions in extended precision and rounds once.
void LstmGateActivate(Values gates) {
  const size_t length = gates.size() / kGateCount;
  for (double& gate : gates.first(kCandidate * length))
    gate = static_cast<double>(1 / (1 + expl(-gate)));
  for (double& gate : Row(gates, kCandidate, length)) gate = static_cast<double>(tanhl(gate));
}

void LstmCell(ConstValues gates, ConstValues kept, Values cell) {
  const ConstValues input_gate = Row(gates, kInputGate, cell.size());
  const ConstValues candidate = Row(gates, kCandidate, cell.size());
  for (size_t i = 0; i < cell.size(); ++i) cell[i] = input_gate[i] * candidate[i] + kept[i];
}

void LstmHidden(ConstValues gates, ConstValues cell, Values hidden) {
  const ConstValues output_gate = Row(gates, kOutputGate, hidden.size());
  // The cast follows the product, so that too is taken in long double.
  for (size_t i = 0; i < hidden.size(); ++i)
    hidden[i] = static_cast<double>(tanhl(cell[i]) * output_gate[i]);
}

void WayAccumulate(size_t way, ConstValues product, Values gates) {
  CnnAxpy(1, product, Row(gates, way, product.size()));
}

void RnnAccumulate(ConstValues a, ConstValues b, Values sum) {
  for (size_t i = 0; i < sum.size(); ++i) sum[i] += b.empty() ? a[i] : a[i] + b[i];
}

void RecurTanhSum(ConstValues a, ConstValues b, Values y) {
  CnnAdd(a, b, y);
  RecurTanh(y, y);
}

void RecurTanh(ConstValues x, Values y) {
  MapValues(x, y, [](double value) { return std::tanh(value); });
}

}  // namespace tarlen::kernel
