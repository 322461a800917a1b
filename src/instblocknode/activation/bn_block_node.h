// A BatchNorm layer that no convolution has taken in: x * s[c] + b[c] for every element of plane c.
// One multiply-add per slice of rows, while the next slice loads into the other half.
#pragma once

#include <cstdint>

#include "instblocknode/framework/vector_block_node.h"

namespace tarlen {

inline constexpr Status kBnBadAddressCount{0xB1801};
inline constexpr Status kBnBadCoefficientCount{0xB1802};
inline constexpr Status kBnBadLayout{0xB1803};
inline constexpr Status kBnTooWide{0xB1805};

// How the planes are cut into slices of whole rows, each within one slice of the buffer.
struct BnSlices {
  static BnSlices Plan(uint32_t channels, uint32_t height, uint32_t width);

  // Whether the slice that starts at `row` of its plane is the short one at the plane's end.
  bool IsShort(uint32_t row) const { return row != 0 && height - row < rows; }
  uint32_t RowsAt(uint32_t row) const { return IsShort(row) ? short_rows : rows; }

  uint32_t height;
  uint32_t rows;        // of a full slice
  uint32_t short_rows;  // of the last slice of a plane; `rows` where they divide the plane
  uint32_t count;       // of the whole layer
};

class BnBlockNode final : public VectorBlockNode {
 public:
  using VectorBlockNode::VectorBlockNode;

  // Always reads its input from DDR.
  Status IsM2M(BondType& /*bond*/) override { return kOk; }

 private:
  Status GenInstForBlock() override;
  Status RunCheck() const;
  void GenSlices(const BnSlices& slices, uint32_t in_row, uint32_t out_row);
  void GenSliceLoad();
  void GenSliceStore(uint32_t bytes, bool last);
};

}  // namespace tarlen
