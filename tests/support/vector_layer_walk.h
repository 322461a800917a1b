// Small graphs of vector layers, and what their programs do with each slice of the input buffer.
#pragma once

#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "opgraph/op_node.h"
#include "support/program_walker.h"

namespace tarlen {

inline constexpr uint32_t kInputAddr = 0x1000;
inline constexpr uint32_t kOutputAddr = 0x800000;

// Replaces `nodes` by a chain of nodes of one type and shape. The last one reports to the host.
void MakeLayerChain(std::deque<OpNode>& nodes, int length, OpType type, int32_t c, int32_t h,
                    int32_t w);

// What reaches DDR, a slice at a time. Slices loaded from DDR are x0, x1 and so on, parameters p0,
// p1 and so on; each vector instruction wraps its operands in its name, with its scalars in fixed
// point: mad<factor>,<addend>, relu<slope>, lut<lower bound>, div<dividend>.
std::vector<std::string> StoredSlices(const Walk& walk);

// Expects each load from kInputAddr on to start where the one before it ended, and each store from
// kOutputAddr on likewise. Gives the ends of the loads and of the stores.
std::pair<uint32_t, uint32_t> BackToBackEnds(const Walk& walk);

}  // namespace tarlen
