#include "instblocknode/pooling/pass_through_block_node.h"

#include <gmock/gmock.h>

#include <bitset>
#include <map>
#include <random>
#include <set>

#include "isa/visit.h"
#include "support/block_walk.h"
#include "support/fifo_loads.h"
#include "support/workspace.h"

namespace tarlen {
namespace {

constexpr uint32_t kInputAddr = 0x1000'0000, kOutputAddr = 0x4000'0000;

struct Shape {
  int32_t channels, height, width;
  int32_t block = 2;
  bool is_16bit = false;
  BondType input_bond = BondType::kBond1;
  BondType consumer_bond = BondType::kBond1;
};

std::ostream& operator<<(std::ostream& os, const Shape& s) {
  return os << s.channels << 'x' << s.height << 'x' << s.width << " block " << s.block
            << (s.is_16bit ? " 16 bit" : "") << " bonds " << static_cast<int>(s.input_bond) << ','
            << static_cast<int>(s.consumer_bond);
}

// A pass-through and a consumer that only decides the format of its result.
struct Layer {
  explicit Layer(const Shape& s) : node("reorg", OpType::kPassthrough), next("next", OpType::kNop) {
    node.m_pass_through = {s.channels * s.block * s.block, s.block, s.block};
    node.m_input_channel = s.channels;
    node.m_input_height = s.height;
    node.m_input_width = s.width;
    node.m_output_channel = s.channels * s.block * s.block;
    node.m_output_height = s.height / s.block;
    node.m_output_width = s.width / s.block;
    node.m_calc_type = s.is_16bit ? CalcType::k16Bit : CalcType::k8Bit;
    node.m_data_bit_mode = s.is_16bit ? DataBitMode::k16Bit : DataBitMode::k8Bit;
    node.m_bond_type = s.input_bond;
    node.m_align_bytes = 16;
    node.m_input_addrs = {kInputAddr};
    node.m_output_addrs = {kOutputAddr};
    next.m_data_bit_mode = node.m_data_bit_mode;
    next.m_bond_type = s.consumer_bond;
    node.m_next_nodes = {&next};
    next.m_prev_nodes = {&node};
  }

  OpNode node, next;
};

// Follows every plane's rows into the input buffer, and holds every calculation against the store
// before it: the offset that it reads, in the lanes of its engines, must land in the output
// channels that the store writes, and the half must hold the rows of its block.
class PassThroughModel {
 public:
  PassThroughModel(const Shape& shape, const OpNode& node) : m_shape(shape), m_node(node) {}

  void Run(const Walk& walk) {
    if (!ReplaySteps(walk, m_gprs, *this)) return;
    EXPECT_EQ(m_stored.size(), static_cast<size_t>(m_node.m_output_channel) * OutputRows());
    EXPECT_EQ(m_reported_stores, 1);
    EXPECT_TRUE(m_last_store_reported);
  }

  void Visit(const DataLoadInst& load) {
    const uint32_t ram = Get(load.des_ram_addr);
    if (m_block_complete) m_halves[m_loading_half = ram & 1].clear();
    m_block_complete = load.report_flag;

    const uint32_t pitch = CeilAlign(m_shape.width * PixelBytes(), 16);
    const uint32_t plane_bytes = pitch * m_shape.height;
    const uint32_t offset = Get(load.src_ddr_addr0) - kInputAddr;
    const uint32_t plane = offset / plane_bytes, top = offset % plane_bytes / pitch;
    const uint32_t rows = Get(load.data_len) / pitch;
    ASSERT_EQ(offset % plane_bytes % pitch, 0u);
    ASSERT_LE(top + rows, static_cast<uint32_t>(m_shape.height));

    const uint32_t lane = plane * PixelBytes();
    EXPECT_EQ(ram, m_loading_half + lane / 16 * 32);
    EXPECT_EQ(load.mask_start.to_ulong(), lane % 16);
    EXPECT_EQ(load.mask.to_ulong(), PixelBytes());
    EXPECT_TRUE(m_halves[m_loading_half].emplace(lane, std::pair(top, rows)).second);
  }

  void Visit(const DataStoreInst& store) {
    const uint32_t bond = store.m_bond == 0 ? 4 : store.m_bond;  // a bond of 4 is held as 0
    const uint32_t pitch = CeilAlign(m_node.m_output_width * bond * ElementBytes(), 16);
    const uint32_t plane_bytes = pitch * OutputRows();
    const uint32_t offset = Get(store.des_addr) - kOutputAddr;
    m_store_plane = offset / plane_bytes;
    m_store_bond = bond;
    m_top = offset % plane_bytes / pitch;
    m_rows = Get(store.data_h);
    ASSERT_LE(m_top + m_rows, OutputRows());
    EXPECT_EQ(Get(store.data_len) * 16, m_rows * pitch);
    EXPECT_EQ(Get(store.data_w), m_node.m_output_width);
    m_reported_stores += store.report_flag;
    m_last_store_reported = store.report_flag;
  }

  void Visit(const MatrixSetInst& set) { m_enabled[set.engine] = set.engine_valid; }

  void Visit(const PoolCalcInst& calc) {
    const uint32_t src = Get(calc.m_src_ram_addr_reg), half = src & 1, word = src >> 1;
    const uint32_t w_words = CeilDiv(m_shape.channels * CalcBytes(), 16);
    const uint32_t h_words = CeilDiv(m_shape.width, 16 * m_shape.block) * m_shape.block * w_words;
    const uint32_t dy = word / h_words, dx = word % h_words / w_words, group = word % w_words;
    ASSERT_LT(dy, static_cast<uint32_t>(m_shape.block));
    ASSERT_LT(dx, static_cast<uint32_t>(m_shape.block));
    EXPECT_EQ(calc.m_mode_flag, MAX_POOL);
    EXPECT_EQ(calc.m_pad_u, 0);
    EXPECT_EQ(calc.m_mask.to_ulong(), Engines() * CalcBytes());
    EXPECT_EQ(Get(calc.m_data_len_reg), CeilDiv(m_node.m_output_width, 16) * m_rows);

    const uint32_t first_lane = group * 16 + static_cast<uint32_t>(calc.m_mask_start.to_ulong());
    for (uint32_t engine = 0; engine < m_enabled.count(); ++engine) {
      const uint32_t channel = first_lane / CalcBytes() + engine;
      ASSERT_LT(channel, static_cast<uint32_t>(m_shape.channels));
      const uint32_t expected = (dy * m_shape.block + dx) * m_shape.channels + channel;
      const uint32_t written = m_store_plane * m_store_bond + engine;
      EXPECT_EQ(written, expected) << "offset " << dy << ',' << dx << " channel " << channel;
      for (uint32_t row = m_top; row < m_top + m_rows; ++row)
        EXPECT_TRUE(m_stored.insert({written, row}).second) << written << " row " << row;

      // The plane that holds the channel must hold the input rows of the stored output rows.
      const uint32_t plane_lane = channel * CalcBytes() / PixelBytes() * PixelBytes();
      const auto rows = m_halves[half].find(plane_lane);
      ASSERT_NE(rows, m_halves[half].end()) << "channel " << channel;
      EXPECT_EQ(rows->second, std::pair(m_top * m_shape.block, m_rows * m_shape.block));
      EXPECT_EQ(Get(calc.m_data_h_extent_reg), m_rows * m_shape.block);
    }
  }

  void Visit(const auto& /*other*/) {}

 private:
  uint32_t Get(GprId gpr) const { return m_gprs.Value(gpr); }
  uint32_t OutputRows() const { return m_node.m_output_height; }
  uint32_t Engines() const { return m_shape.is_16bit ? 1 : 4; }
  uint32_t ElementBytes() const { return m_shape.is_16bit ? 2 : 1; }
  uint32_t CalcBytes() const { return ElementBytes(); }
  uint32_t PixelBytes() const { return ElementBytes() * static_cast<uint32_t>(m_shape.input_bond); }

  const Shape& m_shape;
  const OpNode& m_node;
  Registers m_gprs;

  std::map<uint32_t, std::pair<uint32_t, uint32_t>> m_halves[2];  // first lane: top, rows
  uint32_t m_loading_half = 0;
  bool m_block_complete = true;
  std::bitset<4> m_enabled;

  uint32_t m_store_plane = 0, m_store_bond = 1, m_top = 0, m_rows = 0;
  std::set<std::pair<uint32_t, uint32_t>> m_stored;  // output channel, row
  int m_reported_stores = 0;
  bool m_last_store_reported = false;
};

void ExpectRearranges(const Shape& shape) {
  SCOPED_TRACE(testing::Message() << shape);
  Layer layer(shape);
  GPRManager gprs;
  PassThroughBlockNode block(layer.node, gprs);
  PassThroughModel(shape, layer.node).Run(GenerateAndWalk(block));
  PassThroughModel(shape, layer.node)
      .Run(WalkBlock(block, {.polling = Polling::kLoaderReadyFirst}));
}

class PassThrough : public testing::Test {
  Workspace m_workspace;
};

TEST_F(PassThrough, EveryOffsetLandsInItsOutputChannels) {
  using enum BondType;
  for (const Shape& shape : std::vector<Shape>{
           {64, 26, 26},                            // one block
           {64, 200, 64},                           // ping-pong blocks, loaded in groups
           {6, 16, 16},                             // two engines in the last pair
           {40, 300, 100, 2, true},                 // 16 bit, ping-pong
           {20, 12, 12, 3, true},                   // 16 bit, a 3 x 3 block
           {1, 8, 8, 1},                            // a 1 x 1 block
           {256, 8, 512, 2},                        // blocks without ping-pong
           {32, 40, 40, 2, false, kBond4},          // bonded input
           {32, 40, 40, 2, false, kBond1, kBond4},  // and output
           {6, 40, 40, 2, false, kBond1, kBond4},   // which six channels cannot fill
       }) {
    ExpectRearranges(shape);
  }
}

TEST_F(PassThrough, SoDoesEveryOffsetOfRandomShapes) {
  std::mt19937 random(7);
  const auto pick = [&](int32_t low, int32_t high) -> int32_t {
    return low + random() % (high - low + 1);
  };
  for (int i = 0; i < 100 && !HasFailure(); ++i) {
    Shape shape{.channels = pick(0, 1) ? pick(1, 9) : pick(10, 150)};
    shape.block = pick(1, 4);
    shape.height = shape.block * pick(1, 120);
    shape.width = shape.block * pick(1, 80);
    shape.is_16bit = pick(0, 3) == 0;
    ExpectRearranges(shape);
  }
}

// Without ping-pong a block is loaded once the one before is computed, and the read cursor goes
// back to the block's first row behind its loads, behind the last block's too.
TEST_F(PassThrough, LeavesTheReadCursorAtTheLastBlockItLoads) {
  // Rows of 256 channels and 1024 columns take the whole buffer two at a time.
  constexpr uint32_t kPlanes = 256, kBlocks = 4;
  Layer layer({kPlanes, 8, 1024, 2});
  GPRManager gprs;
  PassThroughBlockNode block(layer.node, gprs);
  const Walk walk = GenerateAndWalk(block);
  const std::vector<Step> loads = walk.StepsOf<DataLoadInst>();
  ASSERT_EQ(loads.size(), kPlanes * kBlocks);
  const Step& last_block = loads[loads.size() - kPlanes];
  const GprId cursor = last_block.inst->As<DataLoadInst>()->src_ddr_addr0;
  EXPECT_EQ(walk.gprs.Value(cursor), last_block.gprs.Value(cursor));
}

TEST_F(PassThrough, GivesAConsumerInBondsOfFourOnlyWholeBonds) {
  Layer layer({6, 40, 40, 2, false, BondType::kBond1, BondType::kBond4});
  GPRManager gprs;
  PassThroughBlockNode block(layer.node, gprs);
  GenerateAndWalk(block);
  EXPECT_EQ(layer.next.m_bond_type, BondType::kBond1);
  EXPECT_FALSE(layer.node.m_debug_infos.at(0).m_bond_flag);
}

TEST_F(PassThrough, DescribesThePickedPixelInItsTableRows) {
  Layer layer({40, 26, 26, 2, false, BondType::kBond4});
  GPRManager gprs;
  PassThroughBlockNode block(layer.node, gprs);
  GenerateAndWalk(block);

  const IBDParaTableItem& in = block.GetIbdTable().at(0);
  EXPECT_EQ(std::tuple(in.m_din_width, in.m_align_bytes, in.m_din_w_ram_offset,
                       in.m_din_h_ram_offset, in.m_width_step),
            std::tuple(104u, 7u, 3u, 6u, uint8_t{2}));
  const DoutMivoParaTableItem& out = block.GetDoutTable().at(0);
  EXPECT_EQ(std::tuple(out.m_kernel_width, out.m_kernel_height, out.m_conv_stride_w,
                       out.m_conv_stride_h, out.m_pad_r_locate, out.m_cal_round_num),
            std::tuple(1, 1, 2, 2, 26, 1u));
}

// A producer right before the layer streams the whole map into one half of the buffer, which holds
// 1024 / 5 = 204 rows of 16 channels at width 80.
TEST_F(PassThrough, TakesAMapThatHalfTheBufferHoldsFromTheProducer) {
  struct Case {
    int32_t height;
    bool ping;  // the producer's data lands in half 0
    bool accepted;
  };
  for (const Case& c :
       std::vector<Case>{{204, true, true}, {204, false, true}, {205, true, false}}) {
    SCOPED_TRACE(testing::Message() << c.height << (c.ping ? " ping" : " pong"));
    Layer layer({16, c.height, 80, 1});
    OpNode producer("producer", OpType::kConvolution);
    producer.m_id = 1;
    producer.m_calc_type = CalcType::k8Bit;
    producer.m_next_nodes = {&layer.node};
    layer.node.m_id = 2;
    layer.node.m_prev_nodes = {&producer};
    layer.node.SetM2MPingFlag(c.ping);
    GPRManager gprs;
    PassThroughBlockNode block(layer.node, gprs);

    BondType word = BondType::kBond1;
    ASSERT_EQ(block.IsM2M(word), kOk);
    ASSERT_EQ(layer.node.m_m2m_flag, c.accepted);
    if (!c.accepted) continue;
    EXPECT_EQ(layer.node.m_bond_type, BondType::kBond4);  // an 8-bit convolution bonds four

    const Walk walk = GenerateAndWalk(block);
    EXPECT_TRUE(block.GetIbdTable().empty());
    EXPECT_TRUE(walk.StepsOf<DataLoadInst>().empty());
    const std::vector<Step> calcs = walk.StepsOf<PoolCalcInst>();
    ASSERT_FALSE(calcs.empty());
    const auto& first = *calcs.front().inst->As<PoolCalcInst>();
    EXPECT_EQ(calcs.front().gprs[first.m_src_ram_addr_reg], c.ping ? 0u : 1u);
  }
}

// The producer's channels come in bonds of four from an 8-bit convolution, one by one from an
// element-wise layer; a whole plane of 204 rows of 80 positions each.
TEST_F(PassThrough, LoadsWhatTheProducerHandsOverIntoTheLanesOfConsecutiveWords) {
  struct Case {
    OpType producer;
    uint32_t lanes;
    std::vector<uint32_t> counts;
  };
  for (const Case& c : std::vector<Case>{{OpType::kConvolution, 4, {3, 4, 10, 16}},
                                         {OpType::kEltwise, 1, {3, 16, 20, 40}}}) {
    for (const uint32_t count : c.counts) {
      Layer layer({16, 204, 80, 1});
      OpNode producer("producer", c.producer);
      producer.m_id = 1;
      producer.m_calc_type = CalcType::k8Bit;
      producer.m_next_nodes = {&layer.node};
      layer.node.m_id = 2;
      layer.node.m_prev_nodes = {&producer};
      GPRManager gprs;
      PassThroughBlockNode block(layer.node, gprs);
      BondType word = BondType::kBond1;
      ASSERT_EQ(block.IsM2M(word), kOk);
      ASSERT_TRUE(layer.node.m_m2m_flag);
      IBDParaTableItem row;  // which the producer asks for before the loads
      ASSERT_EQ(block.M2MSetIBDPara(row), kOk);
      ExpectFifoLoads(block, count, c.lanes, 80 * c.lanes * 204);
    }
  }
}

TEST(PassThroughRefuses, WhatTheEnginesCannotTake) {
  struct Case {
    void (*change)(OpNode&);
    Status status;
    const char* message;
  };
  for (const Case& c : std::vector<Case>{
           {[](OpNode& n) { n.m_pass_through.block_width = 0; }, Status{0xB2902},
            "stride values are not correct, stride_w = 0, stride_h = 2"},
           {[](OpNode& n) { n.m_bond_type = BondType::kBond0; }, Status{0xB2903},
            "input bond type is not correct, return = 0"},
           {[](OpNode& n) { n.m_calc_type = CalcType::k16Bit; }, Status{0xB2905},
            "input data bit is 8 bit, calc type should be 8 bit"},
           {[](OpNode& n) { n.m_input_addrs.clear(); }, Status{0xB290A},
            "old or new addr is not set"},
           // The row's byte holds a block width of 256 as a stride of 0.
           {[](OpNode& n) {
              n.m_pass_through = {.num_output = 256, .block_height = 1, .block_width = 256};
              n.m_input_channel = 1;
              n.m_input_height = n.m_output_height = 2;
              n.m_input_width = 256;
              n.m_output_width = 1;
              n.m_output_channel = 256;
            },
            kFailure, "ERROR: RUN FAILURE in instblocknode/pass_through_block_node:"},
       }) {
    const Workspace workspace;
    Layer layer({16, 16, 16});
    c.change(layer.node);
    GPRManager gprs;
    ExpectRefused(workspace, c.status, c.message,
                  [&] { return PassThroughBlockNode(layer.node, gprs).Generate(); });
  }
}

}  // namespace
}  // namespace tarlen
