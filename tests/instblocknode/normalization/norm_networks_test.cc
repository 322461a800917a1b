// Whole networks with Normalize layers, a row for each way through their generator.

#include <gmock/gmock.h>

#include <numeric>
#include <string>
#include <vector>

#include "instblocknode/normalization/norm_block_node.h"
#include "support/compile.h"

namespace tarlen {
namespace {

std::string Normalize(const std::string& shape, const std::string& params = "") {
  const std::string channels = shape.substr(2, shape.find('x', 2) - 2);
  return "Input data " + shape + "; Convolution c num_output: " + channels +
         " kernel_size: 1; Normalize a across_spatial: false " + params +
         "; Convolution b num_output: 2 kernel_size: 1";
}

TEST(NormNetworks, CompileEveryWayOfSlicing) {
  const std::string roads[] = {
      Normalize("1x16x17x16"),                            // one slice of 272 positions
      Normalize("1x16x300x16", "channel_shared: false"),  // two row slices
      Normalize("1x10x3x5"),                              // three channel passes
      Normalize("1x512x1x129"),                           // two slices of positions
      Normalize("1x1x4x4"),                               // a single channel
  };
  for (const std::string& road : roads) {
    SCOPED_TRACE(road);
    const CompiledNetwork net(road);
    ASSERT_NO_FATAL_FAILURE(net.ExpectSound());
  }
}

// A slice holds at most 4096 positions, whose values the layer spills into its work area and takes
// back a block at a time; the next slice spills its own into the same blocks, once the slice before
// has taken them back, all in one run of the layer.
TEST(NormNetworks, EachSliceSpillsItsValuesWhereTheSliceBeforeTookItsOwnBack) {
  for (const std::string& road : {Normalize("1x3x2x2049"), Normalize("1x16x300x16")}) {
    SCOPED_TRACE(road);
    const CompiledNetwork net(road);
    ASSERT_NO_FATAL_FAILURE(net.ExpectSound({}, ModelRun::kFull));
  }
}

// Each slice of positions starts at the position after the last one of the slice before.
TEST(NormNetworks, SlicesOfPositionsReadEveryPositionOnceInOrder) {
  const CompiledNetwork net(Normalize("1x512x1x129"));
  ASSERT_EQ(net.status, kOk);
  const Walk walk = net.WalkSegment();
  ASSERT_EQ(walk.fault, "");
  const OpNode& node = net.Node("a");
  const auto input = static_cast<uint32_t>(node.m_input_addrs.at(0));
  const uint32_t position_bytes = 512 * 4;
  std::vector<uint32_t> positions;
  for (const Transfer& transfer : net.TransfersOf("a", walk)) {
    if (transfer.is_store || transfer.address < input ||
        transfer.address >= input + 129 * position_bytes)
      continue;
    EXPECT_EQ(transfer.bytes, position_bytes);
    positions.push_back((transfer.address - input) / position_bytes);
  }
  std::vector<uint32_t> expected(129);
  std::iota(expected.begin(), expected.end(), 0);
  EXPECT_EQ(positions, expected);
}

// The record marks a result as reported for another segment as well as for the host.
TEST(NormNetworks, TheRecordOfAResultForAnotherSegmentIsReported) {
  const CompiledNetwork net(Normalize("1x16x17x16"));
  ASSERT_EQ(net.status, kOk);
  for (const ReportFlag flag : {ReportFlag::kNone, ReportFlag::kToSegment, ReportFlag::kToHost}) {
    OpNode node = net.Node("a");
    node.m_report_flag = flag;
    node.m_debug_infos.clear();
    GPRManager gprs;
    NormBlockNode block(node, gprs);
    ASSERT_EQ(block.Generate(), kOk);
    ASSERT_FALSE(node.m_debug_infos.empty());
    EXPECT_EQ(node.m_debug_infos.back().m_report_flag, flag == ReportFlag::kNone ? 0 : 1)
        << static_cast<int>(flag);
  }
}

// With tracing on, the set-up reports its steps in order, and each slice load reports itself.
TEST(NormNetworks, TracesItsSetUpAndEachSliceLoad) {
  const CompiledNetwork net(Normalize("1x16x300x16"));  // two row slices
  ASSERT_EQ(net.status, kOk);
  OpNode node = net.Node("a");
  const std::vector<std::string> expected = {
      "NormBlockNode::GenInstForBlock function starts",
      "NormBlockNode::initialInputQuant function starts",
      "NormBlockNode::initialOutputQuant function starts",
      "NormBlockNode::genIBDParaTableItem function starts.",
      "NormBlockNode::genDoutParaTableItem function starts.",
      "NormBlockNode::genDoutParaTableItem function starts.",
      // The load of the slice in the loop, and of the last one.
      "NormBlockNode::genInstForTensorSSDNormDataLoad function starts",
      "NormBlockNode::genInstForTensorSSDNormDataLoad function starts",
  };
  EXPECT_EQ(BlockTrace(node, "NormBlockNode"), expected);
}

TEST(NormPlan, SlicesByRowsUpTo256KiBAndElseByPositions) {
  struct Case {
    uint32_t width, height, channels;
    NormSlices expected;
  };
  const Case cases[] = {
      // 4096 bytes a row: 64 rows a slice.
      {16, 100, 64, {false, false, true, 1, 16, 16, 2, 64, 36, 1600}},
      // 256 KiB a row: one row a slice.
      {16, 3, 4096, {false, false, true, 1, 16, 16, 3, 1, 1, 48}},
      // The same rows, 16384 of them: the map's 4 GiB are still one row a slice.
      {16, 16384, 4096, {false, false, true, 1, 16, 16, 16384, 1, 1, 16 * 16384}},
      // 1024 / 1024 = 1 position a group.
      {3, 2, 16384, {true, true, true, 2, 4, 2, 2, 1, 1, 6}},
      // 512 tiles a row: 4 positions a group.
      {17, 1, 4096, {true, true, true, 2, 16, 1, 1, 1, 1, 17}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << "x" << c.channels);
    NormSlices s;
    ASSERT_EQ(SliceForNorm(c.width, c.height, c.channels, s), kOk);
    EXPECT_EQ(s.by_position, c.expected.by_position);
    EXPECT_EQ(s.multi_position, c.expected.multi_position);
    EXPECT_EQ(s.multi_height, c.expected.multi_height);
    EXPECT_EQ(s.position_slices, c.expected.position_slices);
    EXPECT_EQ(s.positions, c.expected.positions);
    EXPECT_EQ(s.last_positions, c.expected.last_positions);
    EXPECT_EQ(s.height_slices, c.expected.height_slices);
    EXPECT_EQ(s.rows, c.expected.rows);
    EXPECT_EQ(s.last_rows, c.expected.last_rows);
  }
  NormSlices s;
  EXPECT_EQ(SliceForNorm(16385, 1, 16385, s), kNormBadDimension);
  EXPECT_EQ(SliceForNorm(1, 1, 16385, s), kNormBadDimension);
  EXPECT_EQ(SliceForNorm(16384, 1, 1, s), kOk);
}

TEST(NormPlan, GroupsHold1024PositionsOf16Channels) {
  // 5000 channels: 313 tiles, 3 positions a group; 8 positions are 3, 3 and 2.
  const NormGroups groups = GroupNorm(5000, 8);
  EXPECT_EQ(groups.per_group, 3u);
  EXPECT_EQ(groups.count, 3u);
  EXPECT_EQ(groups.last, 2u);
  EXPECT_EQ(GroupNorm(16, 3328).count, 4u);
  EXPECT_EQ(GroupNorm(16, 3328).last, 256u);
}

TEST(NormPlan, RefusesWhatItCannotGenerate) {
  ExpectRefused(
      "Input data 1x4x3x3; Convolution c num_output: 4 kernel_size: 1; Normalize a;"
      "Convolution b num_output: 2 kernel_size: 1",
      kNormAcrossSpatial, "para of across spatial (should be false) error");
}

}  // namespace
}  // namespace tarlen
