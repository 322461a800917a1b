// The bytes that one batch item of a node's input or output takes in the accelerator's memory,
// where every row is padded to the internal stride.
#pragma once

#include <cstdint>

#include "global/status.h"
#include "opgraph/op_node.h"

namespace tarlen {

class AlignedSizes {
 public:
  explicit AlignedSizes(uint32_t internal_stride) : m_internal_stride(internal_stride) {}

  Status SetInputSize(OpNode& node, DataBitMode mode) const;

  // An output has the layout that its first consumer reads.
  Status SetOutputSize(OpNode& node, DataBitMode mode) const;

  // The same, for the output as a Permute of order 0, 3, 1, 2 reads it.
  Status SetChannelLastOutputSize(OpNode& node, DataBitMode mode) const;

 private:
  struct Tensor {
    uint32_t channels;
    uint32_t height;
    uint32_t width;
    bool is_vector;
    BondType bond_type;
  };

  static Tensor OutputOf(const OpNode& node);
  uint32_t RowBytes(uint32_t elements, DataBitMode mode) const;
  Status SetSize(const Tensor& tensor, DataBitMode mode, uint32_t& size) const;

  uint32_t m_internal_stride;
};

}  // namespace tarlen
