/*
 * Builds report plans from a described result and checks how it is cut up for the input buffer.
 * Vectors are cut by elements and tensors by rows, rows too wide for that go line by line, and a
 * batch of streams counts the channels of a single stream.
 */
#include "instblocknode/core/report/report_plan.h"

#include <gmock/gmock.h>

#include "support/workspace.h"

namespace tarlen {
namespace {

struct Shape {
  BondType bond;
  DataBitMode mode;
  uint32_t channels, height, width;
};

OpNode ReportOf(const Shape& shape) {
  OpNode node("report", OpType::kReportop);
  node.m_bond_type = shape.bond;
  node.m_data_bit_mode = shape.mode;
  node.m_input_channel = shape.channels;
  node.m_input_height = shape.height;
  node.m_input_width = shape.width;
  node.m_align_bytes = 32;
  return node;
}

// A slice fills the 64 KiB of the input buffer: elements of a vector, whole rows of a tensor. The
// sizes are worked out from the buffer, not from the plan.
TEST(ReportPlan, CutsTheResultIntoSlicesOfTheInputBuffer) {
  struct Case {
    Shape shape;
    uint32_t slice_size, slice_num, last_slice_size, ibd_row_bytes;
  };
  // Three channels of 10 rows are 30 rows; at 4096 bytes a row, 16 fit, leaving 14 for the second
  // slice. A result that fits exactly, like the 10 rows of 6000 bytes, has a full last slice, not
  // an empty one.
  const Case cases[] = {
      {{BondType::kBond0, DataBitMode::k8Bit, 65536, 1, 1}, 65536, 1, 65536, 16384},
      {{BondType::kBond0, DataBitMode::k8Bit, 65537, 1, 1}, 65536, 2, 1, 16384},
      {{BondType::kBond0, DataBitMode::k16Bit, 32769, 1, 1}, 32768, 2, 1, 32768},
      {{BondType::kBond0, DataBitMode::k32Bit, 40000, 1, 1}, 16384, 3, 7232, 65536},
      {{BondType::kBond1, DataBitMode::k8Bit, 3, 10, 4096}, 16, 2, 14, 4096},
      {{BondType::kBond1, DataBitMode::k16Bit, 2, 5, 3000}, 10, 1, 10, 6000},
      {{BondType::kBond4, DataBitMode::k32Bit, 1, 9, 16384}, 1, 9, 1, 65536},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shape.channels * c.shape.height * c.shape.width);
    const Workspace workspace;
    ReportPlan plan(ReportOf(c.shape));
    ASSERT_EQ(plan.Slice(), kOk);
    EXPECT_FALSE(plan.by_lines);
    EXPECT_EQ(plan.slice_size, c.slice_size);
    EXPECT_EQ(plan.slice_num, c.slice_num);
    EXPECT_EQ(plan.last_slice_size, c.last_slice_size);
    EXPECT_EQ(plan.ibd_row_bytes, c.ibd_row_bytes);
  }
}

TEST(ReportPlan, RowsWiderThanASliceGoLineByLine) {
  const Workspace workspace;
  // The limit is on elements, not bytes: 16385 one-byte elements are refused although they are far
  // below 64 KiB. A vector of the same length has no rows to keep whole and is sliced as usual.
  ReportPlan plan(ReportOf({BondType::kBond1, DataBitMode::k8Bit, 2, 3, 16385}));
  EXPECT_TRUE(plan.by_lines);
  EXPECT_EQ(plan.Slice(), kReportRowTooWide);
  EXPECT_FALSE(ReportPlan(ReportOf({BondType::kBond0, DataBitMode::k8Bit, 16385, 1, 1})).by_lines);
}

TEST(ReportPlan, ABatchOfStreamsReportsTheChannelsOfOne) {
  const Workspace workspace;
  OpNode node = ReportOf({BondType::kBond0, DataBitMode::k32Bit, 160, 1, 1});
  node.m_recurrent_input = true;
  node.m_batch_mode = kBatchModeNum;
  ReportPlan plan(node);
  EXPECT_EQ(plan.sequence, SequenceReport::kStreamSteps);
  // 160 values shared by 16 streams leave 10 channels each, while the vector length still covers
  // the whole batch.
  EXPECT_EQ(plan.channels, 10u);
  EXPECT_EQ(plan.vector_length, 160u);
}

}  // namespace
}  // namespace tarlen
