// The channels, height and width of one batch item, and the bytes that it takes.
#pragma once

#include <cstdint>

#include "opgraph/op_node.h"

namespace tarlen {

struct Extent {
  int32_t c, h, w;

  bool operator==(const Extent&) const = default;
};

inline Extent ExtentOf(const Blob& blob) { return {blob.Channels(), blob.Height(), blob.Width()}; }
inline Blob BlobOf(Extent extent) { return {1, extent.c, extent.h, extent.w}; }

inline Status ReshapeBlob(Extent extent, Blob& blob) {
  return blob.Reshape(1, extent.c, extent.h, extent.w);
}

uint32_t ElementCount(Extent extent);

// What a Permute of order 0, 2, 3, 1 makes of it.
inline Extent ChannelsLast(Extent extent) { return {extent.h, extent.w, extent.c}; }

// A node's shape fields. The setters make the batch dimension 1, and leave the blobs alone.
Extent InputExtent(const OpNode& node);
Extent OutputExtent(const OpNode& node);
void SetInputExtent(Extent extent, OpNode& node);
void SetOutputExtent(Extent extent, OpNode& node);

// Every row is padded to a multiple of `align` bytes. A vector is a single row.
uint32_t AlignedRowSize(int32_t elements, DataBitMode mode, uint32_t align);
uint32_t AlignedSize(Extent extent, DataBitMode mode, uint32_t align);

// The width in which a node stores its result: 32 bits when nothing reads it.
DataBitMode FirstConsumerBitMode(const OpNode& node);

}  // namespace tarlen
