// How a layer entry tells the simulator the quantisation of a layer's input and output. Each
// function reads the graph only, and falls back to a value that the simulator refuses where the
// graph gives none.
#pragma once

#include <cstdint>
#include <span>

#include "global/status.h"
#include "opgraph/op_node.h"

namespace tarlen {

inline constexpr Status kNoNextLayer{0xD0204};

// The input and output quantisation type of data that is not requantised.
inline constexpr uint32_t kNoQuantType = 7;

// What the output delta fields hold when no delta is found.
inline constexpr uint32_t kNoOutputDelta = 0xFFFF;

using Consumers = std::span<OpNode* const>;

uint32_t CalcInQuantType(const OpNode& node);
uint32_t CalcOutQuantType(const OpNode& node, Consumers consumers);
// 1 when a consumer is a report or a host layer, 2 when it also has other consumers, else 0.
Status CalcOutFlag(Consumers consumers, uint32_t& flag);
uint32_t CalcOutDelta(const OpNode& node, Consumers consumers);
// The same for output `top` of a node with several, which one Eltwise may read twice: the delta
// of the input that reads that output.
uint32_t CalcOutDelta(const OpNode& node, Consumers consumers, size_t top);

// Bytes per element of data in `mode`, and per weight of a calculation type.
uint32_t GetMemUnitSize(DataBitMode mode);
uint32_t GetCalcUnitSize(CalcType type);

}  // namespace tarlen
