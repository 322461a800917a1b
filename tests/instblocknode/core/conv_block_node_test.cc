#include "instblocknode/core/conv_block_node.h"

#include <gmock/gmock.h>

#include <functional>
#include <random>
#include <span>
#include <string>

#include "isa/visit.h"
#include "support/block_walk.h"
#include "support/machine_model.h"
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
  // The far pads as the layer gives them. Otherwise they are what the last window reaches, as the
  // recalculation of the pads leaves them, which it does not always do where a kernel is taller
  // than the padded map.
  bool layer_pads = false;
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
  node.m_pad_down = s.layer_pads ? s.pad : far_pad(s.height);
  node.m_pad_right = s.layer_pads ? s.pad : far_pad(s.width);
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

// The kernels' layout: each group of kernels (four output channels of 8 bits, or one of 16) is a
// block of its own, a row of output-unit records and then the kernel rows, 64 bytes each. The
// blocks lie kGroupSpan apart from kWeights on, and the index records name each one's address and
// bytes. The place of a weight in its block is the layout's, by the node's stride mode.
constexpr uint32_t kWeights = 0x10'0000, kGroupSpan = 0x1'0000;

struct KernelLayout {
  const Shape& shape;
  StrideMode mode;

  bool Folds(StrideMode fold) const { return mode == fold || mode == StrideMode::kBoth; }
  uint32_t FoldW() const { return Folds(StrideMode::kW) ? shape.stride : 1; }
  uint32_t FoldH() const { return Folds(StrideMode::kH) ? shape.stride : 1; }
  uint32_t Taps() const {
    const auto k = static_cast<uint32_t>(shape.kernel);
    return CeilDiv(k, FoldW()) * CeilDiv(k, FoldH());
  }
  uint32_t BlockBytes() const {
    const auto c = static_cast<uint32_t>(shape.channels);
    if (shape.is_16bit) return 64 * CeilDiv(16 * CeilDiv(c, 8) * Taps(), 64) + 64;
    return 64 * (mode == StrideMode::kNone ? CeilDiv(c, 16) : 1) * Taps() + 64;
  }
  // The place of W(k, c, row, column) of the layer's own kernel, row and column counted in the
  // kernel as the layer defines it (a deconvolution's as its weights give them).
  uint64_t ByteOf(uint32_t k, uint32_t c, uint32_t row, uint32_t column) const {
    const auto kernel = static_cast<uint32_t>(shape.kernel);
    uint32_t tap = row * kernel + column;
    if (shape.deconv) tap = kernel * kernel - 1 - tap;
    if (shape.is_16bit) {
      const uint32_t groups = CeilDiv(static_cast<uint32_t>(shape.channels), 8u);
      const uint32_t chunk = tap * groups + c / 8, rows = CeilDiv(groups * kernel * kernel, 4u);
      return kWeights + uint64_t{k} * kGroupSpan + 64 + 64 * (chunk % rows) + 16 * (chunk / rows) +
             2 * (c % 8);
    }
    const uint64_t block = kWeights + uint64_t{k / 4} * kGroupSpan + 64 + 16 * (k % 4);
    if (mode == StrideMode::kNone) {
      const uint32_t groups = CeilDiv(static_cast<uint32_t>(shape.channels), 16u);
      return block + 64 * groups * tap + 64 * (c / 16) + c % 16;
    }
    const uint32_t sw = FoldW(), sh = FoldH(), columns = CeilDiv(kernel, sw);
    const uint32_t folded_tap = row / sh * columns + column / sw;
    return block + 64 * folded_tap + c * sh * sw + row % sh * sw + column % sw;
  }
};

WalkOptions WithKernels(const KernelLayout& layout, Polling polling) {
  return {.load_word = [bytes = layout.BlockBytes()](const Step&, Word address, uint32_t) -> Word {
            if (*address % 8) return bytes;
            return kWeights + *address / 8 * kGroupSpan;
          },
          .polling = polling};
}

constexpr Polling kBothPollings[] = {Polling::kEngineDoneFirst, Polling::kLoaderReadyFirst};

// Runs the layer on the model of the machine, with its input in memory, and holds each output
// element against the naive sum of the layer: it must take each of its window's input cells of
// every input channel, times the weight of that channel and tap of its own output channel, once,
// and nothing else. The model follows the products of every row and of the columns that
// `followed` names; every element must be written once.
void ExpectComputes(const Shape& shape, const std::function<bool(uint32_t column)>& followed = {},
                    std::span<const Polling> pollings = kBothPollings) {
  SCOPED_TRACE(testing::Message() << shape);
  OpNode node = MakeConv(shape);
  GPRManager gprs;
  ConvBlockNode block(node, gprs);
  ASSERT_EQ(block.Generate(), kOk);
  const KernelLayout layout{shape, node.m_stride_mode};

  const auto channels = static_cast<uint32_t>(shape.channels);
  const auto height = static_cast<uint32_t>(shape.height),
             width = static_cast<uint32_t>(shape.width);
  const uint32_t in_bytes = shape.is_16bit ? 2 : 1;
  const MapInMemory input =
      MapInMemory::Rows(kInputAddr, channels, height, width,
                        shape.is_16bit ? Format::kLog16 : Format::kLog8, 0, shape.align);
  const auto out_h = static_cast<uint32_t>(node.m_output_height);
  const auto out_w = static_cast<uint32_t>(node.m_output_width);
  const uint32_t out_pitch = CeilAlign(out_w * 4, static_cast<uint32_t>(shape.align));

  // The bytes of the layout that hold weights, by their offset from the first block; the rest is
  // its fill.
  const uint32_t blocks = shape.is_16bit ? shape.outputs : CeilDiv(shape.outputs, 4);
  std::vector<uint8_t> weights(uint64_t{blocks} * kGroupSpan);
  for (uint32_t k = 0; k < static_cast<uint32_t>(shape.outputs); ++k)
    for (uint32_t c = 0; c < channels; ++c)
      for (uint32_t row = 0; row < static_cast<uint32_t>(shape.kernel); ++row)
        for (uint32_t column = 0; column < static_cast<uint32_t>(shape.kernel); ++column)
          weights.at(layout.ByteOf(k, c, row, column) - kWeights) = 1;

  // Where no poll changes what the program issues, one timing stands for both.
  if (!TimingsDiffer(block, WithKernels(layout, Polling::kEngineDoneFirst)))
    pollings = pollings.first(1);
  for (const Polling polling : pollings) {
    Machine machine(LayOutRows(block));
    machine.strict = true;
    machine.conv_weights = [&](uint64_t byte) {
      return byte >= kWeights && byte - kWeights < weights.size() && weights[byte - kWeights] != 0;
    };
    machine.followed_columns = followed;
    PutMap(machine, input, std::vector<double>(input.Count()));
    WalkOptions options = WithKernels(layout, polling);
    machine.Attach(options);
    const Walk walk = WalkBlock(block, options);
    machine.Finish();
    ASSERT_EQ(machine.fault, "");
    ExpectOnlyTheLastStoreReports(walk);

    const auto& products = machine.ConvProductsOf();
    const auto s = static_cast<int32_t>(shape.stride), p = static_cast<int32_t>(shape.pad);
    const auto k_size = static_cast<int32_t>(shape.kernel);
    size_t failures = 0;
    const auto fail = [&](uint32_t k, uint32_t y, uint32_t x, const std::string& what) {
      if (++failures <= 5)
        ADD_FAILURE() << "output " << k << ", " << y << ", " << x << ": " << what;
    };
    for (uint32_t k = 0; k < static_cast<uint32_t>(shape.outputs); ++k) {
      for (uint32_t y = 0; y < out_h; ++y) {
        for (uint32_t x = 0; x < out_w; ++x) {
          const uint64_t address =
              kOutputAddr + (uint64_t{k} * out_h + y) * out_pitch + uint64_t{x} * 4;
          const Cell* cell = machine.At(address);
          if (!cell || cell->writes != 1) {
            fail(k, y, x, "written " + std::to_string(cell ? cell->writes : 0) + " times");
            continue;
          }
          if (machine.Unknown(cell->value) != kConvolution)
            fail(k, y, x, "holds " + machine.Unknown(cell->value));
          if (followed && !followed(x)) continue;
          uint64_t sum = 0;
          uint32_t terms = 0;
          for (int32_t ky = 0; ky < k_size; ++ky) {
            for (int32_t kx = 0; kx < k_size; ++kx) {
              int32_t iy = static_cast<int32_t>(y) * s + ky - p;
              int32_t ix = static_cast<int32_t>(x) * s + kx - p;
              if (shape.deconv) {
                iy = static_cast<int32_t>(y) + p - ky;
                ix = static_cast<int32_t>(x) + p - kx;
                if (iy < 0 || ix < 0 || iy % s || ix % s) continue;
                iy /= s;
                ix /= s;
              }
              if (iy < 0 || ix < 0 || iy >= shape.height || ix >= shape.width) continue;
              for (uint32_t c = 0; c < channels; ++c) {
                const uint64_t at = input.address + uint64_t{c} * input.plane_pitch +
                                    uint64_t(iy) * input.row_pitch + uint64_t(ix) * in_bytes;
                sum += ConvTerm(at, layout.ByteOf(k, c, ky, kx));
                ++terms;
              }
            }
          }
          const auto made = products.find(address);
          if (made == products.end()) {
            fail(k, y, x, "no products followed");
          } else if (made->second.terms != terms || made->second.sum != sum) {
            fail(k, y, x,
                 std::to_string(made->second.terms) + " products of " + std::to_string(terms) +
                     ", or other cells or weights");
          }
        }
      }
    }
    if (failures > 5) ADD_FAILURE() << failures - 5 << " more elements fail";
  }
}

// The first and last columns, where the side pads lie, one in the middle, and one of each line of
// sixteen, which an output lane of its own computes.
bool EdgesAndMiddle(uint32_t out_w, uint32_t column) {
  return column < 3 || column + 3 >= out_w || column == out_w / 2 || column % 16 == 9;
}

class Convolution : public testing::Test {
  Workspace m_workspace;
};

TEST_F(Convolution, EveryCalculationHasItsRowsAndItsKernels) {
  for (const Shape& shape :
       std::vector<Shape>{{16, 16, 16, 6},            // one block, two engines in the last group
                          {64, 100, 64, 8},           // one block in both halves
                          {64, 140, 64, 70},          // ping-pong, channel slices, several loads
                          {40, 300, 64, 8},           // the loop over middle blocks
                          {256, 8, 512, 8},           // blocks without ping-pong
                          {8, 4, 4, 500, 1, 1, 0},    // two compress blocks
                          {8, 4, 4, 1400, 1, 1, 0},   // four
                          {3, 65, 65, 8, 3, 2, 0},    // both strides folded
                          {3, 240, 600, 8, 7, 2, 3},  // an H fold in ping-pong blocks
                          {3, 224, 224, 8, 7, 2, 3},  // and across both halves
                          {3, 4, 40, 8, 5, 4, 1},     // a block of one folded row
                          {64, 129, 64, 4, 1, 3, 2},  // windows that see only the pad
                          {32, 150, 100, 4, 4, 2, 1, true},
                          {20, 120, 64, 150, 3, 1, 1, false, true, 32}}) {
    const OpNode node = MakeConv(shape);
    const auto out_w = static_cast<uint32_t>(node.m_output_width);
    ExpectComputes(
        shape, out_w <= 16 ? std::function<bool(uint32_t)>{}
                           : [out_w](uint32_t x) { return EdgesAndMiddle(out_w, x); });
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
    shape.height = pick(shape.kernel, 120);
    shape.width = pick(shape.kernel, 160);
    shape.deconv = pick(0, 3) == 0;
    shape.is_16bit = pick(0, 3) == 0;
    shape.align = 16 << pick(0, 1);
    const auto out_w = static_cast<uint32_t>(MakeConv(shape).m_output_width);
    // Each timing of the poll for the next block's slices on every other shape.
    ExpectComputes(
        shape, [out_w](uint32_t x) { return EdgesAndMiddle(out_w, x); },
        std::span(kBothPollings).subspan(i % 2, 1));
  }
}

// A kernel taller than the padded map still has an output row, whose window reaches past the bottom
// pad: the layer loads the rows that the map has and no more, and the rows of the window below them
// are pad.
TEST_F(Convolution, AKernelTallerThanThePaddedMapTakesOnlyTheRowsOfTheMap) {
  for (const Shape& shape : std::vector<Shape>{
           {8, 2, 3780, 9, 7, 3, 2, false, false, 16, true},  // wide rows, a block in both halves
           {8, 2, 40, 9, 7, 3, 2, false, false, 16, true},
           {8, 2, 40, 9, 8, 3, 2, false, false, 16, true},   // two rows past the pad
           {8, 2, 40, 9, 6, 3, 2, false, false, 16, true},   // the kernel just fits
           {3, 2, 40, 4, 7, 3, 2, false, false, 16, true},   // an H fold
           {8, 2, 40, 3, 7, 3, 2, false, true, 16, true},    // 16 bit
           {20, 3, 64, 4, 9, 4, 2, false, false, 32, true},  // three rows past the pad
           {8, 2, 40, 9, 7, 5, 2, false, false, 16, true},   // other strides that keep the pads
           {8, 2, 40, 9, 6, 6, 0, false, false, 16, true},   // four rows past a map without pad
       }) {
    const auto out_w = static_cast<uint32_t>(MakeConv(shape).m_output_width);
    ExpectComputes(shape, [out_w](uint32_t x) { return EdgesAndMiddle(out_w, x); });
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
