#include <gmock/gmock.h>

#include "instblocknode/detection/decode_bbox_block_node.h"

namespace tarlen {
namespace {

TEST(DecodeBboxPlan, CutsBoxesIntoSlicesOfAtMost8192) {
  const struct {
    uint32_t boxes, count, last_len;
  } rows[] = {{16, 1, 16}, {8192, 1, 8192}, {8193, 2, 1}, {16384, 2, 8192}};
  for (const auto& row : rows) {
    const auto plan = DecodeBboxBlockNode::PlanSlices(row.boxes);
    EXPECT_EQ(plan.count, row.count) << row.boxes;
    EXPECT_EQ(plan.last_len, row.last_len) << row.boxes;
  }
}

TEST(DecodeBboxPlan, OutputLengthIsOneRowOrAGroupOfPlanes) {
  // 10 boxes of 4 bytes: planes of 48 bytes, six of them with class ids.
  EXPECT_EQ(DecodeBboxBlockNode::OutputBytes(10, 16, false, 1), 288u);
  EXPECT_EQ(DecodeBboxBlockNode::OutputBytes(10, 16, false, 0), 240u);
  EXPECT_EQ(DecodeBboxBlockNode::OutputBytes(10, 16, true, 1), 48u);
  EXPECT_EQ(DecodeBboxBlockNode::OutputBytes(10, 32, true, 1), 64u);
}

}  // namespace
}  // namespace tarlen
