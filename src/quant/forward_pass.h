// One run of the network in double precision, which raises every node's deltas on the way.
#pragma once

#include <cstddef>
#include <map>
#include <vector>

#include "global/status.h"
#include "opgraph/op_node.h"
#include "reference/forward.h"

namespace tarlen {

// The arrays of released outputs, kept for later outputs of about their size. A pass then writes
// into memory that the pass before has touched, and asks the system for none.
class SpareArrays {
 public:
  // Takes the arrays of all the node's outputs.
  void Keep(OpNode& node);

  // Gives each output without an array the smallest spare that holds it, unless that spare is
  // more than twice as large.
  void Lend(OpNode& node);

 private:
  std::multimap<size_t, OutputArray> m_by_capacity;
};

// The input nodes must hold their values. An array is released to `spares` as soon as all its
// consumers have run, so only the network's results are left. `dump` writes each output to a debug
// file.
Status Forward(ForwardContext& context, const NodeList& nodes, bool dump, SpareArrays& spares);

}  // namespace tarlen
