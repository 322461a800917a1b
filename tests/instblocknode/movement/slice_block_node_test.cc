#include "instblocknode/movement/slice_block_node.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <array>
#include <deque>

#include "support/block_walk.h"
#include "support/compile.h"
#include "support/segment_walk.h"
#include "support/workspace.h"

namespace tarlen {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;

TEST(SliceTables, PadBothTablesToWholeRows) {
  const SliceTables three = SliceTables::Make({0x100, 0x200, 0x300}, {2, 5}, 8, 16);
  EXPECT_THAT(three.addrs, ElementsAre(0x100, 0x200, 0x300, 0));
  EXPECT_THAT(three.ends, ElementsAre(2, 5, 8, 0));
  const SliceTables wide = SliceTables::Make({0x100, 0x200}, {4}, 8, 64);
  EXPECT_EQ(wide.addrs.size(), 16u);
  EXPECT_EQ(wide.ends.size(), 16u);
}

// A Slice node with `parts` outputs, each read by a node of its own.
class SliceLayer : public testing::Test {
 protected:
  OpNode& MakeSlice(int32_t axis, int32_t c, int32_t h, int32_t w,
                    const std::vector<int32_t>& points) {
    OpNode& producer = m_nodes.emplace_back("in", OpType::kConvolution);
    OpNode& slice = m_nodes.emplace_back("cut", OpType::kSlice);
    slice.m_id = 1;
    slice.m_slice.axis = axis;
    slice.m_slice.points = points;
    slice.m_input_channel = c, slice.m_input_height = h, slice.m_input_width = w;
    slice.m_input_addrs = {0x1000};
    slice.m_input_blobs = {Blob(1, c, h, w)};
    slice.m_prev_nodes = slice.m_input_blobs[0].m_producer_nodes = {&producer};
    for (size_t part = 0; part <= points.size(); ++part) {
      OpNode& consumer = m_nodes.emplace_back("next", OpType::kConvolution);
      consumer.m_id = 2 + static_cast<int32_t>(part);
      slice.m_output_addrs.push_back(0x100000 * (part + 1));
      Blob& top = slice.m_output_blobs.emplace_back(1, c, h, w);
      top.m_consumer_nodes = {&consumer};
      slice.m_next_nodes.push_back(&consumer);
      consumer.m_prev_nodes = {&slice};
    }
    return slice;
  }

  Workspace m_workspace;
  GPRManager m_gprs;
  std::deque<OpNode> m_nodes;
};

TEST_F(SliceLayer, RefusesWhatItsProgramCannotCut) {
  struct Case {
    int32_t axis, w;
    std::vector<int32_t> points;
    Status status;
    const char* message;
  };
  std::vector<int32_t> many(128);
  for (int32_t i = 0; i < 128; ++i) many[i] = i + 1;
  const Case cases[] = {
      {2, 4097, {1}, kSliceBadSize, "H Slice input width out of range 4096"},
      {3, 20000, {8, 48}, kSliceBadSize, "outlen is not aligned"},
      // Parts wider than one group of rows, and more parts than the GPR RAM tables hold.
      {3, 20000, {16400}, kSliceBadSize, "W Slice output width out of range 16384"},
      {3, 200, many, kSliceBadOutputCount, "Slice output number out of range 128"},
      {1, 8, {1}, kSliceBadAxis, "Slice axis not in height or width direction"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.message);
    m_nodes.clear();
    OpNode& slice = MakeSlice(test.axis, 1, 130, test.w, test.points);
    slice.m_data_bit_mode = DataBitMode::k8Bit;
    ExpectRefused(m_workspace, test.status, test.message,
                  [&] { return SliceBlockNode(slice, m_gprs).Generate(); });
  }
  m_nodes.clear();
  OpNode& slice = MakeSlice(3, 1, 2, 20000, {16, 4000, 8000});
  slice.m_data_bit_mode = DataBitMode::k8Bit;
  EXPECT_EQ(SliceBlockNode(slice, m_gprs).Generate(), kOk);
}

// The table of part ends is loaded at GPR RAM line 32, behind the address table, which 128 parts
// fill to the last word before it: the address of a 129th part would be overwritten by the first
// end, and that part stored there, so more parts are refused above.
TEST_F(SliceLayer, TheMostPartsEachGoToTheirOwnAddress) {
  constexpr uint32_t kParts = 128, kHeight = 130;
  std::vector<int32_t> points(kParts - 1);
  for (uint32_t i = 0; i < points.size(); ++i) points[i] = static_cast<int32_t>(i + 1);
  OpNode& slice = MakeSlice(2, 1, kHeight, 8, points);
  slice.m_data_bit_mode = DataBitMode::k8Bit;
  for (Blob& top : slice.m_output_blobs)
    top.m_consumer_nodes[0]->m_data_bit_mode = slice.m_data_bit_mode;

  SliceBlockNode block(slice, m_gprs);
  const Walk walk =
      GenerateAndWalk(block, {.load_word = [&block](const Step&, Word address, uint32_t) {
                        return Word(block.GetParaVec().at(*address / 4));
                      }});
  ASSERT_EQ(walk.fault, "");
  for (uint32_t i = 0; i < kParts; ++i) EXPECT_EQ(walk.gpr_ram[i], slice.m_output_addrs[i]) << i;
  for (uint32_t i = 0; i < points.size(); ++i)
    EXPECT_EQ(walk.gpr_ram[kParts + i], uint32_t(points[i])) << i;
  EXPECT_EQ(walk.gpr_ram[kParts + points.size()], kHeight);

  // Part i is row i, the last part the rows from 127 on; rows of 16 bytes.
  std::vector<uint32_t> stored(kParts);
  for (const Step& step : walk.StepsOf<DataStoreInst>()) {
    const uint32_t address = step.gprs.Value(step.inst->As<DataStoreInst>()->des_addr);
    const uint32_t part = address / 0x100000 - 1;
    ASSERT_LT(part, kParts) << std::hex << address;
    const uint32_t rows = part + 1 == kParts ? kHeight - part : 1;
    EXPECT_LT(address - slice.m_output_addrs[part], rows * 16) << part;
    ++stored[part];
  }
  EXPECT_EQ(std::ranges::count(stored, 0), 0);
}

TEST_F(SliceLayer, DerivesEqualPartsOrRefusesThem) {
  OpNode& slice = MakeSlice(2, 2, 12, 8, {});
  slice.m_output_blobs.resize(4, slice.m_output_blobs[0]);
  EXPECT_EQ(SliceBlockNode(slice, m_gprs).Generate(), kOk);
  EXPECT_THAT(slice.m_slice.points, ElementsAre(3, 6, 9));
  slice.m_slice.points.clear();
  slice.m_input_height = 10;
  EXPECT_EQ(SliceBlockNode(slice, m_gprs).Generate(), kFailure);
  EXPECT_THAT(m_workspace.Errors(), HasSubstr("should evenly divide input height(10)"));
}

// The debug record of a part describes the data at its address: along the width that is in the
// format of the part's own consumer; along the height a part that no layer reads has a record too.
TEST_F(SliceLayer, RecordsEachPartAsItIsWritten) {
  OpNode& wide = MakeSlice(3, 2, 4, 40, {10});
  wide.m_data_bit_mode = DataBitMode::k8Bit;
  for (size_t part = 0; part < 2; ++part) {
    Blob& top = wide.m_output_blobs[part];
    OpNode* consumer = top.m_consumer_nodes[0];
    consumer->m_data_bit_mode = part == 0 ? DataBitMode::k8Bit : DataBitMode::k16Bit;
    top = Blob(1, 2, 4, part == 0 ? 10 : 30);
    top.m_consumer_nodes = {consumer};
  }
  ASSERT_EQ(SliceBlockNode(wide, m_gprs).Generate(), kOk);
  ASSERT_EQ(wide.m_debug_infos.size(), 2u);
  EXPECT_EQ(wide.m_debug_infos[0].m_data_width, 1);
  EXPECT_EQ(wide.m_debug_infos[0].m_row_ddr_size, 16u);
  EXPECT_EQ(wide.m_debug_infos[1].m_data_width, 2);
  EXPECT_EQ(wide.m_debug_infos[1].m_row_ddr_size, 64u);

  m_nodes.clear();
  OpNode& tall = MakeSlice(2, 2, 12, 8, {4});
  tall.m_data_bit_mode = DataBitMode::k8Bit;
  for (Blob& top : tall.m_output_blobs)
    top.m_consumer_nodes[0]->m_data_bit_mode = tall.m_data_bit_mode;
  tall.m_output_blobs[1].m_consumer_nodes.clear();
  tall.m_next_nodes.pop_back();
  ASSERT_EQ(SliceBlockNode(tall, m_gprs).Generate(), kOk);
  ASSERT_EQ(tall.m_debug_infos.size(), 2u);
  EXPECT_EQ(tall.m_debug_infos[1].m_new_data_addr, tall.m_output_addrs[1]);
  EXPECT_EQ(tall.m_debug_infos[1].m_output_delta, 0);
}

// Calibration measures each input of an Eltwise apart, so two parts that one Eltwise reads are
// each stored with the delta of the input that reads them, in whichever order it reads them.
TEST_F(SliceLayer, PartsThatOneEltwiseReadsTakeTheDeltaOfTheirOwnInput) {
  struct Case {
    std::array<uint32_t, 2> tops;   // the part that each input of the Eltwise reads
    std::array<int32_t, 2> deltas;  // expected of parts 0 and 1
  };
  for (const Case& test : {Case{{0, 1}, {100, 200}}, Case{{1, 0}, {200, 100}}}) {
    m_nodes.clear();
    OpNode& slice = MakeSlice(3, 1, 4, 40, {20});
    slice.m_data_bit_mode = DataBitMode::k8Bit;
    OpNode& sum = m_nodes.emplace_back("sum", OpType::kEltwise);
    sum.m_id = 9;
    sum.m_data_bit_mode = DataBitMode::k8Bit;
    sum.m_input_deltas = {100, 200};
    slice.m_next_nodes = {&sum};
    for (const uint32_t top : test.tops) {
      slice.m_output_blobs[top].m_consumer_nodes = {&sum};
      Blob& input = sum.m_input_blobs.emplace_back(1, 1, 4, 20);
      input.m_output_index = top;
      sum.m_prev_nodes.push_back(&slice);
    }

    SliceBlockNode block(slice, m_gprs);
    const Walk walk =
        GenerateAndWalk(block, {.load_word = [&block](const Step&, Word address, uint32_t) {
                          return Word(block.GetParaVec().at(*address / 4));
                        }});
    size_t stores[2] = {};
    for (const Step& step : walk.StepsOf<DataStoreInst>()) {
      const auto* store = step.inst->As<DataStoreInst>();
      const size_t part = step.gprs.Value(store->des_addr) >= slice.m_output_addrs[1];
      EXPECT_EQ(store->quant_delta, test.deltas[part]) << "part " << part;
      ++stores[part];
    }
    EXPECT_GT(stores[0], 0u);
    EXPECT_GT(stores[1], 0u);
    ASSERT_EQ(slice.m_debug_infos.size(), 2u);
    EXPECT_EQ(slice.m_debug_infos[0].m_output_delta, test.deltas[0]);
    EXPECT_EQ(slice.m_debug_infos[1].m_output_delta, test.deltas[1]);
  }
}

// Each part's rows are stored with the delta of that part's consumer, also the last group of a
// part, which is stored while the next part loads.
TEST(SliceNetwork, EveryPartIsStoredInItsConsumersFormat) {
  const CompiledNetwork net(
      "Input data 1x3x8x40; Convolution a num_output: 4 kernel_size: 1;"
      "Slice cut a -> lo hi axis: 3 slice_point: 10;"
      "Convolution b lo num_output: 2 kernel_size: 1; Exp p hi");
  ASSERT_NO_FATAL_FAILURE(net.ExpectSound());
  const OpNode& slice = net.Node("cut");
  const int32_t deltas[] = {net.Node("b").m_data_delta, net.Node("p").m_data_delta};
  ASSERT_NE(deltas[0], deltas[1]);
  const Walk walk = net.WalkSegment();
  const std::vector<const OpNode*> nodes = NodeOfEachPosition(net.Program());
  size_t stores[2] = {};
  for (const Step& step : walk.steps) {
    const auto* store = step.inst->As<DataStoreInst>();
    if (!store || nodes[step.position] != &slice) continue;
    const uint32_t address = step.gprs.Value(store->des_addr);
    const size_t part = address >= slice.m_output_addrs[1];
    EXPECT_EQ(store->quant_delta, deltas[part]) << address;
    ++stores[part];
  }
  EXPECT_GT(stores[0], 0u);
  EXPECT_GT(stores[1], 0u);
}

// Calibrated apart, the inputs of an Eltwise that reads both parts of a slice have deltas of their
// own: here a part of a map and a part of that map scaled by 16.
TEST(SliceNetwork, BothPartsThatAnEltwiseReadsKeepTheDeltasOfItsInputs) {
  for (const char* inputs : {"lo hi", "hi lo"}) {
    SCOPED_TRACE(inputs);
    const CompiledNetwork net(std::string("Input data 1x3x8x20; Convolution a num_output: 4 "
                                          "kernel_size: 1; Power b a scale: 16;"
                                          "Concat c a b axis: 3;"
                                          "Slice cut c -> lo hi axis: 3 slice_point: 20;"
                                          "Eltwise e ") +
                              inputs);
    ASSERT_NO_FATAL_FAILURE(net.ExpectSound());
    const OpNode& slice = net.Node("cut");
    const OpNode& sum = net.Node("e");
    ASSERT_EQ(sum.m_input_deltas.size(), 2u);
    ASSERT_NE(sum.m_input_deltas[0], sum.m_input_deltas[1]);
    const bool swapped = inputs[0] == 'h';
    const std::vector<const OpNode*> nodes = NodeOfEachPosition(net.Program());
    size_t stores[2] = {};
    for (const Step& step : net.WalkSegment().steps) {
      const auto* store = step.inst->As<DataStoreInst>();
      if (!store || nodes[step.position] != &slice) continue;
      const size_t part = step.gprs.Value(store->des_addr) >= slice.m_output_addrs[1];
      EXPECT_EQ(store->quant_delta, sum.m_input_deltas[part != swapped]) << "part " << part;
      ++stores[part];
    }
    EXPECT_GT(stores[0], 0u);
    EXPECT_GT(stores[1], 0u);
  }
}

}  // namespace
}  // namespace tarlen
