// The parsers of the layers that move a window over their input: convolutions and poolings.
#pragma once

#include "global/status.h"
#include "import/layer_source.h"
#include "opgraph/op_node.h"

namespace tarlen {

inline constexpr Status kRoiPoolingError{0x4000D};
inline constexpr Status kPsroiPoolingError{0x40026};

// Convolution, Deconvolution and DepthwiseConv.
Status ParseConvolutionLayer(const LayerSource& source, OpNode& node);
// For a convolution whose outputs cannot be divided among its groups.
Status RefuseGroupCount(const OpNode& node);

Status ParsePoolingLayer(const LayerSource& source, OpNode& node);
Status ParseRoiPoolingPara(const LayerSource& source, OpNode& node);
Status ParsePsroiPoolingPara(const LayerSource& source, OpNode& node);
Status ParseSppPoolingParam(const LayerSource& source, OpNode& node);
Status ParseUpsampleLayer(const LayerSource& source, OpNode& node);

}  // namespace tarlen
