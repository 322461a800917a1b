/*
 * Checks the arithmetic of a blob: element counts, offsets, bond types and aligned byte sizes,
 * with the inputs that are refused. Most tests are tables whose rows sit on a limit or just beyond
 * it. Byte sizes depend on more than the shape, since a blob may ask its owner node for the
 * element width.
 */
#include "opgraph/blob.h"

#include <gmock/gmock.h>

#include "opgraph/op_node.h"
#include "support/workspace.h"

namespace tarlen {
namespace {

using testing::HasSubstr;

// An empty shape still counts as a shape and holds one element. 46340 squared is the largest
// square below INT_MAX, and a zero axis makes the count 0 although the other two alone would
// overflow.
TEST(Blob, CountsElementsUpToTheLimits) {
  const std::pair<std::vector<int32_t>, int32_t> cases[] = {
      {{}, 1}, {std::vector(32, 1), 1}, {{46340, 46340}, 2147395600}, {{0, 65536, 65536}, 0}};
  for (const auto& [shape, count] : cases) {
    Blob blob;
    EXPECT_FALSE(blob.HasShape());
    EXPECT_EQ(blob.Reshape(shape), kOk);
    EXPECT_TRUE(blob.HasShape());
    EXPECT_EQ(blob.Shape(), shape);
    EXPECT_EQ(blob.Count(), count);
  }
}

// 65536 * 32768 is 2^31, one more than INT_MAX.
TEST(Blob, RefusesImpossibleShapes) {
  const std::pair<std::vector<int32_t>, const char*> cases[] = {
      {std::vector(33, 1), "shape size is GT 32!"},
      {{2, -1}, "shape val is LT 0!"},
      {{65536, 32768}, "data size is GT INT_MAX!"}};
  for (const auto& [shape, message] : cases) {
    const Workspace workspace;
    ExpectRefused(workspace, Status{0x40031}, message, [&] { return Blob().Reshape(shape); });
  }
  const Workspace workspace;
  EXPECT_EQ(Blob().Reshape(1, 65536, 65536, 1), Status{0x40031});
}

// The number of axes decides, not their sizes: both blobs hold ten elements.
TEST(Blob, TwoDimensionsMakeAVector) {
  EXPECT_EQ(Blob(1, 10).m_bond_type, BondType::kBond0);
  EXPECT_EQ(Blob(1, 10).GetDimType(), 1);
  EXPECT_EQ(Blob(1, 10, 1, 1).m_bond_type, BondType::kBond1);
  EXPECT_EQ(Blob(1, 10, 1, 1).GetDimType(), 3);
}

// The indices are the digits of i in a 2 x 3 x 4 x 5 blob. For i = 119 they are 1, 2, 3, 4, and 60
// + 40 + 15 + 4 gives 119 again.
TEST(Blob, OffsetEnumeratesTheElements) {
  const Blob blob(2, 3, 4, 5);
  for (int32_t i = 0; i < blob.Count(); ++i) {
    uint32_t offset = 0;
    ASSERT_EQ(blob.Offset(offset, i / 60, i / 20 % 3, i / 5 % 4, i % 5), kOk);
    EXPECT_EQ(offset, i);
  }
}

TEST(Blob, OffsetAcceptsTheEndOfARangeButNoMore) {
  const Workspace workspace;
  const Blob blob(1, 3, 4, 5);
  uint32_t offset = 0;
  // Each index equals the size of its axis: ((1 * 3 + 3) * 4 + 4) * 5 + 5 = 145. That is past the
  // 60 elements, so kOk does not prove that an offset lies inside the blob.
  EXPECT_EQ(blob.Offset(offset, 1, 3, 4, 5), kOk);
  EXPECT_EQ(offset, 145);
  // Both c and w are too large here, and c is the one reported.
  EXPECT_EQ(blob.Offset(offset, 0, 4, 0, 6), Status{0x40020});
  EXPECT_THAT(workspace.Errors(), HasSubstr("Error(0x40020): c is out of range"));
  EXPECT_EQ(blob.Offset(offset, 0, 0, 0, -1), Status{0x40020});
}

// Each row is rounded up alone and the batch is not multiplied in: 9 values of 16 bits take 18
// bytes, padded to 32. With kBond4 and 8 bits, 5 channels form 2 groups and a row holds 5 * 4 = 20
// bytes, padded to 32; with 16 bits the channels are counted singly.
TEST(Blob, AlignAddrPadsEveryRowOfOneBatchItem) {
  using enum BondType;
  using enum DataBitMode;
  const struct {
    std::vector<int32_t> shape;
    BondType bond_type;
    DataBitMode mode;
    int32_t align;
    int32_t bytes;
  } cases[] = {
      {{7, 3, 4, 5}, kBond1, k8Bit, 16, 3 * 4 * 16},
      {{1, 3, 4, 9}, kBond1, k16Bit, 16, 3 * 4 * 32},
      {{1, 3, 4, 9}, kBond1, k32Bit, 32, 3 * 4 * 64},
      {{1, 5, 4, 5}, kBond4, k8Bit, 16, 2 * 4 * 32},
      {{1, 5, 4, 5}, kBond4, k16Bit, 16, 5 * 4 * 16},
      {{2, 17}, kBond0, k8Bit, 16, 32},
      {{}, kBond1, k8Bit, 16, 0},
      {{0, 3}, kBond0, k8Bit, 16, 0},
      {{1, 3, 0}, kBond1, k8Bit, 16, 0},
      {{1, 3, 4, 5}, kBond1, k8Bit, 0, 0},
  };
  const Workspace workspace;
  for (const auto& row : cases) {
    OpNode owner;
    owner.m_data_bit_mode = row.mode;
    Blob blob(row.shape);
    blob.m_bond_type = row.bond_type;
    blob.m_align = row.align;
    // The 8-bit rows leave the owner null, so they also show that a blob without an owner counts
    // one byte per element.
    if (row.mode != k8Bit) blob.m_owner = &owner;
    EXPECT_EQ(blob.AlignAddr(), row.bytes) << "row " << &row - cases;
  }
}

// A top of three axes is c x h rows of one element, where AlignAddr counts c rows of its last axis.
TEST(Blob, MapBytesPadEveryRowOfTheWidth) {
  const struct {
    std::vector<int32_t> shape;
    uint64_t element_bytes, align, bytes;
  } cases[] = {
      {{1, 13, 9}, 4, 16, 13 * 9 * 16},
      {{1, 16, 3}, 1, 32, 16 * 3 * 32},
      {{2, 3, 4, 9}, 2, 32, 3 * 4 * 32},
      {{1, 3, 4, 20}, 1, 16, 3 * 4 * 32},
  };
  for (const auto& row : cases)
    EXPECT_EQ(Blob(row.shape).MapBytes(row.element_bytes, row.align), row.bytes)
        << "row " << &row - cases;
}

}  // namespace
}  // namespace tarlen
