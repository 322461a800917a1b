#include "instblocknode/pooling/ps_roi_pooling_block_node.h"

#include <gmock/gmock.h>

#include <bitset>
#include <cmath>
#include <map>
#include <numeric>
#include <set>

#include "isa/visit.h"
#include "support/block_walk.h"
#include "support/compile.h"
#include "support/machine_model.h"
#include "support/roi_host.h"
#include "support/workspace.h"

namespace tarlen {
namespace {

constexpr uint32_t kInputAddr = 0x1000'0000, kOutputAddr = 0x4000'0000;

struct Shape {
  int32_t output_dim, group_size, height, width;
  bool is_16bit = false;
  int32_t cropped = 0;  // columns that a negative right pad leaves out
};

std::ostream& operator<<(std::ostream& os, const Shape& s) {
  return os << "od " << s.output_dim << " gs " << s.group_size << " on " << s.height << 'x'
            << s.width << (s.is_16bit ? " 16 bit" : "")
            << (s.cropped ? " less " + std::to_string(s.cropped) + " columns" : "");
}

OpNode MakePsRoi(const Shape& s) {
  OpNode node("psroi", OpType::kPSROI);
  node.m_roi.output_dim = s.output_dim;
  node.m_roi.group_size = s.group_size;
  node.m_roi.max_roi_frame_cnt = 300;
  node.m_input_channel = s.output_dim * s.group_size * s.group_size;
  node.m_input_height = s.height;
  node.m_input_width = s.width;
  node.m_pad_right = -s.cropped;
  node.m_output_channel = s.output_dim;
  node.m_output_height = node.m_output_width = 1;
  node.m_calc_type = s.is_16bit ? CalcType::k16Bit : CalcType::k8Bit;
  node.m_data_bit_mode = s.is_16bit ? DataBitMode::k16Bit : DataBitMode::k8Bit;
  node.m_align_bytes = 16;
  node.m_input_addrs = {kInputAddr};
  node.m_output_addrs = {kOutputAddr};
  return node;
}

// Follows the rows of sums by their addresses: each stored once, read back from its own row and
// scaled by its own factor into its own place. The model of the machine sees a band's sums only as
// the results of all the poolings of the band's store, since in what order the engines hand their
// results to a store is their own; here a row is told by where the store and the loads put it.
class PsRoiModel {
 public:
  explicit PsRoiModel(const Shape& shape) : m_shape(shape) {}

  void Run(const Walk& walk) { ReplaySteps(walk, m_gprs, *this); }

  void Visit(const DataLoadInst& load) {
    const uint32_t src = Get(load.src_ddr_addr0);
    if (src < kOutputAddr) return;  // the input
    const uint32_t offset = src - kOutputAddr;
    EXPECT_EQ(offset % SumPitch(), 0u) << "a row of sums read from inside a row";
    m_sum_in_half[Get(load.des_ram_addr) & 1] = offset / SumPitch();
  }

  void Visit(const DataStoreInst& store) {
    const uint32_t offset = Get(store.des_addr) - kOutputAddr;
    if (store.data_mode == VECTOR_512_MODE) {
      scaled_rows.push_back(offset);
      return;
    }
    const uint32_t pitch = SumPitch();
    ASSERT_EQ(offset % pitch, 0u);
    for (uint32_t row = offset / pitch; row < offset / pitch + Get(store.data_h); ++row)
      EXPECT_TRUE(sum_rows.insert(row).second) << "row " << row << " twice";
  }

  // Each row of sums is scaled by its own factor, from the half that it came back into, into the
  // output row of its place, which the store before the scaling names.
  void Visit(const VSEmadInst& emad) {
    factors.push_back(Get(static_cast<GprId>(emad.m_src_reg1.bits)));
    const uint32_t row = m_sum_in_half[Get(emad.m_src_ram_addr) & 1];
    ASSERT_NE(row, ~0u) << "a scaling of a half that no row of sums came into";
    EXPECT_TRUE(sums_scaled.insert(row).second) << "row of sums " << row << " scaled twice";
    EXPECT_EQ(factors.back(), kFirstFactor + row) << "row of sums " << row;
    ASSERT_FALSE(scaled_rows.empty());
    const uint32_t scaled_pitch = CeilAlign(static_cast<uint32_t>(m_shape.output_dim) * 4, 16);
    EXPECT_EQ(scaled_rows.back(), row * scaled_pitch) << "row of sums " << row;
  }
  void Visit(const auto& /*other*/) {}

  std::vector<uint32_t> factors, scaled_rows;
  std::set<uint32_t> sums_scaled;
  std::set<uint32_t> sum_rows;

 private:
  uint32_t Get(GprId gpr) const { return m_gprs.Value(gpr); }
  uint32_t SumPitch() const {
    const uint32_t group = m_shape.is_16bit ? 1 : 4;
    return CeilAlign(CeilAlign(m_shape.output_dim, group) * 4, 16);
  }

  const Shape& m_shape;
  Registers m_gprs;
  uint32_t m_sum_in_half[2] = {~0u, ~0u};  // the row of sums that each half holds
};

// A value of a code of either width for each element of the input, a power of two, so that sums
// in any order are exact.
double InputValue(uint32_t channel, uint32_t row, uint32_t column) {
  return std::exp2((5 * channel + 3 * row + column) % 8);
}

// Runs the layer on the model of the machine with records of real windows, a few positions wide
// and high, and holds every engine step against the record that it pools: it reads, once each,
// the od channels of the record's bin position (those that feed it, gs x gs planes apart) at each
// position of the record's window, what it sums is what a plain loop over the input sums there,
// and the records follow one another as the passes walk them: in the whole map each bin position's
// slice for every ROI, in the bands the bins of each ROI. The host addresses a record's first
// position as the layer records its layout for the model file: in the whole map sixteen positions
// to a line, one to a RAM; in a band the W RAM offset's lines for each position and the H RAM
// offset's for each row from the band's top, the bin's line of its group's planes among them, and
// the groups of od in the RAMs, sixteen to a tile of the row.
void ExpectBinsPooledOnTheMachine(const Shape& shape, const RoiLists& rois) {
  OpNode node = MakePsRoi(shape);
  GPRManager gprs;
  PSROIPoolingBlockNode block(node, gprs);
  ASSERT_EQ(block.Generate(), kOk);
  const RoiBlocking& blocking = node.m_roi.blocking;
  const auto bins = static_cast<uint32_t>(shape.group_size * shape.group_size);
  const auto od = static_cast<uint32_t>(shape.output_dim);
  const auto width = static_cast<uint32_t>(shape.width - shape.cropped);
  const auto height = static_cast<uint32_t>(shape.height);
  const uint32_t unit = shape.is_16bit ? 2 : 1, per_line = 16 / unit;
  const auto band_rows = static_cast<uint32_t>(blocking.din_block_height_max);
  const auto bands = static_cast<uint32_t>(blocking.block_num);
  ASSERT_EQ(rois.banded.size(), bands);
  // A band starts half a band's whole rows after the one before; the last ends with the map.
  std::vector<uint32_t> tops;
  for (uint32_t band = 0; band < bands; ++band)
    tops.push_back(band + 1 == bands ? height - band_rows : band * (band_rows / 2));

  const uint32_t header_bytes = roi_info::HeaderBytes(bands);
  std::vector<uint32_t> info = InfoBlock(rois, bins, header_bytes, RoiTail::kRowFactors);
  struct Record {
    RoiWindow window;
    uint32_t bin;
  };
  std::vector<Record> records;
  const auto place = [&](uint32_t record, uint32_t top, uint32_t rows, uint32_t bin) {
    const uint32_t x = 7 * record % width, y = top + 3 * record % rows;
    records.push_back(
        {{x, y, std::min(1 + record % 3, width - x), std::min(2 + record % 2, top + rows - y)},
         bin});
  };
  // The whole map's list holds the records of one bin position for every ROI, bin by bin.
  for (uint32_t record = 0; record < rois.whole_map * bins; ++record)
    place(record, 0, height, record / rois.whole_map);
  for (uint32_t band = 0, record = rois.whole_map * bins; band < bands; ++band) {
    for (uint32_t k = 0; k < rois.banded[band] * bins; ++k, ++record)
      place(record, tops[band], band_rows, k % bins);
  }
  const auto whole_w = static_cast<uint32_t>(blocking.total_din_w_ram_offset);
  const auto whole_h = static_cast<uint32_t>(blocking.total_din_h_ram_offset);
  const auto w_offset = static_cast<uint32_t>(blocking.din_w_ram_offset);
  const auto h_offset = static_cast<uint32_t>(blocking.din_h_ram_offset);
  for (uint32_t record = 0, band = 0, in_band = 0; record < records.size(); ++record) {
    const auto& [w, bin] = records[record];
    uint32_t address = 0;
    if (record < rois.whole_map * bins) {
      address = (w.y * whole_h + w.x / 16 * whole_w) * 32 + w.x % 16 * 2;
    } else {
      while (in_band == rois.banded[band] * bins) ++band, in_band = 0;
      address = ((w.y - tops[band]) * h_offset + w.x * w_offset + bin / per_line) * 32;
      ++in_band;
    }
    uint32_t* fields = &info[header_bytes / 4 + 4 * record];
    fields[0] = address;
    fields[1] = w.w;
    fields[2] = w.h;
  }

  const MapInMemory input = MapInMemory::Rows(
      kInputAddr, static_cast<uint32_t>(node.m_input_channel), height,
      static_cast<uint32_t>(shape.width), shape.is_16bit ? Format::kLog16 : Format::kLog8, 0, 16);
  std::vector<double> values;
  for (uint32_t c = 0; c < input.channels; ++c)
    for (uint32_t y = 0; y < height; ++y)
      for (uint32_t x = 0; x < input.width; ++x) values.push_back(InputValue(c, y, x));
  Machine machine(LayOutRows(block));
  const Walk walk = WalkOnMachine(machine, block, input, info, values);
  ASSERT_EQ(walk.fault, "");
  ASSERT_EQ(machine.fault, "");

  // The records in the order in which the passes pool them, and the results of each one's steps.
  std::vector<uint32_t> in_order;
  for (uint32_t record = 0; record < records.size(); ++record) in_order.push_back(record);
  std::vector<std::set<uint32_t>> results(records.size());
  size_t next = 0;
  const std::vector<EngineStep>& steps = machine.EngineSteps();
  for (size_t k = 0; k < steps.size();) {
    ASSERT_LT(next, in_order.size()) << "more poolings than records";
    const Record& record = records[in_order[next++]];
    std::vector<uint64_t> read;
    double sum = 0;
    // The poolings of one record read its window, each a line of its planes or some lanes of them.
    for (; k < steps.size(); ++k) {
      ASSERT_FALSE(steps[k].cells.empty()) << "step " << steps[k].number << " reads nothing";
      const PooledCells pooled = CellsOf(steps[k], input);
      if (pooled.window != record.window) break;
      read.insert(read.end(), pooled.elements.begin(), pooled.elements.end());
      results[in_order[next - 1]].insert(steps[k].result.unknown);
      for (const Value& operand : machine.OriginOf(steps[k].result)->operands) sum += operand.lo;
    }
    std::vector<uint32_t> channels;
    double expected_sum = 0;
    const RoiWindow& w = record.window;
    for (uint32_t o = 0; o < od; ++o) {
      channels.push_back(o * bins + record.bin);
      for (uint32_t y = w.y; y < w.y + w.h; ++y)
        for (uint32_t x = w.x; x < w.x + w.w; ++x)
          expected_sum += InputValue(channels.back(), y, x);
    }
    std::ranges::sort(read);
    EXPECT_TRUE(read == WindowElements(record.window, channels))
        << "record " << in_order[next - 1] << ", " << record.window << ", bin " << record.bin
        << ": " << read.size() << " cells read";
    EXPECT_EQ(sum, expected_sum) << "record " << in_order[next - 1] << ", " << record.window;
  }
  EXPECT_EQ(next, in_order.size()) << "records that no pooling reads";

  // Each record's sums have a row of their own: in the whole map, bin by bin for each ROI; the
  // bands' follow. Output row q is the engines' results of the store that took the sums of its
  // record, scaled by factor q of the list, a word with 12 fraction bits.
  std::vector<uint32_t> record_of_row(records.size());
  for (uint32_t record = 0; record < records.size(); ++record) {
    const uint32_t whole = rois.whole_map * bins;
    record_of_row[record < whole ? record % rois.whole_map * bins + record / rois.whole_map
                                 : record] = record;
  }
  const uint32_t row_pitch = CeilAlign(od * 4, 16);
  for (uint32_t row = 0; row < records.size(); ++row) {
    for (uint32_t o = 0; o < od; ++o) {
      const Cell* cell = machine.At(kOutputAddr + uint64_t{row} * row_pitch + 4 * o);
      ASSERT_NE(cell, nullptr) << "row " << row << " channel " << o;
      const Machine::Traced traced = machine.Trace(cell->value);
      ASSERT_TRUE(traced.origin && traced.origin->what == std::string(kEngineResults))
          << "row " << row << " channel " << o;
      EXPECT_TRUE(traced.factor.IsExact() && traced.factor.lo == (kFirstFactor + row) / 4096.0 &&
                  traced.addend.IsExact() && traced.addend.lo == 0)
          << "row " << row << ": a factor of " << traced.factor.lo * 4096;
      std::set<uint32_t> made;
      for (const Value& operand : traced.origin->operands) made.insert(operand.unknown);
      EXPECT_TRUE(std::ranges::includes(made, results[record_of_row[row]]))
          << "row " << row << " is not made of the sums of record " << record_of_row[row];
    }
  }
}

void ExpectPoolsEveryBin(const Shape& shape, const RoiLists& rois, std::bitset<kGprCount>& named) {
  SCOPED_TRACE(testing::Message() << shape << ", " << rois.whole_map << " ROIs of the whole map");
  OpNode node = MakePsRoi(shape);
  GPRManager gprs;
  PSROIPoolingBlockNode block(node, gprs);
  ASSERT_EQ(block.Generate(), kOk);
  ASSERT_EQ(rois.banded.size(), block.GetRowSlices().count);
  const uint32_t bins = shape.group_size * shape.group_size;
  const std::vector<uint32_t> info = InfoBlock(
      rois, bins, roi_info::HeaderBytes(block.GetRowSlices().count), RoiTail::kRowFactors);
  for (const Polling polling : {Polling::kEngineDoneFirst, Polling::kLoaderReadyFirst}) {
    const Walk walk = WalkBlock(block, HostOptions(info, polling));
    ASSERT_EQ(walk.fault, "");
    named |= walk.named_gprs;
    PsRoiModel model(shape);
    model.Run(walk);
    const uint32_t rows = rois.Total() * bins;
    std::vector<uint32_t> in_order(rows), factors(rows);
    std::iota(in_order.begin(), in_order.end(), 0);
    std::iota(factors.begin(), factors.end(), kFirstFactor);
    EXPECT_EQ(model.factors, factors);
    EXPECT_EQ(model.sum_rows, std::set<uint32_t>(in_order.begin(), in_order.end()));
    EXPECT_EQ(model.scaled_rows.size(), rows);
    EXPECT_EQ(model.sums_scaled, model.sum_rows);
    EXPECT_EQ(walk.gprs[REG_FLX_BATCH_NUM], rois.Total());
  }
  EXPECT_TRUE(gprs.GetAllUsedGpr().empty());
  ExpectBinsPooledOnTheMachine(shape, rois);
}

class PsRoiPooling : public RoiNodeTest {
 protected:
  void Pool(const Shape& shape, const RoiLists& rois) { ExpectPoolsEveryBin(shape, rois, m_named); }
};

TEST_F(PsRoiPooling, PoolsEveryBinOnceAndScalesEveryRowOfSums) {
  // Nine bands of 20 rows; the whole map fits at once.
  const Shape small{2, 3, 100, 50};
  Pool(small, {2, {1, 0, 3, 0, 0, 0, 0, 0, 1}});
  Pool(small, {0, {0, 0, 0, 0, 0, 0, 0, 0, 2}});
  Pool(small, {8, {0, 0, 0, 0, 0, 0, 0, 0, 0}});  // 72 records
  Pool(small, {1, {7, 0, 9, 0, 0, 0, 0, 0, 0}});  // 144 factors
  // Eighteen bands of 5 rows, and two halves in both passes.
  Pool({8, 7, 38, 50}, {1, {1, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 1}});
  Pool({2, 3, 8, 8}, {1, {1}});
  Pool({2, 3, 8, 8, true}, {2, {1}});
}

// More than sixteen groups of od take more than one tile of a row: the load puts each sixteen on
// a tile of their own, and the pooling reads them all. The host addresses the records by the
// band's rows and RAM offsets that the layer records for the model file, so these must count the
// tiles as the load places them. Were each seventeenth group to step on into the next line of the
// RAMs, it would land on a line of the first sixteen groups' planes or positions.
TEST_F(PsRoiPooling, PoolsTheGroupsOfEveryTileInTheBands) {
  // R-FCN's 21 groups: one bank, three rows a band, two tiles.
  std::vector<uint32_t> banded(36, 0);
  banded[0] = 1, banded[17] = 2, banded[35] = 1;
  Pool({21, 7, 38, 65}, {1, banded});
  // One group past a tile, and two whole tiles.
  Pool({17, 3, 60, 20}, {1, {1, 0, 0, 2}});
  Pool({32, 3, 100, 12}, {1, {1, 0, 0, 1}});
  // Three tiles of a row that a negative right pad narrows, in one band: the row still takes the
  // width step's positions in each tile.
  Pool({33, 2, 16, 38, false, 2}, {1, {2}});
  // Two halves, bands of 34 rows, three tiles: the groups cross the sixteenth and the 32nd.
  Pool({40, 3, 100, 10}, {1, {1, 2, 0, 0, 1}});
  // Tiles of eleven lines: the second ends on an odd line, so that a clear of more than the RAM
  // bits shows in the third.
  Pool({33, 2, 80, 11}, {1, {1, 0, 1, 0, 1}});
  // 16 bits: two lines of planes to a position, two tiles.
  Pool({17, 3, 40, 16, true}, {1, {1, 0, 1, 1}});
}

// Bands of an odd height start half a band's whole rows apart, so that each row of a band is a row
// of the map: a band of five rows starts two rows after the one before, and the last ends with the
// map. A ROI in every band.
TEST_F(PsRoiPooling, StartsBandsOfAnOddHeightOnWholeRows) {
  const Shape shape{8, 7, 38, 50};
  OpNode node = MakePsRoi(shape);
  GPRManager gprs;
  PSROIPoolingBlockNode block(node, gprs);
  ASSERT_EQ(block.Generate(), kOk);
  ASSERT_EQ(block.GetRowSlices().height, 5u);
  ExpectBinsPooledOnTheMachine(shape, {0, std::vector<uint32_t>(18, 1)});
}

// The runtime's ROI block, served to the walk of the segment that holds the node, with the model
// of the machine beside it: the layer alone, and with an inner product behind it at an alignment of
// 32, where the 8-bit rows of averages take rest bytes that the rows of 32-bit sums do not.
TEST(PsRoiNetwork, CompilesAndWalksTheRoisOfBothLists) {
  const struct {
    const char* text;
    uint32_t align, bins;
  } cases[] = {
      {"Input data 1x18x8x8; Convolution c num_output: 18 kernel_size: 3 pad: 1; Proposal boxes;"
       "PSROIPooling roi c boxes spatial_scale: 1 output_dim: 2 group_size: 3",
       16, 9},
      {"Input data 1x18x8x8; Convolution c num_output: 32 kernel_size: 3 pad: 1; Proposal boxes;"
       "PSROIPooling roi c boxes spatial_scale: 1 output_dim: 8 group_size: 2;"
       "InnerProduct f num_output: 4",
       32, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const CompiledNetwork net(c.text, {.internal_stride = c.align});
    ASSERT_EQ(net.status, kOk) << net.workspace.Errors();
    const OpNode& node = net.Node("roi");
    const uint32_t bands = node.m_roi.blocking.block_num;
    std::vector<uint32_t> banded(bands, 0);
    banded.back() = 3;
    const std::vector<uint32_t> info =
        InfoBlock({2, banded}, c.bins, roi_info::HeaderBytes(bands), RoiTail::kRowFactors);
    ASSERT_NO_FATAL_FAILURE(
        net.ExpectSound(HostOptions(info, Polling::kEngineDoneFirst), ModelRun::kFull));
    EXPECT_EQ(node.m_debug_infos.at(0).m_result_h, c.bins);
  }
}

TEST(PsRoiSlices, CutTheMapIntoBandsOfWholeRows) {
  const Workspace workspace;
  OpNode node = MakePsRoi({8, 7, 38, 50});
  GPRManager gprs;
  PSROIPoolingBlockNode block(node, gprs);
  ASSERT_EQ(block.Generate(), kOk);
  const RoiRowSlices& bands = block.GetRowSlices();
  EXPECT_EQ(std::tuple(bands.count, bands.height, bands.Step(), bands.layout.ping_pong),
            std::tuple(18u, 5u, 2u, true));
  EXPECT_TRUE(block.GetChannelSlices().layout.ping_pong);
}

TEST(PsRoiRefuses, WhatTheBufferCannotHold) {
  struct Case {
    Shape shape;
    void (*change)(OpNode&);
    Status status;
    const char* message;
  };
  for (const Case& c : std::vector<Case>{
           {{2, 3, 8, 8},
            [](OpNode& n) { n.m_input_channel = 17; },
            Status{0xB1D0C},
            "input channel do not match ps_roi parameter"},
           {{21, 7, 38, 129}, nullptr, Status{0xB1D06}, "should not less than 2."},
           {{2, 3, 8, 8},
            [](OpNode& n) { n.m_af_type = ActivationType::kSigmoid; },
            Status{0xB1D01},
            "Active function type is not correct! return = 4"},
           {{2, 3, 8, 8},
            [](OpNode& n) { n.m_pad_down = -1; },
            Status{0xB1D0B},
            "PadUp and PadDown should be equal."},
           {{2, 3, 8, 8},
            [](OpNode& n) {
              static OpNode consumer("next", OpType::kConvolution);
              consumer.m_data_bit_mode = DataBitMode::kHalfByte;
              n.m_next_nodes = {&consumer};
            },
            Status{0xB1D08},
            "output data bit mode set wrong, Return = 3\n"},
           {{2, 3, 8, 8},
            [](OpNode& n) { n.m_bond_type = BondType::kBond4; },
            kFailure,
            "function call error, inst_num should be n times output size, return = 5"},
       }) {
    const Workspace workspace;
    OpNode node = MakePsRoi(c.shape);
    if (c.change) c.change(node);
    GPRManager gprs;
    ExpectRefused(workspace, c.status, c.message,
                  [&] { return PSROIPoolingBlockNode(node, gprs).Generate(); });
  }
}

// The averaging pass starts its factor loads before it reads the consumer's format, and what it
// emitted stays in the list.
TEST(PsRoiRefuses, AConsumerFormatAfterTheFactorLoads) {
  const Workspace workspace;
  OpNode node = MakePsRoi({2, 3, 8, 8});
  OpNode consumer("next", OpType::kConvolution);
  consumer.m_data_bit_mode = DataBitMode::kHalfByte;
  node.m_next_nodes = {&consumer};
  GPRManager gprs;
  PSROIPoolingBlockNode block(node, gprs);
  ASSERT_EQ(block.Generate(), Status{0xB1D08});
  std::vector<InstOpCode> tail;
  for (const auto& inst : block.GetInstList()) {
    if (inst->GetOpcode() == InstOpCode::TABLE_LOAD) tail.clear();
    tail.push_back(inst->GetOpcode());
  }
  using enum InstOpCode;
  EXPECT_THAT(tail, testing::ElementsAre(TABLE_LOAD, WAIT_UNTIL, GPR_MOVE, GPR_MOVE, GPR_LOAD,
                                         SS_ADD, SS_ADD, WAIT_UNTIL, SS_GT, GOTO_CON, GPR_MOVE,
                                         GPR_LOAD, SS_ADD, SS_ADD, GPR_MOVE, GPR_MOVE));
}

}  // namespace
}  // namespace tarlen
