// Records a node's shapes, in its blobs and in its n, c, h and w fields.
#pragma once

#include <cstdint>
#include <vector>

#include "global/status.h"
#include "opgraph/axes.h"
#include "opgraph/op_node.h"

namespace tarlen {

using Dims = std::vector<int32_t>;

// Narrows a computed size. One that does not fit stays as large as it can, to be refused later.
int32_t Saturate(int64_t size);

// The layout of a blob that nothing else decides: rows from three dimensions on, else a vector.
BondType BondTypeByRank(const Blob& blob);

// Sets the first dimension of a shape that the host feeds. Fails when there is none.
Status SetBatchDim(int32_t batch, Dims& dims);

// Makes `blob` a fresh blob of that shape. Fails for a negative dimension or too many elements.
Status GenDataShape(const Dims& dims, Blob& blob);

// Copy the dimensions of the first input or output blob into the node's fields.
void SetInputDataShape(OpNode& node);
void SetOutputDataShape(OpNode& node);

// Gives every output blob that shape, and sets the output fields from it.
Status SetOutputShape(const Dims& dims, OpNode& node);

// Gives a network input or data node one input and one output blob of that shape, and sets the
// fields of both sides.
Status SetInputNodeShape(const Dims& dims, OpNode& node);

}  // namespace tarlen
