// How the calibration samples are fed to a network: one a pass, or all in a single pass where its
// layers look across the first dimension.
#pragma once

#include <cstdint>

#include "global/status.h"
#include "opgraph/op_node.h"

namespace tarlen {

enum class Feeding {
  kPerSample,            // once the first dimension of every shape is set to 1
  kPerSampleAsDeclared,  // the shapes are those of one sample already
  kBatch,
};

Feeding ChooseFeeding(const NodeList& nodes, const NodeList& input_nodes, uint32_t net_type);

// Sets the first dimension of all the node's shapes to 1.
Status SetImgNum(OpNode& node);

// Refuses a batch of more values than a blob can count.
Status CheckBatchSize(const NodeList& nodes, const NodeList& input_nodes, uint32_t sample_count);

}  // namespace tarlen
