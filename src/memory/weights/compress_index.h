// The compress index, through which the generated code finds the items of the parameter area at run
// time: two words an item, its offset in the area and its stored length.
#pragma once

#include <cstdint>
#include <vector>

#include "opgraph/op_node.h"

namespace tarlen {

// Runs after ParamLayout::GenCompPara on the same nodes, and tells each where its entries start.
Status HandleCompressedInfo(const NodeList& nodes, uint32_t internal_stride,
                            std::vector<uint32_t>& index);

}  // namespace tarlen
