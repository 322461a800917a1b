#include "instblocknode/movement/permute_block_node.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "movement_chain.h"
#include "support/block_walk.h"
#include "support/workspace.h"

namespace tarlen {
namespace {

using testing::HasSubstr;

PermutePlan PlanOf(uint32_t c, uint32_t h, uint32_t w, uint32_t bytes) {
  PermutePlan plan;
  plan.in = {c, h, w};
  plan.in_elem_bytes = plan.out_elem_bytes = plan.work_elem_bytes = bytes;
  return plan;
}

TEST(PermutePlan, Order0231CutsWindowsOfRowsAndChunksOfChannels) {
  // C, H, W, bytes -> lines of a position, lines of a row, rows of a window, chunk, lanes.
  const std::tuple<PermuteShape, uint32_t, std::array<uint32_t, 5>> kCases[] = {
      {{64, 8, 32}, 1, {4, 8, 256, 8192, 16}},   {{3, 5, 7}, 2, {1, 1, 2048, 8192, 6}},
      {{32, 4, 16384}, 1, {2, 2048, 1, 16, 16}}, {{32, 1, 16384}, 1, {2, 2048, 2, 16, 16}},
      {{3, 2, 4}, 1, {1, 1, 2048, 16384, 3}},
  };
  for (const auto& [in, bytes, expected] : kCases) {
    const PermutePlan plan = Plan0231(PlanOf(in.channel, in.height, in.width, bytes));
    EXPECT_EQ((std::array{plan.lines_per_position, plan.lines_per_row, plan.window_rows,
                          plan.slice_size, plan.load_lanes}),
              expected)
        << in.channel << " x " << in.height << " x " << in.width;
  }
}

TEST(PermutePlan, Order0312KeepsAChannelWholeUpTo1024LinesAndElseCutsColumns) {
  PermutePlan whole = PlanOf(64, 8, 32, 1);
  whole.out = {32, 64, 8};
  ASSERT_EQ(Plan0312(whole), kOk);
  EXPECT_TRUE(whole.whole_map);
  EXPECT_EQ(whole.lines_per_row, 2u);
  EXPECT_EQ(whole.window_rows, 64u);

  PermutePlan sliced = PlanOf(3, 2048, 100, 2);
  sliced.out = {100, 3, 2048};
  ASSERT_EQ(Plan0312(sliced), kOk);
  EXPECT_FALSE(sliced.whole_map);
  EXPECT_EQ(sliced.lines_per_row, 1664u);
  EXPECT_EQ(sliced.slice_size, 64u);
  EXPECT_EQ(sliced.full_slices, 1u);
  EXPECT_EQ(sliced.last_slice_size, 36u);

  PermutePlan even = PlanOf(1, 2048, 128, 2);
  even.out = {128, 1, 2048};
  ASSERT_EQ(Plan0312(even), kOk);
  EXPECT_EQ(even.full_slices, 1u);  // the last slice is a full one
  EXPECT_EQ(even.last_slice_size, 64u);

  PermutePlan too_high = PlanOf(4, 16385, 16, 1);
  too_high.out = {16, 4, 16385};
  EXPECT_EQ(Plan0312(too_high), kFailure);
}

// A column store writes the channels whose input columns lie at its lane; in 8 bits also at the
// three lanes after it, one engine each. Every element of a line gets its store once.
TEST(PermutePlan, Order0312SweepsEachElementOfALineOnce) {
  struct Case {
    uint32_t calc_mode, work_bytes, columns, lane;
    bool slice;
    std::vector<uint32_t> lanes;
    uint32_t element, passes, last_channels;
    std::optional<uint32_t> last_switch;
  };
  const Case kCases[] = {
      {0, 1, 10, 8, false, {0, 4, 8}, 8, 1, 2, 2},
      {0, 1, 38, 4, false, {0, 4, 8, 12}, 4, 3, 2, 2},
      {0, 1, 3, 0, false, {0}, 0, 1, 3, 3},
      {0, 1, 20, 0, false, {0, 4, 8, 12}, 0, 2, 4, std::nullopt},
      {1, 2, 5, 8, true, {0, 2, 4, 6, 8}, 4, 1, 1, 1},
      {1, 2, 24, 14, true, {0, 2, 4, 6, 8, 10, 12, 14}, 7, 3, 1, 1},
      // 32-bit data kept at 16 bits in the buffer: one element of two bytes a store, as in 16 bits.
      {2, 2, 5, 8, false, {0, 2, 4, 6, 8}, 4, 1, 1, std::nullopt},
  };
  for (const Case& test : kCases) {
    SCOPED_TRACE(testing::Message() << "mode " << test.calc_mode << ", " << test.columns
                                    << " columns, lane " << test.lane);
    PermutePlan plan = PlanOf(2, 8, test.columns, test.work_bytes);
    plan.calc_mode = test.calc_mode;
    plan.out = {test.columns, 2, 8};
    ASSERT_EQ(Plan0312(plan), kOk);
    EXPECT_EQ(SweepLanes(plan, test.columns), test.lanes);
    const ColumnStorePlan store = PlanColumnStore(plan, test.columns, test.lane, test.slice);
    EXPECT_EQ(std::tuple(store.element, store.passes, store.last_channels),
              std::tuple(test.element, test.passes, test.last_channels));
    EXPECT_EQ(store.last_switch, test.last_switch);
  }
}

class PermuteLayer : public testing::Test {
 protected:
  // As in a whole program, the batch loops' counter is held while the block generates.
  void SetUp() override { ASSERT_EQ(m_gprs.GetGpr(m_loop_gpr), kOk); }

  // The steps point into the block, which lives until the next one.
  Walk Generate(MovementChain& chain, const WalkOptions& options = {}) {
    m_block = std::make_unique<PermuteBlockNode>(chain.Node(), m_gprs);
    Walk walk = GenerateAndWalk(*m_block, options);
    m_plan = m_block->GetPlan();
    return walk;
  }

  Workspace m_workspace;
  GPRManager m_gprs;
  GprId m_loop_gpr = kNoGpr;
  std::unique_ptr<PermuteBlockNode> m_block;
  PermutePlan m_plan;
};

MovementChain Chain0231(int32_t c, int32_t h, int32_t w) {
  MovementChain chain(OpType::kPermute, {c, h, w}, {h, w, c});
  chain.Node().m_permute.order = {0, 2, 3, 1};
  return chain;
}

// Every input row of every channel is loaded once; every output row receives each chunk of its
// channels once, at the chunk's offset.
TEST_F(PermuteLayer, Order0231ReadsEachInputRowOnceAndWritesEachPieceOfEachOutputRowOnce) {
  for (const auto& [c, h, w] :
       {std::tuple{3, 2, 4}, {40, 3, 5}, {64, 300, 32}, {1024, 2, 512}, {17, 9, 1}}) {
    SCOPED_TRACE(testing::Message() << c << " x " << h << " x " << w);
    MovementChain chain = Chain0231(c, h, w);
    const Walk walk = Generate(chain);

    std::multiset<std::pair<uint32_t, uint32_t>> loaded;  // channel, row
    std::multiset<std::pair<uint32_t, uint32_t>> stored;  // output channel and row, first channel
    std::map<uint32_t, uint32_t> chunk_of;                // first channel -> channels
    for (uint32_t start = 0; start < m_plan.in.channel; start += m_plan.slice_size)
      chunk_of[start] = std::min(m_plan.slice_size, m_plan.in.channel - start);
    for (const Transfer& t : walk.transfers) {
      if (!t.is_store) {
        const uint32_t offset = t.address - kChainInputAddr;
        const uint32_t channel = offset / m_plan.in_plane_stride;
        const uint32_t first_row = offset % m_plan.in_plane_stride / m_plan.in_row_stride;
        ASSERT_EQ(t.bytes % m_plan.in_row_stride, 0u);
        for (uint32_t row = 0; row < t.bytes / m_plan.in_row_stride; ++row)
          loaded.emplace(channel, first_row + row);
        continue;
      }
      const uint32_t offset = t.address - kChainOutputAddr;
      const uint32_t row = offset / m_plan.out_row_stride;
      const uint32_t first_channel = offset % m_plan.out_row_stride;
      ASSERT_TRUE(chunk_of.contains(first_channel)) << first_channel;
      EXPECT_GE(t.bytes, UsedUnits(chunk_of[first_channel]) * kUnitBytes);
      EXPECT_LE(first_channel + t.bytes, m_plan.out_row_stride);
      stored.emplace(row, first_channel);
    }
    std::multiset<std::pair<uint32_t, uint32_t>> all_inputs, all_outputs;
    for (int32_t channel = 0; channel < c; ++channel)
      for (int32_t row = 0; row < h; ++row) all_inputs.emplace(channel, row);
    for (uint32_t row = 0; row < uint32_t(h * w); ++row)
      for (const auto& [start, count] : chunk_of) all_outputs.emplace(row, start);
    EXPECT_EQ(loaded, all_inputs);
    EXPECT_EQ(stored, all_outputs);
    const auto stores = walk.StepsOf<DataStoreInst>();
    ASSERT_FALSE(stores.empty());
    EXPECT_EQ(stores.back().inst->As<DataStoreInst>()->report_flag, 1);
  }
}

TEST_F(PermuteLayer, Order0231AddressesTheCurrentPicture) {
  MovementChain chain = Chain0231(3, 2, 4);
  chain.Node().m_aligned_input_data_size = 0x1000;
  chain.Node().m_aligned_output_data_size = 0x2000;
  chain.Producer().m_batch_num = kBatchModeNum;
  chain.Consumer().m_batch_num = kBatchModeNum;
  const Walk walk = Generate(chain, {.gprs = {{REG_FLX_LOOP_COUNT, 2}}});
  EXPECT_EQ(walk.transfers.front().address, kChainInputAddr + 2 * 0x1000);
  EXPECT_EQ(walk.transfers.back().address, kChainOutputAddr + 2 * 0x2000 + 7 * 16);
}

// Behind a list of boxes, each picture has its count of valid points in GPR RAM; the output of
// picture k starts behind the points of the pictures before it, and their total is left for the
// nodes behind in REG_FLX_PIC_CNT.
TEST_F(PermuteLayer, Order0231StartsAVariableLengthPictureBehindTheValidPointsBeforeIt) {
  MovementChain chain = Chain0231(3, 2, 4);
  chain.Node().SetVarLengthOutput(true);
  const Walk walk = Generate(
      chain, {.gprs = {{REG_FLX_LOOP_COUNT, 2}, {REG_FLX_PIC_CNT, 0}}, .gpr_ram = {{1, 5}}});
  EXPECT_EQ(walk.gprs[REG_FLX_PIC_CNT], 5u);
  EXPECT_EQ(walk.transfers.back().address, kChainOutputAddr + 5 * 16 + 7 * 16);
}

MovementChain Chain0312(int32_t c, int32_t h, int32_t w) {
  MovementChain chain(OpType::kPermute, {c, h, w}, {w, c, h});
  chain.Node().m_permute.order = {0, 3, 1, 2};
  chain.Node().m_report_flag = ReportFlag::kNone;
  return chain;
}

// A column store writes, from its address on, output rows of the lanes' first channel; the
// channels of a pass follow one plane apart.
TEST_F(PermuteLayer, Order0312StoresEveryLaneGroupOfEveryWindowOrSliceOnce) {
  for (const auto& [c, h, w, bits] : {std::tuple{10, 8, 16, DataBitMode::k8Bit},
                                      {4, 2048, 16, DataBitMode::k8Bit},
                                      {3, 2048, 100, DataBitMode::k16Bit},
                                      {2, 1500, 40, DataBitMode::k8Bit},
                                      {4, 2048, 40, DataBitMode::k8Bit}}) {
    SCOPED_TRACE(testing::Message() << c << " x " << h << " x " << w);
    MovementChain chain = Chain0312(c, h, w);
    chain.Node().m_data_bit_mode = chain.Consumer().m_data_bit_mode = bits;
    const Walk walk = Generate(chain, {.gprs = {{REG_FLX_BATCH_NUM, 1}}});

    // Whole maps: (first output row, first channel of the pass); slices: (row, channel).
    std::multiset<std::pair<uint32_t, uint32_t>> stored;
    for (const Transfer& t : walk.transfers) {
      if (!t.is_store) continue;
      const uint32_t offset = t.address - kChainOutputAddr;
      EXPECT_EQ(offset % m_plan.out_row_stride, 0u);
      stored.emplace(offset % m_plan.out_plane_stride / m_plan.out_row_stride,
                     offset / m_plan.out_plane_stride);
    }
    const uint32_t channels_per_pass = m_plan.calc_mode == 0 ? 4 : 1;
    std::multiset<std::pair<uint32_t, uint32_t>> expected;
    const uint32_t rows_per_store = m_plan.whole_map ? m_plan.window_rows : 1;
    for (uint32_t row = 0; row < uint32_t(c); row += rows_per_store)
      for (uint32_t channel = 0; channel < uint32_t(w); channel += channels_per_pass)
        expected.emplace(row, channel);
    EXPECT_EQ(stored, expected);
  }
}

// 32-bit data narrowed into the buffer computes in the calculation type of the node.
void NarrowFrom32Bits(MovementChain& chain, CalcType calc_type) {
  chain.Node().m_data_bit_mode = DataBitMode::k32Bit;
  chain.Node().m_calc_type = calc_type;
  chain.Node().m_input_deltas = {-20};
}

// Every engine that is on writes a plane of its own, so a pass writes as many channels as engines
// are on. Whatever the width of the data, no store reaches past the output.
TEST_F(PermuteLayer, Order0312KeepsEveryStoreInsideItsOutput) {
  enum Data { k8, k16, k32To8, k32To16 };
  for (const auto& [c, h, w] : {std::tuple{2, 8, 10},
                                {5, 8, 1},
                                {2, 16384, 3},
                                {3, 16384, 5},
                                {3, 2048, 100},
                                {4, 2048, 40},
                                {2, 4096, 100}}) {
    for (const Data data : {k8, k16, k32To8, k32To16}) {
      SCOPED_TRACE(testing::Message() << c << " x " << h << " x " << w << ", data " << data);
      MovementChain chain = Chain0312(c, h, w);
      if (data == k16) chain.Node().m_data_bit_mode = DataBitMode::k16Bit;
      if (data == k32To8) NarrowFrom32Bits(chain, CalcType::k8Bit);
      if (data == k32To16) NarrowFrom32Bits(chain, CalcType::k16Bit);
      const Walk walk = Generate(chain, {.gprs = {{REG_FLX_BATCH_NUM, 1}}});
      const uint64_t output_end = kChainOutputAddr + uint64_t{m_plan.out_total_bytes};
      size_t stores = 0;
      for (const Transfer& t : walk.transfers) {
        if (!t.is_store) continue;
        ++stores;
        EXPECT_GE(t.address, kChainOutputAddr);
        EXPECT_LE(t.End(), output_end) << "a store of " << t.planes << " planes at " << t.address;
      }
      EXPECT_GT(stores, 0u);
    }
  }
}

// With the calculation type left open, the four engines stay on for passes that cover a single
// 16-bit element, and would write three planes past it.
TEST_F(PermuteLayer, Order0312RefusesStoresThatWouldWriteOutsideTheOutput) {
  for (const auto& [c, h, w] :
       {std::tuple{2, 8, 3}, {2, 8, 16}, {2, 16384, 3}, {3, 2048, 100}, {1, 2048, 128}}) {
    SCOPED_TRACE(testing::Message() << c << " x " << h << " x " << w);
    MovementChain chain = Chain0312(c, h, w);
    NarrowFrom32Bits(chain, CalcType::kNone);
    ExpectRefused(m_workspace, kPermuteStoresOutside,
                  "Layer[node] the column stores of calc mode 2 would write outside",
                  [&] { return PermuteBlockNode(chain.Node(), m_gprs).Generate(); });
  }
}

TEST_F(PermuteLayer, Order0312EnablesOnlyTheEnginesOfTheChannelsLeft) {
  MovementChain chain = Chain0312(2, 8, 10);  // lane 8 covers the output channels 8 and 9
  const Walk walk = Generate(chain, {.gprs = {{REG_FLX_BATCH_NUM, 1}}});
  std::vector<uint32_t> before_last_pass;
  const auto steps = walk.StepsOf<MatrixSetInst>();
  for (auto it = steps.end() - 8; it != steps.end() - 4; ++it)
    before_last_pass.push_back(it->inst->As<MatrixSetInst>()->bit_list.to_ulong());
  const uint32_t columns = 0xFF << 16;
  EXPECT_EQ(before_last_pass, (std::vector<uint32_t>{columns | 1, columns | 2, 0, 0}));
}

// Behind ROI pooling each proposal's map goes to the output block of its index, which the program
// reads from the ROI layer's information block, 256 indices at a time.
TEST_F(PermuteLayer, Order0312WritesEachProposalToTheBlockOfItsIndex) {
  constexpr uint32_t kInfoAddr = 0x200000, kHeaderBytes = 32, kProposals = 300;
  MovementChain chain = Chain0312(2, 4, 16);
  chain.Producer().SetOpType(OpType::kROIPooling);
  chain.Producer().m_roi.layer_index = 2;
  const auto index_of = [](uint32_t proposal) { return kProposals - 1 - proposal; };
  const Walk walk =
      Generate(chain, {.gprs = {{REG_FLX_BATCH_NUM, kProposals}},
                       .gpr_ram = {{356, kInfoAddr}, {357, 0}},
                       .load_word = [&](const Step&, Word address, uint32_t ram_word) -> Word {
                         if (*address < kInfoAddr + kHeaderBytes)
                           return ram_word == 3 ? kHeaderBytes : 0;
                         return index_of((*address - kInfoAddr - kHeaderBytes) / 4);
                       }});

  std::vector<std::pair<uint32_t, uint32_t>> index_loads;  // offset behind the header, bytes
  for (const Step& step : walk.StepsOf<GPRLoadInst>()) {
    const auto& load = *step.inst->As<GPRLoadInst>();
    const uint32_t bytes = step.gprs.Value(load.data_len);
    if (bytes != 16)
      index_loads.emplace_back(step.gprs.Value(load.src_ddr_addr_low) - kInfoAddr, bytes);
  }
  EXPECT_EQ(index_loads, (std::vector<std::pair<uint32_t, uint32_t>>{{kHeaderBytes, 1024},
                                                                     {kHeaderBytes + 1024, 176}}));

  std::vector<uint32_t> blocks;  // in the order in which the stores reach them
  for (const Transfer& t : walk.transfers) {
    const uint32_t block_index = (t.address - kChainOutputAddr) / m_plan.out_total_bytes;
    if (t.is_store && (blocks.empty() || blocks.back() != block_index))
      blocks.push_back(block_index);
  }
  ASSERT_EQ(blocks.size(), kProposals);
  for (uint32_t proposal = 0; proposal < kProposals; ++proposal)
    EXPECT_EQ(blocks[proposal], index_of(proposal));

  // The 64-bit additions to the information address: behind the header (read for the first group
  // and again for the second, in that order in the program), then the second group's offset. The
  // carry goes into the high word, and the high word's own carry into a register of its own, or
  // into the offset.
  std::vector<std::tuple<GprId, GprId, GprId>> high_adds;  // carry, step, sink
  const auto& insts = m_block->GetInstList();
  for (size_t i = 1; i < insts.size(); ++i) {
    const auto* low = insts[i - 1]->As<SSAddInst>();
    const auto* high = insts[i]->As<SSAddInst>();
    if (low == nullptr || high == nullptr || low->m_src_reg1.is_immediate ||
        high->m_src_reg1.is_immediate ||
        high->m_src_reg1.bits != static_cast<uint32_t>(low->m_des_reg1))
      continue;
    high_adds.emplace_back(low->m_des_reg1, static_cast<GprId>(low->m_src_reg1.bits),
                           high->m_des_reg1);
  }
  ASSERT_EQ(high_adds.size(), 3u);
  for (const auto& [carry, step, sink] : high_adds) EXPECT_NE(sink, carry);
  EXPECT_NE(std::get<2>(high_adds[0]), std::get<1>(high_adds[0]));
  EXPECT_NE(std::get<2>(high_adds[1]), std::get<1>(high_adds[1]));
  EXPECT_EQ(std::get<2>(high_adds[2]), std::get<1>(high_adds[2]));
}

uint32_t Up(uint32_t x, uint32_t y) { return (x + y - 1) / y; }

// The loads and the stores of a stretch of a walk, as runs of one kind: loads ('L') or stores
// ('S'), each run with the number of units it covers.
using Runs = std::vector<std::pair<char, uint32_t>>;

void AddRun(Runs& runs, char kind, uint32_t units) {
  if (units == 0) return;
  if (!runs.empty() && runs.back().first == kind)
    runs.back().second += units;
  else
    runs.emplace_back(kind, units);
}

// A transfer step's kind and unit: consecutive steps of one unit count once.
using UnitOf = std::function<std::optional<std::pair<char, uint64_t>>(const Step&)>;

// The stretches of the walk between the waits for a half's loads, each as its runs, of those that
// both load and store: where the loads of the next part go between the stores of the last.
std::vector<Runs> Mixtures(const Walk& walk, const UnitOf& unit_of) {
  std::vector<Runs> stretches(1);
  std::optional<std::pair<char, uint64_t>> last;
  for (const Step& step : walk.steps) {
    const auto* wait = step.inst->As<WaitUntilInst>();
    if (wait &&
        (wait->bit_list & Bits(FLAG_REG_DATA_LOAD_PING_DONE, FLAG_REG_DATA_LOAD_PONG_DONE)).any()) {
      stretches.emplace_back();
      last.reset();
      continue;
    }
    const auto unit = unit_of(step);
    if (!unit) continue;
    if (unit != last) AddRun(stretches.back(), unit->first, 1);
    last = unit;
  }
  std::erase_if(stretches, [](const Runs& runs) {
    return std::ranges::none_of(runs, [](const auto& run) { return run.first == 'L'; }) ||
           std::ranges::none_of(runs, [](const auto& run) { return run.first == 'S'; });
  });
  return stretches;
}

uint32_t UnitsOf(const Runs& runs, char kind) {
  uint32_t units = 0;
  for (const auto& [each, count] : runs) units += each == kind ? count : 0;
  return units;
}

// Order 0231 spreads the n lanes of the next chunk's loads between the stores of the W positions
// of the last one: blocks of CeilDiv(n, W) lanes, each followed by the stores of CeilDiv(W, n)
// positions; where a block of positions would pass W, the lanes left load at once, and the
// positions left follow.
Runs Expected0231(uint32_t lanes, uint32_t width) {
  const uint32_t lanes_per_block = Up(lanes, width), positions_per_block = Up(width, lanes);
  Runs runs;
  uint32_t loaded = 0, done = 0, stored = 0;
  while (true) {
    const uint32_t block = std::min(lanes_per_block, lanes - loaded);
    AddRun(runs, 'L', block);
    loaded += block;
    const uint32_t end = done + positions_per_block;
    if (end > width) {
      stored = done;
      break;
    }
    AddRun(runs, 'S', end - done);
    if (loaded == lanes) {
      stored = end;
      break;
    }
    done = end;
    if (end >= width) {
      stored = done;
      break;
    }
  }
  AddRun(runs, 'L', lanes - loaded);
  AddRun(runs, 'S', width - stored);
  return runs;
}

// Order 0312 spreads the channel loads of the next window between the G column stores of the
// last: after each group of CeilDiv(G, rows of a window) column stores, up to CeilDiv(rows of a
// window, G) loads; the loads left follow, and the reporting last one.
Runs Expected0312(uint32_t groups, uint32_t loads, uint32_t window_rows) {
  const uint32_t loads_per_pass = Up(window_rows, groups);
  const uint32_t stores_per_pass = Up(groups, window_rows);
  Runs runs;
  uint32_t left = loads - 1;
  for (uint32_t group = 0; group < groups;) {
    const uint32_t stores = std::min(stores_per_pass, groups - group);
    AddRun(runs, 'S', stores);
    group += stores;
    const uint32_t taken = std::min(loads_per_pass, left);
    AddRun(runs, 'L', taken);
    left -= taken;
  }
  AddRun(runs, 'L', left + 1);
  return runs;
}

std::string Text(const Runs& runs) {
  std::string text;
  for (const auto& [kind, count] : runs) text += kind + std::to_string(count) + " ";
  return text;
}

// The loads of the next part and the stores of the last alternate in the blocks that the
// program's numbers give, whether the lanes divide the width, exceed it or not: in order 0231
// between chunks and windows (a unit of loads a lane, of stores a position), in order 0312
// between windows and batch items (a unit of loads a channel, of stores a column store).
TEST_F(PermuteLayer, SpreadsTheNextLoadsBetweenTheLastStoresInBlocks) {
  for (const auto& [c, h, w, bits] : {std::tuple{20, 400, 40, DataBitMode::k8Bit},
                                      {40, 700, 5, DataBitMode::k8Bit},
                                      {6, 2100, 9, DataBitMode::k16Bit},
                                      {300, 2, 1000, DataBitMode::k8Bit},
                                      {17, 1100, 1, DataBitMode::k8Bit},
                                      {16, 2100, 16, DataBitMode::k8Bit},
                                      {4, 2100, 6, DataBitMode::k8Bit}}) {
    SCOPED_TRACE(testing::Message() << "0231, " << c << " x " << h << " x " << w);
    MovementChain chain = Chain0231(c, h, w);
    chain.Node().m_data_bit_mode = chain.Consumer().m_data_bit_mode = bits;
    const Walk walk = Generate(chain);
    const std::vector<Runs> mixtures = Mixtures(walk, [&](const Step& step) -> UnitOf::result_type {
      if (const auto* load = step.inst->As<DataLoadInst>())
        return {{'L', load->mask_start.to_ulong()}};
      if (const auto* store = step.inst->As<DataStoreInst>()) {
        const uint32_t offset = step.gprs.Value(store->des_addr) - kChainOutputAddr;
        return {{'S', offset % m_plan.out_plane_stride / m_plan.out_row_stride}};
      }
      return std::nullopt;
    });
    EXPECT_FALSE(mixtures.empty());
    for (const Runs& runs : mixtures) {
      EXPECT_EQ(UnitsOf(runs, 'S'), uint32_t(w));
      EXPECT_EQ(Text(runs), Text(Expected0231(UnitsOf(runs, 'L'), w)));
    }
  }

  for (const auto& [c, h, w, bits] : {std::tuple{10, 8, 16, DataBitMode::k8Bit},
                                      {3, 40, 38, DataBitMode::k8Bit},
                                      {40, 1024, 10, DataBitMode::k8Bit},
                                      {3, 20, 5, DataBitMode::k16Bit},
                                      {40, 2048, 5, DataBitMode::k16Bit}}) {
    SCOPED_TRACE(testing::Message() << "0312, " << c << " x " << h << " x " << w);
    MovementChain chain = Chain0312(c, h, w);
    chain.Node().m_data_bit_mode = chain.Consumer().m_data_bit_mode = bits;
    const Walk walk = Generate(chain, {.gprs = {{REG_FLX_BATCH_NUM, 2}}});
    ASSERT_TRUE(m_plan.whole_map);
    const std::vector<Runs> mixtures = Mixtures(walk, [&](const Step& step) -> UnitOf::result_type {
      if (const auto* load = step.inst->As<DataLoadInst>())
        return {{'L', step.gprs.Value(load->src_ddr_addr0)}};
      if (const auto* pool = step.inst->As<PoolCalcInst>())
        return {{'S', pool->m_mask_start.to_ulong()}};
      return std::nullopt;
    });
    EXPECT_FALSE(mixtures.empty());
    const uint32_t groups =
        Up(std::min(m_plan.lanes_per_line, uint32_t(w)), bits == DataBitMode::k8Bit ? 4 : 1);
    for (const Runs& runs : mixtures) {
      EXPECT_EQ(UnitsOf(runs, 'S'), groups);
      EXPECT_EQ(Text(runs), Text(Expected0312(groups, UnitsOf(runs, 'L'), m_plan.window_rows)));
    }
  }
}

TEST_F(PermuteLayer, RefusesWhatItCannotGenerate) {
  const std::tuple<void (*)(MovementChain&), int32_t, const char*> kCases[] = {
      {[](MovementChain& m) { m.Node().m_input_op = true; }, 0xB1F02, "linear 8-bit input"},
      {[](MovementChain& m) { m.Node().m_next_nodes.clear(); }, 0xB1F02,
       "We must report to the user"},
      {[](MovementChain& m) { m.Node().m_output_addrs.push_back(0); }, 0xB1F03, "only one input"},
      {[](MovementChain& m) { m.Consumer().m_bond_type = BondType::kBond0; }, 0xB1F04, "BOND_1"},
      {[](MovementChain& m) { m.Node().m_bond_type = BondType::kBond4; }, 0xB1F04, "BOND_1"},
      {[](MovementChain& m) {
         m.Node().m_permute.order = {0, 1, 2, 3};
       },
       0xB1F02, "permutation order"},
      {[](MovementChain& m) { m.Node().m_input_height = 0; }, 0xB1F05, "cannot be empty"},
      {[](MovementChain& m) { m.Node().m_input_width = 16385; }, 0xB1F05,
       "Layer[node]'s intput width should not greater than 16384"},
      {[](MovementChain& m) { m.Consumer().m_data_bit_mode = DataBitMode::k16Bit; }, 0xB1F01,
       "input data bit mode[0] and output data bit mode[1] must be the same"},
  };
  for (const auto& [spoil, code, message] : kCases) {
    MovementChain chain = Chain0231(4, 3, 5);
    spoil(chain);
    ExpectRefused(m_workspace, Status{code}, message,
                  [&] { return PermuteBlockNode(chain.Node(), m_gprs).Generate(); });
  }

  MovementChain wide = Chain0312(4, 16385, 16);
  EXPECT_EQ(PermuteBlockNode(wide.Node(), m_gprs).Generate(), kFailure);
  EXPECT_THAT(m_workspace.Errors(), HasSubstr("Layer[node] the width[16385] exceeds 16384!"));
}

TEST_F(PermuteLayer, TheRecordDescribesThePermutedMap) {
  MovementChain chain = Chain0231(5, 3, 7);
  chain.Consumer().m_data_delta = 9;
  chain.Node().m_report_flag = ReportFlag::kToHost;
  Generate(chain);
  const DebugInfo& info = chain.Node().m_debug_infos.at(0);
  EXPECT_EQ(std::tuple(info.m_result_c, info.m_result_h, info.m_result_w), std::tuple(3u, 7u, 5u));
  EXPECT_EQ(info.m_row_ddr_size, 16u);
  EXPECT_EQ(info.m_output_delta, 9);
  EXPECT_EQ(info.m_report_flag, 1);
  EXPECT_EQ(info.m_batch_flag, 0);
}

}  // namespace
}  // namespace tarlen
