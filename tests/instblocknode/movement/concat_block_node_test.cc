/*
 * Checks how a Concat is cut into blocks of at most 16384 values, which shapes and modes it
 * refuses, and what it records about the result it stores. The plan functions are tested alone, on
 * bare sizes. The other tests build a small graph of producers, one Concat and one consumer,
 * adjust its fields, and only then run Generate on a ConcatBlockNode made from it. The consumer
 * counts as much as the inputs: its bit mode, its deltas or its absence change what the Concat may
 * do or records.
 */
#include "instblocknode/movement/concat_block_node.h"

#include <gmock/gmock.h>

#include <deque>

#include "opgraph/axes.h"
#include "support/workspace.h"

namespace tarlen {
namespace {

using testing::ElementsAre;
using testing::FieldsAre;

TEST(ConcatPlan, PacksVectorsIntoBlocks) {
  // The last field is how full the open block is after the vector, and it wraps to 0 at 16384:
  // 8192, then 8192 + 8192 = 16384, so 0.
  EXPECT_THAT(PackVectors(std::vector<uint32_t>{8192, 8192}),
              ElementsAre(FieldsAre(1, 8192, 8192, 8192), FieldsAre(1, 8192, 8192, 0)));
  // 40000 is two full blocks of 16384 and a rest of 7232. The 10 values that follow join that
  // rest, which gives 7242.
  EXPECT_THAT(PackVectors(std::vector<uint32_t>{40000, 10}),
              ElementsAre(FieldsAre(3, 16384, 7232, 7232), FieldsAre(1, 10, 10, 7242)));
  EXPECT_THAT(PackVectors(std::vector<uint32_t>{20, 16364, 30000}),
              ElementsAre(FieldsAre(1, 20, 20, 20), FieldsAre(1, 16364, 16364, 0),
                          FieldsAre(2, 16384, 13616, 13616)));
}

TEST(ConcatPlan, CutsRowsIntoBlocksAndPieces) {
  // A block holds whole rows only: 16384 / 1000 gives 16. The input of 5 rows keeps 16 as its
  // block height and has 5 as its last one.
  const HeightConcatPlan height = PlanHeightConcat(1000, std::vector<uint32_t>{16, 32, 5});
  EXPECT_EQ(height.rows_per_block, 16u);
  EXPECT_THAT(height.inputs,
              ElementsAre(FieldsAre(1, 16, 16), FieldsAre(2, 16, 16), FieldsAre(1, 16, 5)));
  // A row one value wider than a block leaves no whole row, so the plan answers 0;
  // RefusesWhatNoModeTakes expects Generate to refuse the same width.
  EXPECT_EQ(PlanHeightConcat(16385, std::vector<uint32_t>{1}).rows_per_block, 0u);

  const WidthConcatPlan width = PlanWidthConcat(std::vector<uint32_t>{3, 5}, 5000);
  // 5000 rows are two pieces of 2048 and a last one of 904.
  EXPECT_THAT(width.pieces, FieldsAre(3, 2048, 904));
  EXPECT_THAT(width.columns, ElementsAre(0, 6));
  EXPECT_EQ(PlanWidthConcat(std::vector<uint32_t>{16384}, 5).pieces.rows, 2u);
}

// A Concat of inputs of these widths and heights, read by one node.
class ConcatLayer : public testing::Test {
 protected:
  // Expects an empty m_nodes, so that the Concat is node 0, its consumer node 1 and the producers
  // follow; tests reach the consumer as m_nodes[1]. The shapes are pairs of width and height, and
  // at least one is needed.
  OpNode& MakeConcat(int32_t axis, std::vector<std::pair<int32_t, int32_t>> shapes) {
    OpNode& concat = m_nodes.emplace_back("cat", OpType::kConcat);
    OpNode& consumer = m_nodes.emplace_back("next", OpType::kConvolution);
    concat.m_id = 100;
    concat.m_concat.axis_index = axis;
    int32_t width = 0, height = 0;
    for (const auto& [w, h] : shapes) {
      OpNode& producer = m_nodes.emplace_back("in", OpType::kConvolution);
      producer.m_id = static_cast<int32_t>(m_nodes.size());
      concat.m_input_blobs.emplace_back(1, 1, h, w).m_producer_nodes = {&producer};
      concat.m_prev_nodes.push_back(&producer);
      concat.m_input_addrs.push_back(0x1000);
      concat.m_input_deltas.push_back(0);
      // Sizes add up along the concat axis; across it the last input's size stands, so the inputs
      // should agree there.
      width = axis == kWidthAxis ? width + w : w;
      height = axis == kHeightAxis ? height + h : h;
    }
    concat.m_input_width = shapes.front().first;
    concat.m_output_channel = 1, concat.m_output_height = height, concat.m_output_width = width;
    concat.m_output_addrs = {0x100000};
    concat.m_output_blobs = {Blob(1, 1, height, width)};
    // The consumer is linked from the node and from its blob, and the blob must be assigned first,
    // since assigning it later would drop the link.
    concat.m_next_nodes = concat.m_output_blobs[0].m_consumer_nodes = {&consumer};
    consumer.m_prev_nodes = {&concat};
    return concat;
  }

  Workspace m_workspace;
  GPRManager m_gprs;
  // A deque, because the tests hold references to nodes while more are appended, which a vector
  // could invalidate.
  std::deque<OpNode> m_nodes;
};

TEST_F(ConcatLayer, RefusesWhatNoModeTakes) {
  struct Case {
    int32_t axis;
    std::vector<std::pair<int32_t, int32_t>> shapes;
    DataBitMode mode, consumer_mode;
    bool giant;
    Status status;
    const char* message;
  };
  using enum DataBitMode;
  // 33 inputs of one row each, so only their number is out of range, not their size.
  const std::vector<std::pair<int32_t, int32_t>> many(33, {4, 1});
  const Case cases[] = {
      {kChannelAxis,
       {{4, 4}, {4, 4}},
       k32Bit,
       k8Bit,
       false,
       kConcatBadAxis,
       "not implemented for concat_c tensor"},
      {kHeightAxis,
       {{4, 4}, {4, 4}},
       k16Bit,
       k8Bit,
       false,
       kConcatBadShape,
       "data bit mode not supported"},
      {kHeightAxis, many, k32Bit, k8Bit, false, kConcatBadShape,
       "concat bottom should less than 32"},
      {kHeightAxis,
       {{16385, 1}, {16385, 1}},
       k32Bit,
       k8Bit,
       false,
       kConcatBadShape,
       "input width[16385] is too large"},
      {kWidthAxis,
       {{16000, 1}, {1000, 1}},
       k8Bit,
       k8Bit,
       false,
       kConcatBadShape,
       "concat width larger than size of ibd"},
      {kWidthAxis,
       {{10001, 1}, {7000, 1}},
       k32Bit,
       k32Bit,
       true,
       kConcatBadShape,
       "concat width not aligned when w>16384"},
      // Aligned when loaded, but the 8-bit row of the first input would end inside a unit.
      {kWidthAxis,
       {{10004, 1}, {7000, 1}},
       k32Bit,
       k8Bit,
       true,
       kConcatBadShape,
       "concat width not aligned when w>16384"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.message);
    // Without this the new Concat would not be node 0, and m_nodes[1] would still be the consumer
    // of an earlier case.
    m_nodes.clear();
    OpNode& concat = MakeConcat(test.axis, test.shapes);
    concat.m_data_bit_mode = test.mode;
    concat.m_concat.giant = test.giant;
    m_nodes[1].m_data_bit_mode = test.consumer_mode;
    ExpectRefused(m_workspace, test.status, test.message,
                  [&] { return ConcatBlockNode(concat, m_gprs).Generate(); });
  }
  m_nodes.clear();
  // The accepted counterpart of the last case: 10000 is a multiple of 16, while 10004 is one of 4
  // only. The second input's 7000 is no multiple of 16 and still passes.
  OpNode& aligned = MakeConcat(kWidthAxis, {{10000, 1}, {7000, 1}});
  aligned.m_concat.giant = true;
  m_nodes[1].m_data_bit_mode = k8Bit;
  EXPECT_EQ(ConcatBlockNode(aligned, m_gprs).Generate(), kOk);
}

TEST_F(ConcatLayer, StoresWithTheDeltaThatAnEltwiseConsumerHasForIt) {
  OpNode& concat = MakeConcat(kHeightAxis, {{4, 2}, {4, 3}});
  OpNode& other = m_nodes.emplace_back("other", OpType::kConvolution);
  OpNode& sum = m_nodes[1];
  sum.SetOpType(OpType::kEltwise);
  sum.m_data_delta = 7;
  // The Concat is the second input, so its delta is the second entry, 5, and neither the other
  // input's 3 nor the consumer's own 7.
  sum.m_prev_nodes = {&other, &concat};
  sum.m_input_deltas = {3, 5};
  ConcatBlockNode block(concat, m_gprs);
  ASSERT_EQ(block.Generate(), kOk);
  EXPECT_EQ(concat.m_debug_infos.at(0).m_output_delta, 5);
}

// A result that no layer reads is recorded in the layout in which the node wrote it.
TEST_F(ConcatLayer, RecordsAResultWithoutConsumerInItsOwnLayout) {
  for (const BondType bond : {BondType::kBond0, BondType::kBond1}) {
    m_nodes.clear();
    OpNode& concat = MakeConcat(kHeightAxis, {{5, 1}, {5, 1}});
    concat.m_data_bit_mode = DataBitMode::k32Bit;
    concat.m_bond_type = bond;
    concat.m_output_channel = 3;
    concat.m_report_flag = ReportFlag::kToHost;
    // Both links to the consumer have to go, the node's here and the blob's below, for the result
    // to count as unread.
    concat.m_next_nodes.clear();
    concat.m_output_blobs[0].m_consumer_nodes.clear();
    ConcatBlockNode block(concat, m_gprs);
    ASSERT_EQ(block.Generate(), kOk);
    const DebugInfo& info = concat.m_debug_infos.at(0);
    const bool vector = bond == BondType::kBond0;
    // With kBond0 the channels take the place of the width: 3 channels of width 5 are recorded as
    // width 3 and 5 channels.
    EXPECT_EQ(info.m_result_w, vector ? 3u : 5u);
    EXPECT_EQ(info.m_result_c, vector ? 5u : 3u);
    // Rows of 32-bit values are rounded up to 16 bytes: 3 values are 12 bytes and take 16, 5
    // values are 20 bytes and take 32.
    EXPECT_EQ(info.m_row_ddr_size, vector ? 16u : 32u);
  }
}

}  // namespace
}  // namespace tarlen
