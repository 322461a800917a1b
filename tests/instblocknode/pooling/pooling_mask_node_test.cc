#include "instblocknode/pooling/pooling_mask_node.h"

#include <gmock/gmock.h>

#include <optional>
#include <random>
#include <set>

#include "global/public_functions/ceil.h"
#include "isa/visit.h"
#include "support/block_walk.h"
#include "support/layer_values.h"
#include "support/workspace.h"

namespace tarlen {
namespace {

constexpr uint32_t kInputAddr = 0x1000'0000, kOutputAddr = 0x4000'0000;
constexpr uint32_t kPositions = 4;  // of a 2 x 2 window

// The map as the mask node sees it: W channels along the width, C planes and H rows.
struct Shape {
  int32_t width, planes, rows;
  DataBitMode mode = DataBitMode::k8Bit;
  int32_t align = 16;
};

struct MaskLayer {
  explicit MaskLayer(const Shape& s);

  OpNode permute{"permute", OpType::kPermute};
  OpNode node{"mask", OpType::kMaxPoolingMask};
  OpNode upsample{"upsample", OpType::kUpsample};
};

std::ostream& operator<<(std::ostream& os, const Shape& s) {
  return os << s.width << " channels, " << s.planes << 'x' << s.rows << " mode "
            << static_cast<int>(s.mode) << " align " << s.align;
}

MaskLayer::MaskLayer(const Shape& s) {
  node.m_input_width = s.width;
  node.m_input_channel = s.planes;
  node.m_input_height = s.rows;
  node.m_data_bit_mode = s.mode;
  node.m_align_bytes = s.align;
  node.m_input_addrs = {kInputAddr};
  node.m_output_addrs = {kOutputAddr};
  node.m_prev_nodes = {&permute};
  node.m_next_nodes = {&upsample};
  permute.m_next_nodes = {&node};
  upsample.m_prev_nodes = {&node};
}

class PoolingMask : public testing::Test {
  Workspace m_workspace;
};

// Values that every format holds exactly, so that equal ones stay equal through the conversion of
// the load: zero and powers of two, of both signs, with many ties.
constexpr double kValues[] = {-2, 0, 1, 2, 4};
// In place of a seed: windows that hold every order of four values.
constexpr uint32_t kEveryWindow = 0;

void ExpectMarksFirstMaximum(const Shape& s, uint32_t seed) {
  SCOPED_TRACE(testing::Message() << s << ", seed " << seed);
  MaskLayer layer(s);

  const Format format = FormatOf(s.mode);
  const auto width = static_cast<uint32_t>(s.width), planes = static_cast<uint32_t>(s.planes),
             rows = static_cast<uint32_t>(s.rows);
  const uint32_t input_pitch = CeilAlign(width * BytesOf(format), static_cast<uint32_t>(s.align));
  const MapInMemory input{.address = kInputAddr,
                          .channels = planes,
                          .height = rows,
                          .width = width,
                          .format = format,
                          .delta = 0,
                          .row_pitch = input_pitch,
                          .plane_pitch = input_pitch * rows};
  std::mt19937 random(seed);
  std::vector<double> values(input.Count());
  for (double& value : values) value = kValues[random() % std::size(kValues)];
  if (seed == kEveryWindow) {
    // Window w holds in position k digit k of w in base 4, so that 256 windows hold every order.
    for (uint32_t i = 0; i < input.Count(); ++i) {
      const uint32_t channel = i % width, row = i / width % rows, plane = i / (width * rows);
      const uint32_t window = row / 2 * width + channel, position = plane % 2 * 2 + row % 2;
      values[i] = kValues[1 + (window >> (2 * position) & 3)];
    }
  }

  // One block of marks for each position of the window, of the windows' planes and rows; each
  // mark is a byte, 1 where the position holds the first maximum of its window and 0 elsewhere.
  const uint32_t output_pitch = CeilAlign(width, static_cast<uint32_t>(s.align));
  const MapInMemory marks{.address = kOutputAddr,
                          .channels = kPositions * (planes / 2),
                          .height = rows / 2,
                          .width = width,
                          .format = Format::kLog8,
                          .delta = 0,
                          .row_pitch = output_pitch,
                          .plane_pitch = output_pitch * (rows / 2)};
  std::vector<double> expected(marks.Count());
  for (uint32_t plane = 0; plane < planes / 2; ++plane) {
    for (uint32_t row = 0; row < rows / 2; ++row) {
      for (uint32_t channel = 0; channel < width; ++channel) {
        uint32_t first = 0;
        double window[kPositions];
        for (uint32_t k = 0; k < kPositions; ++k) {
          const uint32_t at = ((2 * plane + k / 2) * rows + 2 * row + k % 2) * width + channel;
          window[k] = values[at];
          if (window[k] > window[first]) first = k;
        }
        const uint32_t block = plane * (rows / 2) + row;
        for (uint32_t k = 0; k < kPositions; ++k)
          expected[(k * (planes / 2) * (rows / 2) + block) * width + channel] = k == first;
      }
    }
  }

  GPRManager gprs;
  PoolingMaskNode block(layer.node, gprs);
  const LayerInput inputs[] = {{input, values}};
  const std::unique_ptr<Machine> machine = RunOnMachine(block, inputs);
  ASSERT_TRUE(machine);
  EXPECT_EQ(ExpectMap(*machine, marks, expected), 0u);
  EXPECT_EQ(machine->StoredCells(), marks.Count()) << "stores beside the marks";
}

// Its comparisons, logic and stores run on the model of the machine. Between the loads and stores
// of a block and the comparisons, whose results come back as lines of 4096 bytes with no rest,
// the node sets the buffer's row and the output unit's rest again; the shapes make each of these
// matter: rows longer than the results' line, and mask rows with rest bytes.
TEST_F(PoolingMask, MarksTheFirstMaximumOfEveryWindow) {
  ExpectMarksFirstMaximum({64, 2, 8}, kEveryWindow);
  for (const Shape& shape : std::vector<Shape>{
           {64, 2, 8},                           // a single block
           {200, 4, 80},                         // blocks of 38, 38 and 4 rows
           {20, 6, 6, DataBitMode::k16Bit, 32},  // a block for each pair of planes
           {4096, 2, 4},                         // two rows a block
           {30, 2, 2, DataBitMode::k32Bit},      // one block
           {1040, 2, 8, DataBitMode::k32Bit},    // blocks of 6 and 2 rows of 4160 bytes
           {20, 4, 6, DataBitMode::k8Bit, 64},   // mask rows of 20 bytes and 2 units of rest
       }) {
    for (const uint32_t seed : {1u, 2u}) ExpectMarksFirstMaximum(shape, seed);
  }
}

// The store height of a returning result is free again before the load takes its offset.
TEST_F(PoolingMask, ReturnsEachResultThroughTheSameScratchRegister) {
  const Shape shape{64, 4, 4};
  MaskLayer layer(shape);
  GPRManager gprs;
  PoolingMaskNode block(layer.node, gprs);
  const Walk walk = GenerateAndWalk(block);
  ASSERT_EQ(walk.fault, "");

  size_t returns = 0;
  std::optional<GprId> store_height;
  for (const Step& step : walk.steps) {
    if (const auto* store = dynamic_cast<const DataStoreInst*>(step.inst);
        store && store->output_mode == OUT_M2M_DIRECT_MODE)
      store_height = store->data_h;
    if (const auto* load = dynamic_cast<const DataLoadInst*>(step.inst);
        load && load->in_mode == IN_M2M_DIRECT_MODE) {
      ASSERT_TRUE(store_height);
      EXPECT_EQ(load->ddr_addr_offset, *store_height);
      store_height.reset();
      ++returns;
    }
  }
  EXPECT_EQ(returns, 2u * 28);
}

// A statement's partial results are given back at its end, and the register manager hands out the
// lowest free register. So the partial results of one statement, such as the DDR address of a
// block's row, hold registers of their own until its move, and the variables assigned after it
// take the registers of those partial results, the first one's first.
TEST_F(PoolingMask, AStatementsPartialResultsAreGivenBackAtItsEnd) {
  const Shape shape{200, 4, 80};  // blocks of 38, 38 and 4 rows
  MaskLayer layer(shape);
  GPRManager gprs;
  PoolingMaskNode block(layer.node, gprs);
  GenerateAndWalk(block);
  const InstEmitter::InstList& insts = block.GetInstList();

  size_t loads = 0, stores = 0, comparisons = 0;
  for (size_t at = 0; at < insts.size(); ++at) {
    // low = row * stride + start + plane * plane_bytes; high = 0.
    const auto* load = insts[at]->As<DataLoadInst>();
    if (load && load->in_mode == IN_INTER_TEMP_MODE) {
      ++loads;
      const std::vector<GprId> low = PartialsMovedInto(insts, at, load->src_ddr_addr0);
      ASSERT_EQ(low.size(), 4u) << at;
      EXPECT_TRUE(AllDistinct(low)) << at;
      EXPECT_EQ(load->src_ddr_addr1, low[0]) << at;
    }
    // ddr = plane * half_plane + base + row * half_stride + block; len = height * units;
    // vector_len = height * W; width = W.
    const auto* store = insts[at]->As<DataStoreInst>();
    if (store && store->output_mode == OUT_INTER_TEMP_MODE) {
      ++stores;
      const std::vector<GprId> ddr = PartialsMovedInto(insts, at, store->des_addr);
      ASSERT_EQ(ddr.size(), 5u) << at;
      EXPECT_TRUE(AllDistinct(ddr)) << at;
      EXPECT_EQ(store->data_len, ddr[1]) << at;
      EXPECT_EQ(store->data_w, ddr[0]) << at;
    }
    // A comparison copies its store length out of the statement's result: the load length then
    // takes the register of the statement's second partial result. The position comparisons set
    // their destination just before, in a statement of two partial results.
    if (insts[at]->As<VVGTInst>() || insts[at]->As<VVEQInst>()) {
      ++comparisons;
      // The result goes out with a store and comes back with a load, each just before.
      ASSERT_GE(at, 3u);
      const auto* back = insts[at - 1]->As<DataLoadInst>();
      const auto* out = insts[at - 3]->As<DataStoreInst>();
      ASSERT_TRUE(back && out) << at;
      const std::vector<GprId> store_len = PartialsMovedInto(insts, at, out->data_len);
      ASSERT_EQ(store_len.size(), 4u) << at;
      EXPECT_TRUE(AllDistinct(store_len)) << at;
      EXPECT_EQ(back->data_len, store_len[1]) << at;
      if (insts[at]->As<VVGTInst>()) {
        const std::vector<GprId> des = PartialsMovedInto(insts, at, back->des_ram_addr);
        ASSERT_EQ(des.size(), 2u) << at;
        EXPECT_EQ(store_len[0], des[0]) << at;
      }
    }
  }
  // Each pass of a generated loop is counted once.
  EXPECT_EQ(loads, 2u * (kPositions + 1));  // the last position loads its last row apart
  EXPECT_EQ(stores, 2u * kPositions);
  EXPECT_EQ(comparisons, 2u * 13);
}

// Each pointer takes its register when the layer first moves 0 into it: the row pointer, the plane
// pointer, then the row, plane, row count and half of the first block, on six fresh registers.
TEST_F(PoolingMask, TakesItsPointersInTheOrderOfTheirFirstMoves) {
  const Shape shape{16, 4, 1030};  // three blocks of rows in each pair of planes
  MaskLayer layer(shape);
  GPRManager gprs;
  PoolingMaskNode block(layer.node, gprs);
  const Walk walk = GenerateAndWalk(block);
  ASSERT_EQ(walk.fault, "");

  const auto& insts = block.GetInstList();
  const auto tables_loaded = std::ranges::find_if(insts, [loads = 0](const auto& inst) mutable {
    return inst->template As<TableLoadInst>() && ++loads == 2;
  });
  std::vector<GprId> zeroed;
  for (auto inst = tables_loaded; inst != insts.end() && zeroed.size() < 6; ++inst) {
    const auto* move = (*inst)->As<GPRMoveInst>();
    if (move && move->mode_flag == IMMED_TO_GPR && move->src_addr.bits == 0)
      zeroed.push_back(move->des_addr);
  }
  ASSERT_EQ(zeroed.size(), 6u);
  EXPECT_TRUE(std::ranges::is_sorted(zeroed) && std::ranges::adjacent_find(zeroed) == zeroed.end())
      << testing::PrintToString(zeroed);

  // The row pointer steps by a block of rows, the plane pointer by a pair of planes.
  std::set<GprId> row_steps, plane_steps;
  for (const auto& inst : insts) {
    const auto* add = inst->As<SSAddInst>();
    if (!add || !add->m_src_reg1.is_immediate || add->m_des_reg0 != add->m_src_reg0) continue;
    if (add->m_src_reg1.bits == block.GetRowsPerBlock()) row_steps.insert(add->m_des_reg0);
    if (add->m_src_reg1.bits == 2) plane_steps.insert(add->m_des_reg0);
  }
  EXPECT_EQ(row_steps, std::set{zeroed[0]});
  EXPECT_EQ(plane_steps, std::set{zeroed[1]});
}

TEST(PoolingMaskRefuses, WhatItCannotMark) {
  struct Case {
    Shape shape;
    void (*change)(MaskLayer&);
    Status status;
    const char* message;
  };
  const Shape fine{64, 4, 4};
  for (const Case& c : std::vector<Case>{
           {fine, [](MaskLayer& l) { l.node.m_prev_nodes.clear(); }, Status{0xB2E01},
            "cannot be first input layer"},
           {fine, [](MaskLayer& l) { l.node.m_next_nodes.clear(); }, Status{0xB2E02},
            "We must report to the user when there is no next layer.\n"},
           {fine,
            [](MaskLayer& l) {
              l.upsample.m_bond_type = BondType::kBond4;
              l.permute.m_bond_type = BondType::kBond4;
            },
            Status{0xB2E04}, "cannot support Bond4 output type data"},
           {{64, 3, 4}, nullptr, Status{0xB2E05}, "must be even"},
           {{64, 4, 5}, nullptr, Status{0xB2E05}, "must be even"},
           {{4097, 2, 2}, nullptr, Status{0xB2E06}, "Number of Channels must less than 4096"},
           {{0, 2, 2}, nullptr, Status{0xB2E07}, "Shape cannot be empty."},
       }) {
    const Workspace workspace;
    MaskLayer layer(c.shape);
    if (c.change) c.change(layer);
    GPRManager gprs;
    ExpectRefused(workspace, c.status, c.message,
                  [&] { return PoolingMaskNode(layer.node, gprs).Generate(); });
  }
}

}  // namespace
}  // namespace tarlen
