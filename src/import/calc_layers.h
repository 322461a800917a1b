// The parsers of the calculation layers that have no window and are never folded.
#pragma once

#include "global/status.h"
#include "import/layer_source.h"
#include "opgraph/op_node.h"

namespace tarlen {

// The parsers expect a node whose names are already read. On failure the node may be left partly
// filled, since settings are stored before the weights are read.
Status ParseInnerProductLayer(const LayerSource& source, OpNode& node);
Status ParseRecurrentLayer(const LayerSource& source, OpNode& node);
Status ParseMatMulLayer(const LayerSource& source, OpNode& node);
Status ParseParameterLayer(const LayerSource& source, OpNode& node);

// Of this group only ParseNormalizeLayer reads weights; the others need just the message.
Status ParseNormalizeLayer(const LayerSource& source, OpNode& node);
Status ParseLrnParam(const LayerSource& source, OpNode& node);
Status ParseMvnParam(const LayerSource& source, OpNode& node);
Status ParseSoftmaxParam(const LayerSource& source, OpNode& node);
Status ParseReductionParam(const LayerSource& source, OpNode& node);

// From ParsePowerParam down, ParseLogParam is the only one that can refuse a layer.
Status ParseEltwiseParam(const LayerSource& source, OpNode& node);
Status ParsePowerParam(const LayerSource& source, OpNode& node);
Status ParseExpParam(const LayerSource& source, OpNode& node);
Status ParseLogParam(const LayerSource& source, OpNode& node);
Status ParseThresholdParam(const LayerSource& source, OpNode& node);
Status ParseEluParam(const LayerSource& source, OpNode& node);

}  // namespace tarlen
