// A diagnostic: every blob of the weights as a text file in "tarlen_param", one value a line.
#pragma once

#include "global/status.h"
#include "import/weight_index.h"

namespace tarlen {

// Queues the files on the thread pool and does not wait for them. The description supplies the
// layer types, which weights of the old form lack.
Status WriteWeightBiasFile(const WeightIndex& weights, const WeightIndex& description,
                           bool verbose);

}  // namespace tarlen
