#include "instblocknode/pooling/pass_through_block_node.h"

#include <gmock/gmock.h>

#include <bitset>
#include <map>
#include <random>
#include <set>

#include "isa/visit.h"
#include "support/block_walk.h"
#include "support/fifo_loads.h"
#include "support/machine_model.h"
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

// Where element (channel, row, column) of a map lies: in planes of rows, or with four channels to
// a position in a bond of four.
uint64_t ElementAt(uint64_t base, uint32_t channels, uint32_t height, uint32_t width,
                   uint32_t bytes, BondType bond, uint32_t channel, uint32_t row, uint32_t column) {
  const uint32_t bonded = bond == BondType::kBond4 ? 4 : 1;
  const uint64_t pitch = CeilAlign(width * bonded * bytes, 16);
  const uint64_t plane = channel / bonded, in_bond = channel % bonded;
  EXPECT_LT(channel, channels);
  return base + (plane * height + row) * pitch + (uint64_t{column} * bonded + in_bond) * bytes;
}

// Runs the layer on the model of the machine, with each timing of the engines that its polls can
// see, and expects each output element to be stored once, as the pooling of a window of one cell:
// output channel (dy × block width + dx) × C + c at row y and column x is input channel c at row
// y × block height + dy and column x × block width + dx, the offsets in row-major order one after
// another in the output channels. The layer's very last store reports.
void ExpectRearranges(const Shape& shape) {
  SCOPED_TRACE(testing::Message() << shape);
  Layer layer(shape);
  GPRManager gprs;
  PassThroughBlockNode block(layer.node, gprs);
  ASSERT_EQ(block.Generate(), kOk);
  EXPECT_TRUE(gprs.GetAllUsedGpr().empty());
  const auto channels = static_cast<uint32_t>(shape.channels);
  const auto height = static_cast<uint32_t>(shape.height);
  const auto width = static_cast<uint32_t>(shape.width);
  const auto block_size = static_cast<uint32_t>(shape.block);
  const uint32_t bytes = shape.is_16bit ? 2 : 1;
  const Format format = shape.is_16bit ? Format::kLog16 : Format::kLog8;
  const uint32_t out_c = channels * block_size * block_size;
  const uint32_t out_h = height / block_size, out_w = width / block_size;
  // A consumer in bonds of four takes only whole bonds.
  const BondType out_bond = channels % 4 ? BondType::kBond1 : shape.consumer_bond;
  const bool both_timings = TimingsDiffer(block);
  for (const Polling polling : {Polling::kEngineDoneFirst, Polling::kLoaderReadyFirst}) {
    if (polling == Polling::kLoaderReadyFirst && !both_timings) break;
    const TableRowsAt rows = LayOutRows(block);
    const uint32_t dout_row = *std::ranges::find_if(
        rows.addresses, [&](uint32_t address) { return rows.dout(address) != nullptr; });
    Machine machine(rows);
    machine.strict = machine.once_per_layer_run = true;
    const uint32_t in_planes =
        shape.input_bond == BondType::kBond4 ? CeilDiv(channels, 4) : channels;
    machine.PutExtent(
        kInputAddr,
        kInputAddr + uint64_t{in_planes} * height *
                         CeilAlign(width * bytes * static_cast<uint32_t>(shape.input_bond), 16));
    for (uint32_t c = 0; c < channels; ++c)
      for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x)
          machine.Put(
              ElementAt(kInputAddr, channels, height, width, bytes, shape.input_bond, c, y, x),
              {.value = Value::Exact(0), .format = format});
    WalkOptions options{.polling = polling};
    machine.Attach(options);
    const Walk walk = WalkBlock(block, options);
    machine.Finish();
    ASSERT_EQ(walk.fault, "");
    ASSERT_EQ(machine.fault, "");

    size_t failures = 0;
    for (uint32_t oc = 0; oc < out_c && failures < 5; ++oc) {
      const uint32_t offset = oc / channels, c = oc % channels;
      const uint32_t dy = offset / block_size, dx = offset % block_size;
      for (uint32_t y = 0; y < out_h && failures < 5; ++y) {
        for (uint32_t x = 0; x < out_w && failures < 5; ++x) {
          const Cell* cell =
              machine.At(ElementAt(kOutputAddr, out_c, out_h, out_w, bytes, out_bond, oc, y, x));
          const Origin* origin = cell ? machine.OriginOf(cell->value) : nullptr;
          const uint64_t picked =
              ElementAt(kInputAddr, channels, height, width, bytes, shape.input_bond, c,
                        y * block_size + dy, x * block_size + dx);
          if (cell && cell->writes == 1 && cell->format == format && origin &&
              origin->what == std::string_view(kPooledWindow) &&
              origin->numbers.at(0) == static_cast<int64_t>(MAX_POOL) &&
              origin->numbers.at(3) == dout_row && origin->cells.size() == 1 &&
              origin->cells[0] == picked)
            continue;
          ++failures;
          ADD_FAILURE() << "output " << oc << ", " << y << ", " << x << ": "
                        << (!cell     ? "never stored"
                            : !origin ? "stored as " + machine.Unknown(cell->value)
                            : cell->writes != 1
                                ? "stored " + std::to_string(cell->writes) + " times"
                                : "picked from " + std::to_string(origin->cells.size()) +
                                      " cells, not " + std::to_string(picked) +
                                      " alone, or by another row");
        }
      }
    }
    // Nothing else is written: the stores write the rows of the output's planes, padding and all,
    // and an engine that is on has a channel to store.
    const uint32_t bonded = out_bond == BondType::kBond4 ? 4 : 1;
    EXPECT_EQ(machine.StoredCells(),
              size_t{out_c} / bonded * out_h * (CeilAlign(out_w * bonded * bytes, 16) / bytes));
    ExpectOnlyTheLastStoreReports(walk);
  }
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

// The model follows every element of a map through the buffer, so that the maps here take at most
// kMapBytes; the table above has the large ones, with their many blocks.
TEST_F(PassThrough, SoDoesEveryOffsetOfRandomShapes) {
  constexpr int64_t kMapBytes = 96 << 10;
  std::mt19937 random(7);
  const auto pick = [&](int32_t low, int32_t high) -> int32_t {
    return low + random() % (high - low + 1);
  };
  for (int i = 0; i < 100 && !HasFailure(); ++i) {
    Shape shape{.channels = pick(0, 1) ? pick(1, 9) : pick(10, 150)};
    shape.block = pick(1, 4);
    shape.is_16bit = pick(0, 3) == 0;
    // A map too large has its shape picked again, and every fourth time half the channels.
    for (int tries = 0;; ++tries) {
      shape.height = shape.block * pick(1, 120);
      shape.width = shape.block * pick(1, 80);
      const int64_t bytes = int64_t{shape.channels} * shape.height * shape.width;
      if (bytes * (shape.is_16bit ? 2 : 1) <= kMapBytes) break;
      if (tries % 4 == 3) shape.channels = std::max(1, shape.channels / 2);
    }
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
