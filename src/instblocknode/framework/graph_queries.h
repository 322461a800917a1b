// What a generator needs to know about the neighbours of its op node.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "opgraph/op_node.h"

namespace tarlen {

// Whether an output blob, or an input blob, holds all pictures of the batch one after another.
bool IsNextNodeBatch(const Blob& output);
bool IsPrevNodeBatch(const Blob& input);

// Whether every blob through which a consumer reads `node` has this shape, or this bond type. Both
// hold for a node without consumers.
bool CheckNextBlobShape(const OpNode& node, const std::vector<int32_t>& shape);
bool CheckNextBondType(const OpNode& node, BondType bond_type);

// The entry of `consumer.m_input_deltas` for the first input that comes from `producer`.
std::optional<int32_t> FindInputDelta(const OpNode& consumer, const OpNode& producer);
// The same for the first input that reads output `top` of `producer`. Calibration measures each
// input apart, so two outputs of one producer that one layer reads may have deltas of their own.
std::optional<int32_t> FindInputDelta(const OpNode& consumer, const OpNode& producer, size_t top);
// The same for the last input that comes from `producer`.
std::optional<int32_t> FindLastInputDelta(const OpNode& consumer, const OpNode& producer);

// Whether `node` runs right after its only producer, and is that producer's only consumer.
bool FollowsItsOnlyProducer(const OpNode& node);

// Whether the engines compute the layer: a convolution of any kind, a pooling or a pass-through.
bool IsWindowLayer(const OpNode& node);

// The bytes that the runtime's list has for each picture of an input: the addresses of its planes.
uint32_t PictureEntryBytes(const OpNode& input);

}  // namespace tarlen
