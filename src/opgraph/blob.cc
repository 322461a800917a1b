/*
 * Checks the shape of a tensor and derives its element count, linear offsets and padded byte
 * sizes. The constructors and the four-number overload go through one Reshape, which refuses a
 * shape whose element count would pass INT32_MAX. AlignAddr also reads the row alignment, the bond
 * type and the owner's data width, so its result can change once the blob gets an owner.
 */
#include "opgraph/blob.h"

#include <array>
#include <cmath>
#include <limits>

#include "global/log.h"
#include "global/public_functions/ceil.h"
#include "opgraph/op_node.h"

namespace tarlen {
namespace {

constexpr size_t kMaxDimensions = 32;
constexpr int32_t kBond4Channels = 4;

}  // namespace

Blob::Blob(const std::vector<int32_t>& shape)
    : m_bond_type(shape.size() == 2 ? BondType::kBond0 : BondType::kBond1) {
  static_cast<void>(Reshape(shape));
}

Blob::Blob(int32_t n, int32_t c, int32_t h, int32_t w) : Blob(std::vector{n, c, h, w}) {}

Blob::Blob(int32_t n, int32_t c) : Blob(std::vector{n, c}) {}

Status Blob::Reshape(const std::vector<int32_t>& shape) {
  if (shape.size() > kMaxDimensions) return LOG_FAILURE(kBlobShapeError, "shape size is GT 32!");

  m_count = 1;
  m_shape.resize(shape.size());
  for (size_t axis = 0; axis < shape.size(); ++axis) {
    if (shape[axis] < 0) return LOG_FAILURE(kBlobShapeError, "shape val is LT 0!");
    // Dividing tests the product before it is formed: at a count of 65536 the quotient is 32767,
    // so a dimension of 32768 is refused. A count of zero skips the division.
    if (m_count != 0 && std::numeric_limits<int32_t>::max() / m_count < shape[axis])
      return LOG_FAILURE(kBlobShapeError, "data size is GT INT_MAX!");
    m_count *= shape[axis];
    m_shape[axis] = shape[axis];
  }
  return kOk;
}

Status Blob::Reshape(int32_t n, int32_t c, int32_t h, int32_t w) { return Reshape({n, c, h, w}); }

Status Blob::Offset(uint32_t& offset, int32_t n, int32_t c, int32_t h, int32_t w) const {
  const std::array position = {n, c, h, w};
  uint32_t index = 0;
  for (size_t axis = 0; axis < position.size(); ++axis) {
    if (position[axis] < 0 || position[axis] > Dim(axis))
      return LOG_FAILURE(kBlobDataError, "Error(%#x): %c is out of range", Code(kBlobDataError),
                         "nchw"[axis]);
    // For 2x3x4x5 and the position 1, 2, 3, 4 the index runs 1, 5, 23, 119, the last of 120
    // elements.
    index = index * Dim(axis) + position[axis];
  }
  offset = index;
  return kOk;
}

int32_t Blob::AlignAddr() const {
  if (m_align == 0) {
    LOG_ERROR("align num[%d] should not be 0.\n", m_align);
    return 0;
  }
  if (m_shape.empty() || m_shape.front() == 0 || m_shape.back() == 0) return 0;

  const int64_t width = m_shape.back();
  int64_t row_bytes = width * BytesPerElement(GetDataBitMode());
  // The product of the dimensions between the first and the last: 120 / (2 * 5) = 12 for 2x3x4x5.
  // The check above keeps the divisor from being zero.
  int64_t rows = m_count / (m_shape.front() * width);
  if (Rank() == 4 && m_bond_type == BondType::kBond4 && GetDataBitMode() == DataBitMode::k8Bit) {
    // Four channels share a row here: 6 channels of height 4 make 2 groups, hence 8 rows, each
    // four times as long.
    const auto channel_groups = std::ceil(static_cast<float>(Channels()) / kBond4Channels);
    row_bytes *= kBond4Channels;
    rows = static_cast<int64_t>(channel_groups) * Height();
  }
  return static_cast<int32_t>((row_bytes + m_align - 1) / m_align * m_align * rows);
}

uint64_t Blob::MapBytes(uint64_t element_bytes, uint64_t align) const {
  const uint64_t rows = uint64_t{1} * Channels() * Height();
  return AlignUp(element_bytes * Width(), align) * rows;
}

DataBitMode Blob::GetDataBitMode() const {
  return m_owner ? m_owner->m_data_bit_mode : DataBitMode::k8Bit;
}

}  // namespace tarlen
