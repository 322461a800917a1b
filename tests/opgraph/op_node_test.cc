/*
 * Checks what an op node keeps, copies, classifies and prints. Small nodes are made directly or
 * wired by GraphFixture, and most expected values are written out as numbers. Errors are looked up
 * in the workspace, because several calls log a problem and still return a usable result.
 */
#include "opgraph/op_node.h"

#include <gmock/gmock.h>

#include "graph_fixture.h"
#include "support/printed.h"

namespace tarlen {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using OpNodeTest = GraphFixture;

// The global is read when the node is constructed. Copying must take the node's own value, since
// the global is 16 by then.
TEST_F(OpNodeTest, KeepsTheAlignmentThatHeldWhenItWasMade) {
  g_internal_align_bytes = 32;
  const OpNode node;
  g_internal_align_bytes = 16;
  EXPECT_EQ(node.m_align_bytes, 32);
  EXPECT_EQ(OpNode(node).m_align_bytes, 32);
}

// A blob finds its element width through m_owner, so the copy's blobs must point to the copy and
// not to the destroyed source. 16 elements of 16 bits then give 32 bytes. An input blob that had
// no owner stays without one.
TEST_F(OpNodeTest, CopyOutlivesItsSource) {
  auto source = std::make_unique<OpNode>("conv", OpType::kConvolution);
  source->m_weight_data = {1.0, 2.0};
  source->m_data_bit_mode = DataBitMode::k16Bit;
  source->m_output_blobs.emplace_back(1, 1, 1, 16).m_owner = source.get();
  source->m_input_blobs.emplace_back(1, 1, 1, 16);
  const OpNode copy(*source);
  source.reset();

  EXPECT_THAT(copy.m_weight_data, ElementsAre(1.0, 2.0));
  ASSERT_EQ(copy.m_output_blobs[0].m_owner, &copy);
  EXPECT_EQ(copy.m_output_blobs[0].AlignAddr(), 32);
  EXPECT_EQ(copy.m_input_blobs[0].m_owner, nullptr);
}

// The groups are pinned by enum number, so a kind inserted in the middle shifts these lists.
// Groups may overlap, as 29 and 30 show. A kind above 53 is not tried until the loop bound is
// raised.
TEST_F(OpNodeTest, KindsFallIntoTheirGroups) {
  const auto numbers_where = [](bool (OpNode::*test)() const) {
    std::vector<int> numbers;
    for (int number = 0; number <= 53; ++number)
      if ((OpNode("", OpType{number}).*test)()) numbers.push_back(number);
    return numbers;
  };
  EXPECT_THAT(numbers_where(&OpNode::IsActivationOp), ElementsAre(7, 8, 9, 10, 11));
  EXPECT_THAT(numbers_where(&OpNode::IsRoiPoolingOp), ElementsAre(29, 30));
  EXPECT_THAT(numbers_where(&OpNode::IsRecurrentOp), ElementsAre(32, 33));
  EXPECT_THAT(numbers_where(&OpNode::IsDetectionOp), ElementsAre(49, 50, 51, 52));
  EXPECT_THAT(numbers_where(&OpNode::IsAfMergeableOp), ElementsAre(0, 1, 2, 3, 4, 5, 29, 30, 41));
}

TEST_F(OpNodeTest, PermuteOrderMustMatchWhole) {
  OpNode node;
  node.m_permute.order = {0, 2, 3, 1};
  EXPECT_TRUE(node.IsPermute0231());
  EXPECT_FALSE(node.IsPermute0312());
  // The first four entries still match, so only a comparison that includes the length refuses this
  // order.
  node.m_permute.order.push_back(4);
  EXPECT_FALSE(node.IsPermute0231());
}

TEST_F(OpNodeTest, DescribesItsBlobsAndSkipsThoseWithoutNames) {
  OpNode* data = Add("data", OpType::kPreprocess);
  // The top is replaced before fc is added, so fc reads a shape of two axes, printed with 1 for
  // the missing ones.
  data->m_output_blobs = {Blob(1, 3)};
  OpNode* fc = Add("fc", OpType::kInnerProduct, {data});
  Add("a", OpType::kExp, {fc});
  Add("b", OpType::kLog, {fc});
  const std::string head = "Op Name[fc] Type[InnerProduct]\n";
  const std::string output = "  output[0]: [fc_top] (1 x 3 x 4 x 5) Next[a b ]\n";
  EXPECT_EQ(fc->ToString(), head + "  input[0]: [data_top] (1 x 3 x 1 x 1) Prev[data ]\n" + output);

  // With two names for one input blob the input lines are left out, while the output lines are
  // still printed.
  fc->m_input_names.emplace_back("extra");
  EXPECT_EQ(fc->ToString(), head + output);
  EXPECT_THAT(m_workspace.Errors(),
              HasSubstr("Layer[fc] input shape size [1] should equal intput name size[2]"));

  EXPECT_EQ(fc->GetInputDimType(0), 1);
  // There is no output 1, so the call logs an error and answers 3.
  EXPECT_EQ(fc->GetOutputDimType(1), 3);
  EXPECT_THAT(m_workspace.Errors(),
              HasSubstr("Layer[fc] output shape size[1] is less than index[1]."));
}

TEST_F(OpNodeTest, ScalesWeightsInDoublePrecisionAndRefusesAnEmptyBlob) {
  const float values[] = {0.1F, -2.0F};
  std::vector<double> data;
  ASSERT_EQ(OpNode::CopyBlobData(values, data, 0.3), kOk);
  EXPECT_EQ(OpNode::CopyBlobData({}, data), Status{0x40020});
  // The float is widened first and then multiplied in double, so the first value carries the
  // rounding of 0.1F but none from a float product. The refused empty blob has left the data
  // alone.
  EXPECT_THAT(data, ElementsAre(double{0.1F} * 0.3, -0.6));

  OpNode node;
  node.m_norm.scale = {5.0};
  ASSERT_EQ(node.CopyNormalizeScale(values), kOk);
  EXPECT_EQ(node.CopyNormalizeScale({}), Status{0x40020});
  // New values are added behind the 5.0 that was already there.
  EXPECT_THAT(node.m_norm.scale, ElementsAre(5.0, 0.1F, -2.0));
}

TEST_F(OpNodeTest, ParamSegmentsAreAlignedInSinglePrecision) {
  OpNode node("fc", OpType::kInnerProduct);
  node.m_id = 7;
  node.SetParamSegments(std::vector{100, 50});
  // The second segment starts at the next multiple of 16 behind the first, so 100 becomes 112.
  EXPECT_THAT(node.m_param_segments,
              ElementsAre(ParamSegment{7, true, 0, 100}, ParamSegment{7, true, 112, 50}));

  constexpr int32_t kLastExactFloat = 1 << 24;
  // 2^24 + 1 has no exact float and becomes 2^24, already a multiple of 16. Integer rounding would
  // give 16777232.
  node.SetParamSegments(std::vector{kLastExactFloat + 1, 1});
  EXPECT_EQ(node.m_param_segments.at(1).offset, kLastExactFloat);
}

TEST(DebugInfo, PrintsEveryFieldAsANumber) {
  // Apart from the type, each value is the field's position in the struct. The values are all
  // different, so two fields printed in each other's place would show.
  const DebugInfo info{27, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14};
  EXPECT_EQ(Printed(info),
            "[layer id: 6] [layer type: 27] [data width: 2] [result c: 5] [result h: 4] "
            "[result w: 3] [row ddr size: 11] [new data addr: 7] [inst base addr: 13] "
            "[m2m flag: 8] [report flag: 9] [batch flag: 10] [bond flag: 12] "
            "[is recurrent fc: 14] \n\n");
}

}  // namespace
}  // namespace tarlen
