// The parsers of the layers that only rearrange data. The shape pass checks their values.
#pragma once

#include <array>
#include <cstdint>

#include "global/status.h"
#include "import/layer_source.h"
#include "opgraph/op_node.h"

namespace tarlen {

inline constexpr std::array<int32_t, 4> kChannelsLastOrder = {0, 2, 3, 1};

Status ParseConcatParam(const LayerSource& source, OpNode& node);
Status ParseReshapeParam(const LayerSource& source, OpNode& node);
Status ParseFlattenParam(const LayerSource& source, OpNode& node);
Status ParseSliceParam(const LayerSource& source, OpNode& node);
Status ParseExtractParam(const LayerSource& source, OpNode& node);
Status ParsePermutePara(const LayerSource& source, OpNode& node);
Status ParsePassThroughParam(const LayerSource& source, OpNode& node);
Status ParseCustomParam(const LayerSource& source, OpNode& node);

}  // namespace tarlen
