// Reads how a DecBbox node decodes its boxes.
#pragma once

#include "global/status.h"
#include "import/import_options.h"
#include "opgraph/op_node.h"

namespace caffe {
class DetectionOutputParameter;
}

namespace tarlen {

// `layer` is the layer that messages name. It is `node` itself for a DecBBox layer, whose limits
// and wording differ a little from those of an entry of a Proposal or DetectionOutput layer.
Status ParseDecbboxSettings(const caffe::DetectionOutputParameter& param,
                            const DetectionCounts& counts, const OpNode& layer, OpNode& node);

}  // namespace tarlen

#define DETECTION_FAILURE(layer, problem) \
  LAYER_FAILURE(kDetectionError, layer, "error:Proposal/DetectionOutput layer " problem)
