#include "instblocknode/core/conv_block_node.h"

#include <gmock/gmock.h>

#include <map>
#include <random>

#include "isa/visit.h"
#include "support/block_walk.h"
#include "support/window_layer_model.h"
#include "support/workspace.h"

namespace tarlen {
namespace {

using testing::HasSubstr;

constexpr uint32_t kInputAddr = 0x1000'0000, kOutputAddr = 0x4000'0000;

struct Shape {
  int32_t channels, height, width, outputs;
  int32_t kernel = 3, stride = 1, pad = 1;
  bool deconv = false;
  bool is_16bit = false;
  int32_t align = 16;
};

std::ostream& operator<<(std::ostream& os, const Shape& s) {
  return os << s.channels << 'x' << s.height << 'x' << s.width << " to " << s.outputs << " k"
            << s.kernel << " s" << s.stride << " p" << s.pad << (s.deconv ? " deconv" : "")
            << (s.is_16bit ? " 16 bit" : "") << " align " << s.align;
}

OpNode MakeConv(const Shape& s) {
  OpNode node("conv", s.deconv ? OpType::kDeconvolution : OpType::kConvolution);
  const auto output_of = [&](int32_t input) {
    return s.deconv ? (input - 1) * s.stride + s.kernel - 2 * s.pad
                    : (input + 2 * s.pad - s.kernel) / s.stride + 1;
  };
  // The far pad is what the last window reaches.
  const auto far_pad = [&](int32_t input) {
    return s.deconv ? s.pad : (output_of(input) - 1) * s.stride + s.kernel - input - s.pad;
  };
  node.m_input_channel = s.channels;
  node.m_input_height = s.height;
  node.m_input_width = s.width;
  node.m_output_channel = s.outputs;
  node.m_output_height = output_of(s.height);
  node.m_output_width = output_of(s.width);
  node.m_kernel_h = node.m_kernel_w = node.m_dilated_kernel_h = node.m_dilated_kernel_w = s.kernel;
  node.m_stride_h = node.m_stride_w = s.stride;
  node.m_pad_up = node.m_pad_left = s.pad;
  node.m_pad_down = far_pad(s.height);
  node.m_pad_right = far_pad(s.width);
  node.m_calc_type = s.is_16bit ? CalcType::k16Bit : CalcType::k8Bit;
  node.m_data_bit_mode = s.is_16bit ? DataBitMode::k16Bit : DataBitMode::k8Bit;
  node.m_align_bytes = s.align;
  node.m_input_addrs = {kInputAddr};
  node.m_output_addrs = {kOutputAddr};
  return node;
}

// The index lies at address 0, and gives each group its number as its address.
WalkOptions WithIndex(Polling polling = Polling::kEngineDoneFirst) {
  return {.load_word = [](const Step&, Word address, uint32_t) { return Word(*address / 8); },
          .polling = polling};
}

// Follows rows and kernels into the on-chip memories, and holds every calculation against the
// store before it: the buffer must have just the rows that its windows need, and the engines the
// kernels of its channels.
class ConvModel : public WindowLayerModel<ConvModel> {
 public:
  ConvModel(const Shape& shape, const OpNode& node) : WindowLayerModel(node), m_shape(shape) {}

  using WindowLayerModel::Visit;

  void Loaded(const DataLoadInst& load, uint32_t channel, uint32_t top, uint32_t rows) {
    for (uint32_t row = top; row < top + rows; ++row)
      m_halves[m_loading_half][channel].push_back(row);

    const uint32_t pixel = channel * RowFold() + (top + m_shape.pad) % RowFold();
    const uint32_t lane = pixel * Element() * (Folds(StrideMode::kW) ? m_shape.stride : 1);
    EXPECT_EQ(load.mask_start.to_ulong(), lane % 16);
    if (RowFold() == 1) {
      EXPECT_EQ(Get(load.des_ram_addr), m_loading_half + lane / 16 * 32);
    }
  }

  void Visit(const ParaLoadInst& load) {
    m_para_ram[Get(load.des_ram_addr)] = Get(load.src_ddr_addr);
  }
  void Visit(const ParaReadInst& read) {
    EXPECT_EQ(m_para_ram.at(Get(read.src_ram_addr0) - 2), m_group);
  }

  void Visit(const ConvCalcInst& calc) {
    const int32_t step = m_shape.deconv ? 1 : m_shape.stride;
    const int32_t spread = m_shape.deconv ? m_shape.stride : 1;
    const int32_t pad = m_shape.deconv ? m_shape.kernel - 1 - m_shape.pad : m_shape.pad;
    const int32_t begin = m_top * step - pad, end = begin + (m_rows - 1) * step + m_shape.kernel;
    EXPECT_EQ(calc.m_pad_u, std::max(-begin, 0) / RowFold());
    EXPECT_EQ(std::max(begin, 0) % spread, 0);
    EXPECT_EQ(EnabledEngines(), std::min(Engines(), m_shape.outputs - m_group * Engines()));

    std::vector<uint32_t> needed;
    for (int32_t row = std::max(begin, 0) / spread; row < m_shape.height && row * spread < end;)
      needed.push_back(row++);
    if (needed.empty()) return;
    const auto& half = m_halves[Get(calc.m_src_ram_addr_reg)];
    ASSERT_EQ(half.size(), static_cast<size_t>(m_shape.channels));
    EXPECT_EQ(half.begin()->second, needed);
    EXPECT_EQ(half.rbegin()->second, needed);
  }

 private:
  bool Folds(StrideMode mode) const {
    return m_node.m_stride_mode == mode || m_node.m_stride_mode == StrideMode::kBoth;
  }
  int32_t RowFold() const { return Folds(StrideMode::kH) ? m_shape.stride : 1; }

  const Shape& m_shape;
  std::map<uint32_t, uint32_t> m_para_ram;
};

void ExpectComputes(const Shape& shape) {
  SCOPED_TRACE(testing::Message() << shape);
  OpNode node = MakeConv(shape);
  GPRManager gprs;
  ConvBlockNode block(node, gprs);
  ConvModel(shape, node).Run(GenerateAndWalk(block, WithIndex()));
  ConvModel(shape, node).Run(WalkBlock(block, WithIndex(Polling::kLoaderReadyFirst)));
}

class Convolution : public testing::Test {
  Workspace m_workspace;
};

TEST_F(Convolution, EveryCalculationHasItsRowsAndItsKernels) {
  for (const Shape& shape :
       std::vector<Shape>{{16, 16, 16, 6},            // one block, two engines in the last group
                          {64, 100, 64, 8},           // one block in both halves
                          {64, 200, 64, 70},          // ping-pong, channel slices, several loads
                          {40, 400, 64, 8},           // the loop over middle blocks
                          {256, 8, 512, 8},           // blocks without ping-pong
                          {8, 4, 4, 500, 1, 1, 0},    // two compress blocks
                          {8, 4, 4, 1400, 1, 1, 0},   // four
                          {3, 65, 65, 8, 3, 2, 0},    // both strides folded
                          {3, 600, 600, 8, 7, 2, 3},  // an H fold in ping-pong blocks
                          {3, 224, 224, 8, 7, 2, 3},  // and across both halves
                          {3, 4, 40, 8, 5, 4, 1},     // a block of one folded row
                          {64, 129, 64, 4, 1, 3, 2},  // windows that see only the pad
                          {32, 150, 100, 4, 4, 2, 1, true},
                          {20, 120, 64, 150, 3, 1, 1, false, true, 32}}) {
    ExpectComputes(shape);
  }
}

TEST_F(Convolution, SoHasEveryCalculationOfRandomShapes) {
  std::mt19937 random(1);
  const auto pick = [&](int32_t low, int32_t high) -> int32_t {
    return low + random() % (high - low + 1);
  };
  for (int i = 0; i < 150 && !HasFailure(); ++i) {
    Shape shape{.channels = pick(0, 1) ? pick(1, 7) : pick(8, 70), .outputs = pick(1, 9)};
    shape.kernel = pick(1, 7);
    shape.stride = pick(1, 4);
    shape.pad = pick(0, shape.kernel / 2);
    shape.height = pick(shape.kernel, 300);
    shape.width = pick(shape.kernel, 400);
    shape.deconv = pick(0, 3) == 0;
    shape.is_16bit = pick(0, 3) == 0;
    shape.align = 16 << pick(0, 1);
    ExpectComputes(shape);
  }
}

// Each engine stores its channel a plane after the one before, so the last store of a layer ends
// with the plane of its last channel.
TEST_F(Convolution, StoresReachTheLastPlaneOfTheOutputAndNoFurther) {
  for (const Shape& shape : std::vector<Shape>{
           {16, 16, 16, 6}, {64, 200, 64, 70}, {20, 120, 64, 5, 3, 1, 1, false, true, 32}}) {
    SCOPED_TRACE(testing::Message() << shape);
    OpNode node = MakeConv(shape);
    GPRManager gprs;
    ConvBlockNode block(node, gprs);
    ASSERT_EQ(block.Generate(), kOk);
    InstStream program;
    block.AppendInstList(program);

    const uint32_t plane = CeilAlign(node.m_output_width * 4, shape.align) * node.m_output_height;
    const auto walk_within = [&](uint32_t planes) {
      const InstBlockNode* blocks[] = {&block};
      WalkOptions options = WithIndex();
      options.output_plane_bytes = OutputPlaneBytes(blocks);
      options.is_planned = [&](const Transfer& t) {
        return !t.is_store || (t.address >= kOutputAddr && t.End() <= kOutputAddr + planes * plane);
      };
      return WalkProgram(program, options).fault;
    };
    EXPECT_EQ(walk_within(shape.outputs), "");
    EXPECT_THAT(walk_within(shape.outputs - 1), HasSubstr("planned memory"));
  }
}

TEST_F(Convolution, FoldsStridesWhileTheChannelsLeaveRoomInAWord) {
  using enum StrideMode;
  struct Case {
    int32_t channels, width, stride_w, stride_h, pad;
    StrideMode mode;
  };
  for (const Case& c : std::vector<Case>{{3, 64, 2, 2, 0, kBoth},
                                         {4, 64, 2, 2, 0, kW},
                                         {8, 64, 2, 2, 0, kNone},
                                         {3, 64, 2, 2, 1, kH},
                                         {3, 32, 2, 2, 0, kW},
                                         {3, 32, 2, 2, 1, kNone},
                                         {1, 64, 3, 3, 0, kH},
                                         {3, 64, 2, 4, 0, kH},
                                         {4, 64, 2, 4, 0, kW},
                                         {4, 64, 4, 2, 0, kH}}) {
    OpNode node = MakeConv({c.channels, 64, c.width, 4, 4, c.stride_w, c.pad});
    node.m_stride_h = c.stride_h;
    node.m_pad_right = c.pad;
    ConvWindowOf(node);
    EXPECT_EQ(node.m_stride_mode, c.mode) << c.channels << ' ' << c.stride_w << ' ' << c.stride_h;
  }
}

TEST_F(Convolution, TableRowsShowTheEngineAFoldedMap) {
  OpNode node = MakeConv({3, 65, 99, 2, 5, 2, 0});
  node.m_af_type = ActivationType::kSigmoid;
  GPRManager gprs;
  ConvBlockNode block(node, gprs);
  const Walk walk = GenerateAndWalk(block, WithIndex());

  const IBDParaTableItem& ibd = block.GetIbdTable().at(0);
  EXPECT_EQ(
      std::tuple(ibd.m_din_width, ibd.m_align_bytes, ibd.m_din_h_ram_offset, ibd.m_width_step),
      std::tuple(100u, 7u, 4u, 1));
  const DoutMivoParaTableItem& row = block.GetDoutTable().at(0);
  EXPECT_EQ(std::tuple(row.m_kernel_width, row.m_kernel_height, row.m_cal_round_num),
            std::tuple(3, 3, 9u));
  EXPECT_EQ(std::tuple(row.m_conv_stride_w, row.m_conv_stride_h, row.m_pad_r_locate),
            std::tuple(1, 1, 50u));
  EXPECT_EQ(std::tuple(row.m_lower_bound, row.m_up_bound), std::tuple(0, 4096));
  EXPECT_EQ(walk.StepsOf<MatrixSetInst>().at(0).inst->As<MatrixSetInst>()->bit_list, 0xFFFF0FFF);
  EXPECT_EQ(block.GetParaVec(), std::vector<uint32_t>(112 / 4, 0x80808080));
}

// Two convolutions, the second directly behind the first.
struct Pair {
  Pair(const Shape& shape, bool second_is_16bit)
      : first(MakeConv(shape)),
        second(MakeConv({shape.outputs, first.m_output_height, first.m_output_width, 4, 1, 1, 0,
                         false, second_is_16bit})) {
    second.m_id = 1;
    first.m_next_nodes = {&second};
    second.m_prev_nodes = {&first};
    producer.AddNextBlockNode(consumer);
  }

  OpNode first, second;
  GPRManager gprs;
  ConvBlockNode producer{first, gprs}, consumer{second, gprs};
};

TEST_F(Convolution, HandsEveryPlaneOverBeforeItsStore) {
  struct Case {
    Shape shape;
    bool consumer_is_16bit;
  };
  for (const auto& [shape, consumer_is_16bit] : std::vector<Case>{
           {{16, 8, 16, 6}, false},
           {{16, 8, 16, 230}, false},                       // loads of four words
           {{512, 4, 16, 54}, false},                       // a word takes four loads
           {{16, 8, 16, 70}, true},                         // two planes to a word
           {{300, 4, 16, 43, 3, 1, 1, false, true}, true},  // single channels
       }) {
    SCOPED_TRACE(testing::Message() << shape);
    Pair pair(shape, consumer_is_16bit);
    const Walk walk = GenerateAndWalk(pair.producer, WithIndex());
    ASSERT_TRUE(pair.second.m_m2m_flag);

    const uint32_t lanes = (shape.is_16bit ? 1 : 4) * (consumer_is_16bit ? 2 : 1);
    uint32_t loads = 0, stores = 0;
    for (const Step& step : walk.steps) {
      const auto* load = step.inst->As<DataLoadInst>();
      if (load && load->in_mode == IN_M2M_FIFO_MODE) {
        EXPECT_EQ(step.gprs[load->des_ram_addr], 1 + loads * lanes / 16 * 32);
        EXPECT_EQ(load->mask_start.to_ulong(), loads++ * lanes % 16);
      }
      stores += step.inst->As<DataStoreInst>() != nullptr;
      ASSERT_LE(stores, loads);
    }
    EXPECT_EQ(stores, loads);
    EXPECT_EQ(stores, CeilDiv(shape.outputs, shape.is_16bit ? 1 : 4));

    const Walk received = GenerateAndWalk(pair.consumer, WithIndex());
    EXPECT_TRUE(received.StepsOf<DataLoadInst>().empty());
    const Step calc = received.StepsOf<ConvCalcInst>().at(0);
    EXPECT_EQ(calc.gprs[calc.inst->As<ConvCalcInst>()->m_src_ram_addr_reg], 1u);
  }
}

TEST_F(Convolution, HandsNothingOverWhenAFoldedMapTakesTwoBlocks) {
  for (const auto& [height, hands_over] : {std::pair(509, true), std::pair(511, false)}) {
    Pair pair({3, height, 64, 8, 3, 2, 1}, false);
    GenerateAndWalk(pair.producer, WithIndex());
    EXPECT_EQ(pair.second.m_m2m_flag, hands_over) << height;
  }
}

TEST(ConvolutionRefuses, WhatTheBuffersOrTheEnginesCannotTake) {
  struct Case {
    Shape shape;
    void (*change)(OpNode&);
    Status status;
    const char* message;
  };
  const Shape small{16, 16, 16, 4};
  for (const Case& c : std::vector<Case>{
           {small, [](OpNode& n) { n.m_stride_h = 0; }, Status{0xB0002}, "stride_h = 0"},
           {small, [](OpNode& n) { n.m_bond_type = BondType::kBond0; }, Status{0xB0003},
            "not support bond type[0]"},
           {small, [](OpNode& n) { n.m_calc_type = CalcType::k16Bit; }, Status{0xB0005},
            "calc type should be 8 bit"},
           {small, [](OpNode& n) { n.m_input_addrs.clear(); }, Status{0xB0009}, "addr is not set"},
           {{256, 8, 1024, 4}, nullptr, Status{0xB0007}, "kernel_h = 3"},
           {{1024, 2, 1024, 4, 2, 2, 0, true}, nullptr, Status{0xB0007}, "kernel_h = 2"},
           // A top pad below 0 for the engine leaves the first block of rows no output row.
           {{80, 40, 960, 4, 3, 1, 3, true},
            nullptr,
            Status{0xB0007},
            "pad_up = 3 is larger than kernel_h - 1 = 2"},
           {{80, 40, 960, 4, 3, 1, -1}, nullptr, Status{0xB0007}, "pad_up = -1 is below 0"},
           // Counted without a sign, these windows would seem to fit one block of 38 rows.
           {{80, 40, 960, 4, 3, 1, 4, true},
            nullptr,
            Status{0xB0007},
            "pad_up = 4 is larger than kernel_h - 1 = 2"},
           {{640 * 16, 1, 1, 4, 1, 1, 0}, nullptr, Status{0xB0007}, "row_size=641"}}) {
    const Workspace workspace;
    OpNode node = MakeConv(c.shape);
    if (c.change) c.change(node);
    GPRManager gprs;
    ExpectRefused(workspace, c.status, c.message,
                  [&] { return ConvBlockNode(node, gprs).Generate(); });
  }
}

}  // namespace
}  // namespace tarlen
