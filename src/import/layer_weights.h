// Copies the trained values of one layer into a node: its own, or the one that it is folded into.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "global/status.h"
#include "import/weight_index.h"
#include "opgraph/op_node.h"

namespace tarlen {

// The value times 4096 in single precision, with the fraction cut off.
int32_t ToFixed(float value);

// Without weights, as in a description-only import, every reader succeeds and reads nothing.
class LayerWeights {
 public:
  // The name is the description's, with its markers.
  LayerWeights(const WeightIndex* weights, std::string layer_name);

  Status ParseWeightBiasParam(OpNode& node) const;
  Status ParseBnMeanVarParam(OpNode& node) const;
  Status ParseScaleWeightBiasParam(OpNode& node) const;
  Status ParseBiasBlobParam(OpNode& node) const;
  Status ParseNormalizeScaleParam(OpNode& node) const;
  Status ParseRecurrentBlobParam(size_t blob_count, OpNode& node) const;
  Status ParseParameterBlobParam(OpNode& node) const;
  // `carrier` is the node that will apply the slopes.
  Status ParsePreluSlopeParam(const OpNode& carrier, ReluParams& relu) const;

 private:
  Status CheckFound(const OpNode& node) const;

  bool m_has_weights;
  bool m_old_form = false;
  const WeightLayer* m_layer = nullptr;
};

}  // namespace tarlen
