#include "instblocknode/pooling/pool_block_node.h"

#include <gmock/gmock.h>

#include <random>
#include <span>

#include "isa/visit.h"
#include "support/block_walk.h"
#include "support/fifo_loads.h"
#include "support/machine_model.h"
#include "support/workspace.h"

namespace tarlen {
namespace {

using testing::HasSubstr;

constexpr uint32_t kInputAddr = 0x1000'0000, kOutputAddr = 0x4000'0000;

struct Shape {
  int32_t channels, height, width;
  int32_t kernel = 3, stride = 2, pad = 0;
  OpType type = OpType::kPoolingMax;
  bool is_16bit = false;
  int32_t align = 16;
};

std::ostream& operator<<(std::ostream& os, const Shape& s) {
  return os << s.channels << 'x' << s.height << 'x' << s.width << " k" << s.kernel << " s"
            << s.stride << " p" << s.pad << " type " << static_cast<int>(s.type)
            << (s.is_16bit ? " 16 bit" : "") << " align " << s.align;
}

// Windows as the import counts them: rounded up, but none may start in the far pad.
int32_t OutputOf(const Shape& s, int32_t input) {
  int32_t output = CeilDiv(input + 2 * s.pad - s.kernel, s.stride) + 1;
  if ((output - 1) * s.stride >= input + s.pad) --output;
  return output;
}

OpNode MakePool(const Shape& s) {
  OpNode node("pool", s.type);
  const auto far_pad = [&](int32_t input) {
    return (OutputOf(s, input) - 1) * s.stride + s.kernel - input - s.pad;
  };
  node.m_input_channel = node.m_output_channel = s.channels;
  node.m_input_height = s.height;
  node.m_input_width = s.width;
  node.m_output_height = OutputOf(s, s.height);
  node.m_output_width = OutputOf(s, s.width);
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

// Whether `cells` are the addresses of the input cells of the window of output element (channel,
// row, column), row by row: the window starts a stride per output further on, the pad before the
// map, and takes the positions of the map that it covers.
bool IsWindow(const Shape& s, uint32_t channel, int32_t row, int32_t column,
              std::span<const uint64_t> cells) {
  const uint32_t bytes = s.is_16bit ? 2 : 1;
  const uint64_t pitch = CeilAlign(static_cast<uint32_t>(s.width) * bytes, s.align);
  size_t next = 0;
  for (int32_t y = row * s.stride - s.pad; y < row * s.stride - s.pad + s.kernel; ++y) {
    for (int32_t x = column * s.stride - s.pad; x < column * s.stride - s.pad + s.kernel; ++x) {
      if (y < 0 || y >= s.height || x < 0 || x >= s.width) continue;
      const uint64_t cell = kInputAddr + (uint64_t{channel} * s.height + y) * pitch +
                            static_cast<uint64_t>(x) * bytes;
      if (next == cells.size() || cells[next++] != cell) return false;
    }
  }
  return next == cells.size();
}

// The compress index lies at address 0 and holds the kernels' address and length.
WalkOptions WithKernels(Polling polling) {
  return {.load_word = [](const Step&, Word, uint32_t word) { return Word(0x100 * (word + 1)); },
          .polling = polling};
}

// Runs the layer on the model of the machine, with each timing of the engines that its polls can
// see, and expects each output element to be stored once, as the pooling of its window: of the
// cells that the loads brought from exactly the positions of the map that the window covers, in
// the pooling kind of the layer. The layer's very last store reports.
void ExpectComputes(const Shape& shape) {
  SCOPED_TRACE(testing::Message() << shape);
  OpNode node = MakePool(shape);
  GPRManager gprs;
  PoolBlockNode block(node, gprs);
  ASSERT_EQ(block.Generate(), kOk);
  EXPECT_TRUE(gprs.GetAllUsedGpr().empty());
  const PoolMode mode = shape.type == OpType::kPoolingMax   ? MAX_POOL
                        : shape.type == OpType::kPoolingAve ? AVE_POOL
                                                            : CW_CONV;
  const auto channels = static_cast<uint32_t>(shape.channels);
  const auto height = static_cast<uint32_t>(shape.height);
  const auto width = static_cast<uint32_t>(shape.width);
  const MapInMemory input =
      MapInMemory::Rows(kInputAddr, channels, height, width,
                        shape.is_16bit ? Format::kLog16 : Format::kLog8, 0, shape.align);
  // Without a consumer the results stay 32-bit words.
  const auto out_h = static_cast<uint32_t>(node.m_output_height);
  const auto out_w = static_cast<uint32_t>(node.m_output_width);
  const MapInMemory output =
      MapInMemory::Rows(kOutputAddr, channels, out_h, out_w, Format::kLinear32, 0, shape.align);
  const bool both_timings = TimingsDiffer(block, WithKernels(Polling::kEngineDoneFirst));
  for (const Polling polling : {Polling::kEngineDoneFirst, Polling::kLoaderReadyFirst}) {
    if (polling == Polling::kLoaderReadyFirst && !both_timings) break;
    const TableRowsAt rows = LayOutRows(block);
    const uint32_t dout_row = *std::ranges::find_if(
        rows.addresses, [&](uint32_t address) { return rows.dout(address) != nullptr; });
    Machine machine(rows);
    machine.strict = machine.once_per_layer_run = true;
    PutMap(machine, input, std::vector<double>(input.Count()));
    WalkOptions options = WithKernels(polling);
    machine.Attach(options);
    const Walk walk = WalkBlock(block, options);
    machine.Finish();
    ASSERT_EQ(walk.fault, "");
    ASSERT_EQ(machine.fault, "");

    size_t failures = 0;
    for (uint32_t i = 0; i < output.Count() && failures < 5; ++i) {
      const uint32_t channel = i / (out_w * out_h), row = i / out_w % out_h, column = i % out_w;
      const Cell* cell = machine.At(output.AddressOf(i));
      const Origin* origin = cell ? machine.OriginOf(cell->value) : nullptr;
      const bool pooled = origin && origin->what == std::string_view(kPooledWindow) &&
                          origin->numbers.at(0) == static_cast<int64_t>(mode) &&
                          origin->numbers.at(3) == dout_row &&
                          IsWindow(shape, channel, row, column, origin->cells);
      if (cell && cell->writes == 1 && cell->format == output.format && pooled) continue;
      ++failures;
      ADD_FAILURE() << "output " << channel << ", " << row << ", " << column << ": "
                    << (!cell     ? "never stored"
                        : !origin ? "stored as " + machine.Unknown(cell->value)
                        : cell->writes != 1
                            ? "stored " + std::to_string(cell->writes) + " times"
                            : "pooled from " + std::to_string(origin->cells.size()) +
                                  " cells, not those of its window, or by another row or kind");
    }
    // Nothing else is written: the stores write the rows of the output's planes, padding and all,
    // and an engine that is on has a channel to store.
    EXPECT_EQ(machine.StoredCells(), size_t{channels} * out_h * (output.row_pitch / 4));
    ExpectOnlyTheLastStoreReports(walk);
  }
}

class Pooling : public testing::Test {
  Workspace m_workspace;
};

TEST_F(Pooling, EveryCalculationHasTheRowsOfItsWindows) {
  using enum OpType;
  for (const Shape& shape : std::vector<Shape>{
           {16, 16, 16},                                    // one block
           {6, 16, 16},                                     // two engines in the last group
           {40, 30, 30, 3, 2, 1},                           // chunks of four groups
           {42, 30, 30, 3, 2, 1},                           // and an odd last group
           {64, 200, 64},                                   // ping-pong in load groups
           {40, 399, 30, 3, 2, 1},                          // three blocks
           {16, 1000, 30, 2, 2, 0, kPoolingAve},            // the loop over middle blocks
           {256, 8, 512},                                   // blocks without ping-pong
           {40, 30, 30, 3, 2, 1, kPoolingAve, true},        // 16 bit
           {20, 300, 100, 3, 1, 1, kPoolingMax, true, 32},  // 16 bit in ping-pong blocks
           {100, 20, 20, 3, 1, 1, kDepthwiseConv},          // two chunks of kernels
           {8, 120, 200, 5, 1, 2, kDepthwiseConv, true},
       }) {
    ExpectComputes(shape);
  }
}

// The model follows every element of a map through the buffer, so that the maps here take at most
// kMapBytes; the table above has the large ones, with their many blocks.
TEST_F(Pooling, SoDoesEveryCalculationOfRandomShapes) {
  constexpr int64_t kMapBytes = 96 << 10;
  std::mt19937 random(1);
  const auto pick = [&](int32_t low, int32_t high) -> int32_t {
    return low + random() % (high - low + 1);
  };
  const OpType types[] = {OpType::kPoolingMax, OpType::kPoolingAve, OpType::kDepthwiseConv};
  for (int i = 0; i < 150 && !HasFailure(); ++i) {
    Shape shape{.channels = pick(0, 1) ? pick(1, 7) : pick(8, 130)};
    shape.kernel = pick(1, 7);
    shape.stride = pick(1, 4);
    shape.pad = pick(0, shape.kernel / 2);
    shape.type = types[pick(0, 2)];
    shape.is_16bit = pick(0, 3) == 0;
    shape.align = 16 << pick(0, 1);
    // A map too large has its shape picked again, and every fourth time half the channels.
    for (int tries = 0;; ++tries) {
      shape.height = pick(shape.kernel, 400);
      shape.width = pick(shape.kernel, 300);
      const int64_t bytes = int64_t{shape.channels} * shape.height * shape.width;
      if (bytes * (shape.is_16bit ? 2 : 1) <= kMapBytes) break;
      if (tries % 4 == 3) shape.channels = std::max(1, shape.channels / 2);
    }
    ExpectComputes(shape);
  }
}

TEST(PoolChunks, CutTheChannelsIntoWholeWordsOfTheBuffer) {
  struct Case {
    bool depthwise, is_16bit;
    uint32_t channels, m2m_plane_lanes;
    PoolChunks chunks;
  };
  for (const Case& c : std::vector<Case>{
           {false, false, 40, 0, {4, 4, 3, 2}},
           {false, false, 42, 0, {4, 4, 3, 3}},
           {false, true, 40, 0, {2, 8, 5, 8}},
           {false, false, 6, 0, {4, 4, 1, 2}},
           {true, false, 100, 0, {4, 16, 2, 9}},
           {true, true, 100, 0, {2, 8, 13, 4}},
           {false, true, 40, 1, {2, 16, 3, 8}},  // into an 8-bit consumer, a plane a byte
           {false, false, 40, 8, {4, 4, 3, 2}},
           {true, true, 20, 1, {2, 16, 2, 4}},
       }) {
    const PoolChunks chunks =
        PoolChunks::Of(c.depthwise, c.is_16bit, c.channels, c.m2m_plane_lanes);
    EXPECT_EQ(
        std::tuple(chunks.group_bytes, chunks.groups, chunks.count, chunks.last_groups),
        std::tuple(c.chunks.group_bytes, c.chunks.groups, c.chunks.count, c.chunks.last_groups))
        << c.channels << (c.depthwise ? " depthwise" : "") << (c.is_16bit ? " 16 bit" : "");
  }
}

TEST_F(Pooling, ReadsEachKernelIntoItsEngine) {
  OpNode node = MakePool({100, 20, 20, 3, 1, 1, OpType::kDepthwiseConv});
  GPRManager gprs;
  PoolBlockNode block(node, gprs);
  const Walk walk = GenerateAndWalk(block, WithKernels(Polling::kEngineDoneFirst));

  // The compress index's two words, the kernels' address and length, into GPR RAM words 0 and 1.
  const std::vector<Step> index_loads = walk.StepsOf<GPRLoadInst>();
  ASSERT_EQ(index_loads.size(), 1u);
  const auto& index_load = *index_loads[0].inst->As<GPRLoadInst>();
  EXPECT_EQ(std::tuple(index_loads[0].gprs[index_load.des_ram_addr],
                       index_loads[0].gprs[index_load.data_len], index_load.base_type),
            std::tuple(Word(0), Word(8), INTER_BASE_TYPE));

  const std::vector<Step> loads = walk.StepsOf<ParaLoadInst>();
  ASSERT_EQ(loads.size(), 1u);
  const auto& load = *loads[0].inst->As<ParaLoadInst>();
  EXPECT_EQ(std::tuple(loads[0].gprs[load.src_ddr_addr], loads[0].gprs[load.data_len]),
            std::tuple(Word(0x100), Word(0x200)));
  // An 8-bit layer's kernels go to the parameter RAM in the 64-lane arrangement, from engine 0 on.
  EXPECT_EQ(std::tuple(loads[0].gprs[load.des_ram_addr], load.engine, load.dw_mode,
                       load.report_flag, load.base_type),
            std::tuple(Word(0), 0, DW_MODE_64, true, INTER_BASE_TYPE));

  const std::vector<Step> reads = walk.StepsOf<ParaReadInst>();
  ASSERT_EQ(reads.size(), 25u);  // one for every four channels
  for (uint32_t i = 0; i < reads.size(); ++i) {
    const auto& read = *reads[i].inst->As<ParaReadInst>();
    const uint32_t row = i / 16, engine = i % 4;
    EXPECT_EQ(read.mask_start.to_ulong(), i % 16) << i;
    EXPECT_EQ(reads[i].gprs[read.src_ram_addr0], 8 + row * 2 * 13) << i;
    EXPECT_EQ(reads[i].gprs[read.src_ram_addr1], (row * 13 + i % 16 / 4) | engine << 29) << i;
    EXPECT_EQ(reads[i].gprs[read.valid_ram_addr], 13 + row * 13) << i;
    // A channel's nine taps, one lane each, for two tiles of 16 columns in each of 20 rows; the
    // parameter RAM is read in its own arrangement.
    EXPECT_EQ(std::tuple(reads[i].gprs[read.data_len], read.mask.to_ulong(),
                         reads[i].gprs[read.kernel_rused_num], read.ram_mode),
              std::tuple(Word(9), 1ul, Word(2 * 20), false))
        << i;
  }
  const DoutMivoParaTableItem& row = block.GetDoutTable().at(0);
  EXPECT_EQ(std::tuple(row.m_kernel_width, row.m_kernel_height, row.m_cal_round_num),
            std::tuple(3, 3, 9u));
}

TEST(PoolingRefuses, WhatTheBuffersOrTheEnginesCannotTake) {
  struct Case {
    Shape shape;
    void (*change)(OpNode&);
    Status status;
    const char* message;
  };
  const Shape small{16, 16, 16};
  for (const Case& c : std::vector<Case>{
           {small, [](OpNode& n) { n.m_stride_w = 0; }, Status{0xB0202}, "stride_w = 0"},
           {small, [](OpNode& n) { n.m_bond_type = BondType::kBond0; }, Status{0xB0203},
            "input bond type is not correct, return = 0"},
           {small, [](OpNode& n) { n.m_calc_type = CalcType::k16Bit; }, Status{0xB0205},
            "input data bit is 8 bit, calc type should be 8 bit"},
           {small, [](OpNode& n) { n.m_data_bit_mode = DataBitMode::kHalfByte; }, Status{0xB0204},
            "input data bit is not correct, return = 3"},
           {small, [](OpNode& n) { n.m_data_bit_mode = DataBitMode::k16Bit; }, Status{0xB0205},
            "calc type only support 16 bit when input is 16 bit, Return = 0\n"},
           {small,
            [](OpNode& n) {
              static OpNode consumer("next", OpType::kConvolution);
              consumer.m_data_bit_mode = DataBitMode::kHalfByte;
              n.m_next_nodes = {&consumer};
            },
            Status{0xB0208}, "data bit mode set wrong, Return = 3\n"},
           {small, [](OpNode& n) { n.SetOpType(OpType::kEltwise); }, Status{0xB020B},
            "op_type is wrong!"},
           {small, [](OpNode& n) { n.m_output_addrs.clear(); }, Status{0xB020A},
            "old or new addr is not set"},
           {{256, 8, 1024, 3, 1, 1},
            nullptr,
            Status{0xB0207},
            "kernel_h = 3, stride_w = 1, c = 256, h = 8, w = 1024\nfloor(2048/"},
           {{256, 4, 1024, 5, 1, 1},
            nullptr,
            Status{0xB0207},
            "MAX(pad_up, pad_down) = 3 should not"},
           {{256, 4, 1024, 8, 1, 2},
            nullptr,
            Status{0xB0207},
            "pad_up + pad_down = 6 should not"}}) {
    const Workspace workspace;
    OpNode node = MakePool(c.shape);
    if (c.change) c.change(node);
    GPRManager gprs;
    ExpectRefused(workspace, c.status, c.message,
                  [&] { return PoolBlockNode(node, gprs).Generate(); });
  }
}

TEST(PoolingRefuses, ToStartWithoutItsRegisters) {
  const Workspace workspace;
  OpNode node = MakePool({16, 16, 16});
  GPRManager gprs;
  std::vector<GprId> held;
  ASSERT_EQ(gprs.GetGpr(held, 19), kOk);  // ten are left: the layer's seven, but not nine more
  EXPECT_EQ(PoolBlockNode(node, gprs).Generate(), Status{0xB3101});
  EXPECT_THAT(workspace.Errors(), HasSubstr("Request number: 9, remaining number: 3."));
}

// The rows of both tables and the layer's record, from a layer's shape and its consumer.
TEST_F(Pooling, TableRowsDescribeTheBufferAndTheOutput) {
  struct Case {
    const char* what;
    Shape shape;
    void (*change)(OpNode&);
    // IBD: din_width, align_bytes, w and h ram offsets, width_step.
    std::tuple<uint32_t, uint32_t, uint32_t, uint32_t, uint8_t> ibd;
    // DOUT: rest bytes, plane offset, pad_r_locate, stride w, lower bound.
    std::tuple<uint32_t, uint32_t, uint32_t, uint32_t, int32_t> dout;
    // The record: data width, row bytes; the stores' quantisation.
    std::tuple<uint32_t, uint32_t, OutQuantizationMode, int32_t> output;
  };
  static OpNode eltwise("sum", OpType::kEltwise);
  static OpNode first("first", OpType::kConvolution);
  const auto feed_eltwise = [](OpNode& n) {
    n.m_id = 2;
    first.m_id = 1;
    eltwise.m_prev_nodes = {&first, &n};
    eltwise.m_input_deltas = {-100, -200};
    eltwise.m_data_delta = -300;
    eltwise.m_data_bit_mode = DataBitMode::k16Bit;
    n.m_next_nodes = {&eltwise};
  };
  for (const Case& c : std::vector<Case>{
           {"40 channels in three words of a column, in rows aligned to 128 bytes",
            {40, 20, 30, 2, 2, 0, OpType::kPoolingMax, false, 128},
            nullptr,
            {30, 8, 3, 6, 2},
            {4, 128 * 10, 30, 2, -4096},
            {4, 128, OUT_NO_QUANT, 0}},
           {"and in five at 16 bit",
            {40, 20, 30, 2, 2, 0, OpType::kPoolingAve, true},
            nullptr,
            {60, 4, 5, 10, 2},
            {0, 64 * 10, 30, 2, -4096},
            {4, 64, OUT_NO_QUANT, 0}},
           {"a right pad of -1 crops a column, which DDR still holds",
            {16, 16, 17, 2, 2},
            [](OpNode& n) {
              n.m_pad_right = -1;
              n.m_output_width = 8;
            },
            {16, 2, 1, 2, 2},
            {0, 32 * 8, 16, 2, -4096},
            {4, 32, OUT_NO_QUANT, 0}},
           {"a stride beyond the padded width is narrowed to it",
            {16, 16, 3, 3, 4},
            nullptr,
            {3, 1, 1, 3, 3},
            {0, 16 * 4, 3, 3, -4096},
            {4, 16, OUT_NO_QUANT, 0}},
           {"a sigmoid bounds the output unit below at 0",
            {16, 16, 16},
            [](OpNode& n) { n.m_af_type = ActivationType::kSigmoid; },
            {16, 1, 1, 2, 2},
            {0, 32 * 8, 16, 2, 0},
            {4, 32, OUT_NO_QUANT, 0}},
           {"an Eltwise keeps a delta for each of its inputs",
            {16, 16, 16},
            feed_eltwise,
            {16, 1, 1, 2, 2},
            {0, 16 * 8, 16, 2, -4096},
            {2, 16, OUT_LINEAR32_TO_NONLINEAR16, -200}},
       }) {
    SCOPED_TRACE(c.what);
    OpNode node = MakePool(c.shape);
    if (c.change) c.change(node);
    GPRManager gprs;
    PoolBlockNode block(node, gprs);
    ASSERT_EQ(block.Generate(), kOk);

    const IBDParaTableItem& ibd = block.GetIbdTable().at(0);
    EXPECT_EQ(std::tuple(ibd.m_din_width, ibd.m_align_bytes, ibd.m_din_w_ram_offset,
                         ibd.m_din_h_ram_offset, ibd.m_width_step),
              c.ibd);
    const DoutMivoParaTableItem& dout = block.GetDoutTable().at(0);
    EXPECT_EQ(std::tuple(uint32_t{dout.m_rest_bytes}, dout.m_dout_c_addr_offset,
                         dout.m_pad_r_locate, uint32_t{dout.m_conv_stride_w}, dout.m_lower_bound),
              c.dout);
    EXPECT_EQ(dout.m_up_bound, 4096);
    EXPECT_EQ(node.m_stride_w, dout.m_conv_stride_w);

    const DebugInfo& info = node.m_debug_infos.at(0);
    const auto& insts = block.GetInstList();
    const auto store = std::ranges::find_if(
        insts, [](const auto& inst) { return inst->template As<DataStoreInst>() != nullptr; });
    ASSERT_NE(store, insts.end());
    const auto& fields = *(*store)->As<DataStoreInst>();
    EXPECT_EQ(std::tuple(uint32_t{info.m_data_width}, info.m_row_ddr_size, fields.quant_mode,
                         fields.quant_delta),
              c.output);
    EXPECT_EQ(info.m_output_delta, std::get<3>(c.output));
  }
}

// A pooling right behind its producer, which asks it to take its result memory to memory.
struct HandOver {
  explicit HandOver(const Shape& shape) : consumer(MakePool(shape)) {
    producer.m_id = 1;
    producer.m_calc_type = CalcType::k8Bit;
    producer.m_next_nodes = {&consumer};
    consumer.m_id = 2;
    consumer.m_prev_nodes = {&producer};
  }

  OpNode producer{"producer", OpType::kPoolingMax};
  OpNode consumer;
  GPRManager gprs;
};

TEST_F(Pooling, TakesItsInputStraightFromTheProducerWhenHalfTheBufferHoldsIt) {
  struct Case {
    const char* what;
    Shape shape;
    BondType offered;
    void (*change)(HandOver&);
    bool accepted;
    BondType bond;  // of the consumer's input afterwards
  };
  using enum BondType;
  for (const Case& c : std::vector<Case>{
           {"64 channels of vector data", {64, 16, 16}, kBond0, nullptr, true, kBond4},
           {"65 channels of vector data", {65, 16, 16}, kBond0, nullptr, false, kBond1},
           {"65 channels of a tensor", {65, 16, 16}, kBond1, nullptr, true, kBond4},
           {"rows that fill half the buffer", {64, 128, 16}, kBond1, nullptr, true, kBond4},
           {"and one more", {64, 129, 16}, kBond1, nullptr, false, kBond1},
           {"a producer with a second consumer",
            {16, 16, 16},
            kBond1,
            [](HandOver& h) { h.producer.m_next_nodes.push_back(&h.producer); },
            false,
            kBond1},
           {"a producer that does not come right before",
            {16, 16, 16},
            kBond1,
            [](HandOver& h) { h.producer.m_id = 0; },
            false,
            kBond1},
           {"a 16-bit convolution",
            {16, 16, 16},
            kBond1,
            [](HandOver& h) {
              h.producer.SetOpType(OpType::kConvolution);
              h.producer.m_calc_type = CalcType::k16Bit;
            },
            true,
            kBond1},
           {"an Eltwise",
            {16, 16, 16},
            kBond1,
            [](HandOver& h) { h.producer.SetOpType(OpType::kEltwise); },
            true,
            kBond1},
       }) {
    SCOPED_TRACE(c.what);
    HandOver h(c.shape);
    if (c.change) c.change(h);
    PoolBlockNode block(h.consumer, h.gprs);
    BondType word = c.offered;
    ASSERT_EQ(block.IsM2M(word), kOk);
    EXPECT_EQ(h.consumer.m_m2m_flag, c.accepted);
    EXPECT_EQ(h.consumer.m_bond_type, c.bond);
    // The producer learns the layout that the consumer had before.
    EXPECT_EQ(word, c.accepted ? kBond1 : c.offered);
  }
}

// The loads that the consumer writes into the producer's code, for `count` loads of four channels.
TEST_F(Pooling, LoadsWhatTheProducerHandsOverIntoTheLanesOfConsecutiveWords) {
  for (const uint32_t count : {3u, 4u, 10u, 16u}) {
    SCOPED_TRACE(count);
    HandOver h({64, 16, 16});
    PoolBlockNode block(h.consumer, h.gprs);
    BondType word = BondType::kBond1;
    ASSERT_EQ(block.IsM2M(word), kOk);
    IBDParaTableItem row;
    ASSERT_EQ(block.M2MSetIBDPara(row), kOk);
    EXPECT_EQ(row.m_din_width, 16u * 4);

    ExpectFifoLoads(block, count, 4, 64 * 16);  // a whole plane of four channels
  }
}

// The consumer takes the half that the producer's last block leaves free.
TEST_F(Pooling, GivesItsConsumerTheHalfThatTheLastBlockLeaves) {
  struct Case {
    Shape shape;
    bool ping;
  };
  for (const Case& c : std::vector<Case>{
           {{64, 200, 64}, true},            // four blocks of half the buffer
           {{40, 399, 30, 3, 2, 1}, false},  // three
           {{16, 16, 16}, false},            // one
       }) {
    SCOPED_TRACE(testing::Message() << c.shape);
    OpNode node = MakePool(c.shape);
    OpNode consumer("next", OpType::kConvolution);
    consumer.SetM2MPingFlag(!c.ping);
    node.m_next_nodes = {&consumer};
    GPRManager gprs;
    PoolBlockNode block(node, gprs);
    ASSERT_EQ(block.Generate(), kOk);
    EXPECT_EQ(consumer.GetM2MPingFlag(), c.ping);
  }
}

}  // namespace
}  // namespace tarlen
