// The one table from op type to block node.
#pragma once

#include <cstdint>
#include <memory>

#include "instblocknode/framework/op_block_node.h"

namespace tarlen {

// A split, and a slice or concat of channels, are views of memory that other layers fill.
bool WorksInPlace(const OpNode& node);

// Null for a type that the accelerator cannot run. An inner product is generated for batches of up
// to `fc_batch_num` items.
std::unique_ptr<OpBlockNode> MakeBlockNode(OpNode& node, GPRManager& gprs, uint32_t fc_batch_num);

}  // namespace tarlen
