// The arithmetic of one time step of an LSTM or RNN. An LSTM's gates are four blocks of one length:
// input, forget, output and cell candidate.
#pragma once

#include "reference/math/elementwise.h"

namespace tarlen::kernel {

// In place: the sigmoid of the first three blocks and the tanh of the candidate.
void LstmGateActivate(Values gates);

// cell = input gate * candidate + kept, where `kept` is what the forget gate left of the old cell.
void LstmCell(ConstValues gates, ConstValues kept, Values cell);

// hidden = tanh(cell) * output gate.
void LstmHidden(ConstValues gates, ConstValues cell, Values hidden);

// Adds `product` to block `way` of the gates.
void WayAccumulate(size_t way, ConstValues product, Values gates);

// sum += a + b; `b` is empty without a static input.
void RnnAccumulate(ConstValues a, ConstValues b, Values sum);

// y = tanh(a + b), and y = tanh(x).
void RecurTanhSum(ConstValues a, ConstValues b, Values y);
void RecurTanh(ConstValues x, Values y);

}  // namespace tarlen::kernel
