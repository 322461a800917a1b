// The shape and layout of one tensor of the op graph, and its links. A blob holds no values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "global/compile_config.h"
#include "global/status.h"
#include "opgraph/modes.h"

namespace tarlen {

class OpNode;

inline constexpr Status kBlobDataError{0x40020};
inline constexpr Status kBlobShapeError{0x40031};

// What GetDimType gives; the layer table carries the numbers.
inline constexpr int32_t kDimTypeVector = 1;
inline constexpr int32_t kDimTypeTensor = 3;

class Blob {
 public:
  // A blob whose shape is not known yet.
  Blob() = default;

  // Two dimensions make a vector (kBond0). A shape that Reshape refuses is only logged.
  explicit Blob(const std::vector<int32_t>& shape);
  Blob(int32_t n, int32_t c, int32_t h, int32_t w);
  Blob(int32_t n, int32_t c);

  // Refuses more than 32 dimensions, a negative one, and more than INT32_MAX elements.
  Status Reshape(const std::vector<int32_t>& shape);
  Status Reshape(int32_t n, int32_t c, int32_t h, int32_t w);

  // False until the first Reshape. A scalar has a shape, of no dimensions.
  bool HasShape() const { return !m_shape.empty() || m_count != 0; }

  // The dimensions, outermost first: n, c, h, w for a feature map.
  const std::vector<int32_t>& Shape() const { return m_shape; }
  int32_t Rank() const { return static_cast<int32_t>(m_shape.size()); }
  int32_t Count() const { return m_count; }

  // A dimension that the blob does not have counts as 1.
  int32_t Dim(size_t axis) const { return axis < m_shape.size() ? m_shape[axis] : 1; }
  int32_t Num() const { return Dim(0); }
  int32_t Channels() const { return Dim(1); }
  int32_t Height() const { return Dim(2); }
  int32_t Width() const { return Dim(3); }

  // The linear index of an element. An index may equal its dimension, to name the end of a range.
  Status Offset(uint32_t& offset, int32_t n, int32_t c, int32_t h, int32_t w) const;

  // The bytes of one batch item once every row is padded to m_align.
  int32_t AlignAddr() const;

  // The bytes of one batch item laid out as c x h rows of w elements, each row padded to `align`
  // bytes, as the blocks store a map: a dimension that the blob lacks counts as 1, so that a top of
  // three axes, n x c x h, is c x h rows of one element, where AlignAddr counts rows of its last
  // axis.
  uint64_t MapBytes(uint64_t element_bytes, uint64_t align) const;

  int32_t GetDimType() const { return Rank() == 2 ? kDimTypeVector : kDimTypeTensor; }

  // The owner's mode; 8 bits without an owner.
  DataBitMode GetDataBitMode() const;

  BondType m_bond_type = BondType::kBond1;
  ReportFlag m_report_flag = ReportFlag::kNone;
  int32_t m_align = kDefaultInternalStride;  // row alignment in bytes
  bool m_is_t = false;                       // transposed: the data comes from a recurrent layer

  OpNode* m_owner = nullptr;              // the node that holds the blob, once it is linked
  std::vector<OpNode*> m_producer_nodes;  // of an input blob; the first one counts
  std::vector<OpNode*> m_consumer_nodes;  // of an output blob
  uint32_t m_output_index = 0;            // of an input blob: which output of its producer it is

 private:
  std::vector<int32_t> m_shape;
  int32_t m_count = 0;
};

}  // namespace tarlen
