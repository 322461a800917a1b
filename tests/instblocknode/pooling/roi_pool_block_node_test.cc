#include "instblocknode/pooling/roi_pool_block_node.h"

#include <gmock/gmock.h>

#include <bitset>
#include <map>
#include <numeric>
#include <set>

#include "instblocknode/framework/gpr_ram.h"
#include "isa/visit.h"
#include "support/block_walk.h"
#include "support/machine_model.h"
#include "support/roi_host.h"
#include "support/workspace.h"

namespace tarlen {
namespace {

constexpr uint32_t kInputAddr = 0x1000'0000, kOutputAddr = 0x4000'0000;

struct Shape {
  int32_t channels, height, width;
  bool is_16bit = false;
  int32_t align = 16;
  bool has_consumer = false;  // in the node's own precision; else the result is 32 bit
};

std::ostream& operator<<(std::ostream& os, const Shape& s) {
  return os << s.channels << 'x' << s.height << 'x' << s.width << (s.is_16bit ? " 16 bit" : "")
            << " align " << s.align;
}

struct RoiLayer {
  explicit RoiLayer(const Shape& s);

  OpNode node{"roi", OpType::kROIPooling};
  OpNode next{"next", OpType::kInnerProduct};
};

RoiLayer::RoiLayer(const Shape& s) {
  node.m_input_channel = node.m_output_channel = s.channels;
  node.m_input_height = s.height;
  node.m_input_width = s.width;
  node.m_output_height = node.m_output_width = 1;
  node.m_roi.pooled_h = node.m_roi.pooled_w = 1;
  node.m_roi.max_roi_frame_cnt = 300;
  node.m_calc_type = s.is_16bit ? CalcType::k16Bit : CalcType::k8Bit;
  node.m_data_bit_mode = s.is_16bit ? DataBitMode::k16Bit : DataBitMode::k8Bit;
  node.m_align_bytes = s.align;
  node.m_input_addrs = {kInputAddr};
  node.m_output_addrs = {kOutputAddr};
  if (!s.has_consumer) return;
  next.m_data_bit_mode = node.m_data_bit_mode;
  node.m_next_nodes = {&next};
  next.m_prev_nodes = {&node};
}

// The runtime's windows, a few positions wide and high, and where each band's begins: bands start
// half a band's rows apart, and the last ends with the map.
struct HostWindows {
  std::vector<RoiWindow> windows;  // in the order of the records
  std::vector<uint32_t> band_tops;
};

HostWindows PlaceWindows(const Shape& s, const RoiLists& lists, const RoiBlocking& blocking) {
  const auto width = static_cast<uint32_t>(s.width), height = static_cast<uint32_t>(s.height);
  const auto rows = static_cast<uint32_t>(blocking.din_block_height_max);
  HostWindows host;
  for (uint32_t band = 0; band < lists.banded.size(); ++band)
    host.band_tops.push_back(band + 1 == lists.banded.size() ? height - rows : band * (rows / 2));
  const auto place = [&](uint32_t record, uint32_t top, uint32_t band_rows) {
    const uint32_t x = 5 * record % width, y = top + 3 * record % band_rows;
    host.windows.push_back({x, y, std::min(2 + record % 3, width - x),
                            std::min(1 + (record + 1) % 3, top + band_rows - y)});
  };
  uint32_t record = 0;
  for (; record < lists.whole_map; ++record) place(record, 0, height);
  for (uint32_t band = 0; band < lists.banded.size(); ++band)
    for (uint32_t k = 0; k < lists.banded[band]; ++k, ++record)
      place(record, host.band_tops[band], rows);
  return host;
}

// The information block with the windows' records. The host addresses a window's first position
// in the buffer by the layout that the layer records for the model file: in a band each position
// has the W RAM offset's lines of its own and a row the H RAM offset's, from the band's top; in the
// whole map sixteen positions share a line, one to a RAM, the RAM in bits 1 to 4.
std::vector<uint32_t> RoiInfo(const RoiLists& lists, const HostWindows& host,
                              const RoiBlocking& blocking, uint32_t header_bytes) {
  constexpr uint32_t kLine = 32, kRam = 2, kPositionsPerLine = 16;
  std::vector<uint32_t> info = InfoBlock(lists, 1, header_bytes, RoiTail::kProposalIndices);
  const auto w_offset = static_cast<uint32_t>(blocking.din_w_ram_offset);
  const auto h_offset = static_cast<uint32_t>(blocking.din_h_ram_offset);
  const auto whole_w = static_cast<uint32_t>(blocking.total_din_w_ram_offset);
  const auto whole_h = static_cast<uint32_t>(blocking.total_din_h_ram_offset);
  uint32_t record = 0, band = 0, in_band = 0;
  for (const RoiWindow& w : host.windows) {
    uint32_t address = 0;
    if (record < lists.whole_map) {
      address = (w.y * whole_h + w.x / kPositionsPerLine * whole_w) * kLine +
                w.x % kPositionsPerLine * kRam;
    } else {
      while (in_band == lists.banded[band]) ++band, in_band = 0;
      address = ((w.y - host.band_tops[band]) * h_offset + w.x * w_offset) * kLine;
      ++in_band;
    }
    uint32_t* fields = &info[header_bytes / 4 + 4 * record++];
    fields[0] = address;
    fields[1] = w.w;
    fields[2] = w.h;
  }
  return info;
}

// Runs the layer on the model of the machine and holds each engine step against the windows: the
// cells that the poolings before a store's end read, told by the address that their loads brought
// them from, must be each channel of the store's slice at each position of its windows, once, and
// window by window in the order of its rows. The stores write every element of the output once.
void ExpectPoolsEachWindow(const Shape& shape, const RoiLists& lists,
                           std::bitset<kGprCount>& named) {
  SCOPED_TRACE(testing::Message() << shape << ", " << lists.whole_map << " sliced windows");
  RoiLayer layer(shape);
  GPRManager gprs;
  ROIPoolBlockNode block(layer.node, gprs);
  ASSERT_EQ(block.Generate(), kOk);
  const RoiBlocking& blocking = layer.node.m_roi.blocking;
  ASSERT_EQ(lists.banded.size(), static_cast<size_t>(blocking.block_num));
  const uint32_t header_bytes = CeilAlign(20 + 4 * static_cast<uint32_t>(blocking.block_num), 16);
  const HostWindows host = PlaceWindows(shape, lists, blocking);
  const std::vector<uint32_t> info = RoiInfo(lists, host, blocking, header_bytes);

  const auto channels = static_cast<uint32_t>(shape.channels);
  const uint32_t in_bytes = shape.is_16bit ? 2 : 1;
  const uint32_t pitch =
      CeilAlign(static_cast<uint32_t>(shape.width) * in_bytes, static_cast<uint32_t>(shape.align));
  const MapInMemory input{.address = kInputAddr,
                          .channels = channels,
                          .height = static_cast<uint32_t>(shape.height),
                          .width = static_cast<uint32_t>(shape.width),
                          .format = shape.is_16bit ? Format::kLog16 : Format::kLog8,
                          .delta = 0,
                          .row_pitch = pitch,
                          .plane_pitch = pitch * static_cast<uint32_t>(shape.height)};
  const uint32_t bond = shape.is_16bit ? 1 : 4;
  const uint32_t out_bytes = shape.has_consumer ? in_bytes : 4;
  const uint32_t out_pitch =
      CeilAlign(CeilAlign(channels, bond) * out_bytes, static_cast<uint32_t>(shape.align));
  const MapInMemory output{.address = kOutputAddr,
                           .channels = 1,
                           .height = lists.Total(),
                           .width = channels,
                           .format = !shape.has_consumer
                                         ? Format::kLinear32
                                         : (shape.is_16bit ? Format::kLog16 : Format::kLog8),
                           .delta = 0,
                           .row_pitch = out_pitch,
                           .plane_pitch = out_pitch * lists.Total()};

  // The stores in order: a row's channels of each slice for each window of the whole map, slice by
  // slice; then the rows of each band's windows.
  struct Expected {
    uint64_t address;
    uint32_t first_channel, channels;
    std::vector<RoiWindow> windows;
  };
  std::vector<Expected> expected;
  const RoiChannelSlices& slices = block.GetChannelSlices();
  for (uint32_t slice = 0; lists.whole_map && slice < slices.count; ++slice) {
    const uint32_t first = slice * slices.channels;
    for (uint32_t window = 0; window < lists.whole_map; ++window) {
      expected.push_back({kOutputAddr + window * out_pitch + first * out_bytes,
                          first,
                          std::min(slices.channels, channels - first),
                          {host.windows[window]}});
    }
  }
  for (uint32_t band = 0, row = lists.whole_map; band < lists.banded.size(); ++band) {
    if (lists.banded[band] == 0) continue;
    const auto first = host.windows.begin() + row;
    expected.push_back({kOutputAddr + uint64_t{row} * out_pitch, 0, channels,
                        std::vector<RoiWindow>(first, first + lists.banded[band])});
    row += lists.banded[band];
  }

  // The layer polls no flag, so that one timing of the engines serves.
  Machine machine(LayOutRows(block));
  const Walk walk = WalkOnMachine(machine, block, input, info);
  ASSERT_EQ(walk.fault, "");
  ASSERT_EQ(machine.fault, "");
  named |= walk.named_gprs;
  EXPECT_EQ(walk.gprs[REG_FLX_BATCH_NUM], lists.Total());
  // The records stay in their area of the GPR RAM: the addresses of the layers' information blocks,
  // which the runtime wrote, are there for the ROI layers after this one.
  EXPECT_EQ(walk.gpr_ram[gpr_ram::kRoiAddrs], kInfoAddr);
  EXPECT_EQ(walk.gpr_ram[gpr_ram::kRoiAddrs + 1], kInfoAddrHigh);

  // The steps of each store, and the windows that they read, and each cell read by the channel,
  // row and column of its element: the address that its load brought it from tells them.
  std::vector<std::vector<const EngineStep*>> stores;
  for (const EngineStep& step : machine.EngineSteps()) {
    if (stores.empty() || stores.back().front()->store != step.store) stores.emplace_back();
    stores.back().push_back(&step);
  }
  ASSERT_EQ(stores.size(), expected.size());
  for (size_t k = 0; k < stores.size(); ++k) {
    SCOPED_TRACE(testing::Message() << "store " << k);
    const Expected& want = expected[k];
    EXPECT_EQ(stores[k].front()->store_address, want.address);
    std::vector<PooledCells> windows;
    for (const EngineStep* step : stores[k]) {
      ASSERT_FALSE(step->cells.empty()) << "step " << step->number << " reads nothing";
      PooledCells pooled = CellsOf(*step, input);
      if (windows.empty() || windows.back().window != pooled.window) {
        windows.push_back(std::move(pooled));
        continue;
      }
      std::vector<uint64_t>& elements = windows.back().elements;
      elements.insert(elements.end(), pooled.elements.begin(), pooled.elements.end());
    }
    ASSERT_EQ(windows.size(), want.windows.size());
    std::vector<uint32_t> slice(want.channels);
    std::iota(slice.begin(), slice.end(), want.first_channel);
    for (size_t i = 0; i < windows.size(); ++i) {
      ASSERT_EQ(windows[i].window, want.windows[i]);
      std::ranges::sort(windows[i].elements);
      EXPECT_TRUE(windows[i].elements == WindowElements(want.windows[i], slice))
          << "window " << want.windows[i] << ": " << windows[i].elements.size()
          << " cells read, some not or more than once";
    }
  }
  for (uint32_t i = 0; i < output.Count(); ++i) {
    const Cell* cell = machine.At(output.AddressOf(i));
    ASSERT_TRUE(cell && cell->writes == 1) << "output element " << i;
    EXPECT_EQ(cell->format, output.format) << "output element " << i;
  }
  // Each list that has windows ends with a store that reports.
  uint32_t reported = 0;
  for (const Step& step : walk.StepsOf<DataStoreInst>())
    reported += step.inst->As<DataStoreInst>()->report_flag;
  EXPECT_EQ(reported, (lists.whole_map != 0) + (lists.Total() != lists.whole_map));
  EXPECT_TRUE(gprs.GetAllUsedGpr().empty());
}

class RoiPooling : public RoiNodeTest {
 protected:
  void Pool(const Shape& shape, const RoiLists& lists) {
    ExpectPoolsEachWindow(shape, lists, m_named);
  }
};

// 512 x 38 x 50: seven bands and six slices of channels, both with ping-pong; in a band each
// position's channels take two lines.
TEST_F(RoiPooling, PoolsEveryWindowOfAWideMap) { Pool({512, 38, 50}, {3, {2, 0, 5, 1, 0, 0, 4}}); }

TEST_F(RoiPooling, PoolsEveryWindowFromTheRowsOrChannelsThatItNeeds) {
  // 64 x 60 x 80: nine bands with ping-pong and one slice; with 128 channels, three slices.
  const Shape tall{64, 60, 80};
  Pool(tall, {0, std::vector<uint32_t>(9, 0)});              // nothing to pool
  Pool(tall, {0, {1, 0, 0, 0, 2, 0, 0, 0, 1}});              // the bands alone
  Pool({128, 60, 80}, {63, {40, 0, 30, 0, 0, 0, 0, 0, 0}});  // records refilled
  Pool(tall, {1, {0, 0, 0, 0, 0, 0, 0, 0, 94}});
  // 256 x 14 x 14: one band and one slice.
  Pool({256, 14, 14}, {5, {7}});
  Pool({256, 14, 14}, {62, {62}});
  Pool({256, 14, 14}, {90, {3}});  // a list that the record area holds in halves
  Pool({256, 14, 14, true}, {2, {3}});
  Pool(tall, {2, {3, 0, 1, 0, 0, 0, 0, 2, 1}});
  Pool({16, 130, 128, false, 32, true}, {4, std::vector<uint32_t>(32, 1)});
  // Slices of channels into output rows of 144 bytes and a unit of rest.
  Pool({144, 60, 80, false, 32, true}, {3, {1, 0, 2, 0, 0, 0, 0, 0, 1}});
  // A position's channels take three lines or more in a band: the groups of lines loop.
  Pool({768, 14, 14}, {3, {5}});
  Pool({768, 30, 30}, {2, {1, 0, 3, 0, 2}});  // five bands with ping-pong
  Pool({512, 14, 14, true}, {1, {4}});        // four lines
}

// The result is stored as its first consumer reads it: with that layer's delta, or with the one
// that an Eltwise keeps for this input; an Eltwise that keeps none for it leaves its own.
TEST_F(RoiPooling, StoresWithTheDeltaThatItsConsumerReadsItBy) {
  constexpr int32_t kConsumerDelta = 7, kOtherInputDelta = 3, kThisInputDelta = 5;
  struct Case {
    const char* what;
    bool eltwise;
    bool listed;                        // the consumer names this node among its producers
    std::vector<int32_t> input_deltas;  // the consumer's, in the order of its producers
    int32_t delta;
  };
  for (const Case& c : std::vector<Case>{
           {"a layer other than an Eltwise", false, true, {}, kConsumerDelta},
           {"an Eltwise, second input",
            true,
            true,
            {kOtherInputDelta, kThisInputDelta},
            kThisInputDelta},
           {"an Eltwise without a delta for it", true, true, {kOtherInputDelta}, kConsumerDelta},
           {"an Eltwise that does not list it",
            true,
            false,
            {kOtherInputDelta, kThisInputDelta},
            kConsumerDelta},
       }) {
    SCOPED_TRACE(c.what);
    RoiLayer layer({.channels = 16, .height = 8, .width = 8, .has_consumer = true});
    OpNode other("other", OpType::kConvolution);
    other.m_id = 1;
    layer.node.m_id = 2;
    if (c.eltwise) layer.next.SetOpType(OpType::kEltwise);
    layer.next.m_id = 3;
    layer.next.m_data_delta = kConsumerDelta;
    layer.next.m_prev_nodes = {&other};
    if (c.listed) layer.next.m_prev_nodes.push_back(&layer.node);
    layer.next.m_input_deltas = c.input_deltas;

    GPRManager gprs;
    ROIPoolBlockNode block(layer.node, gprs);
    ASSERT_EQ(block.Generate(), kOk);
    EXPECT_EQ(layer.node.m_debug_infos.at(0).m_output_delta, c.delta);
    uint32_t stores = 0;
    for (const auto& inst : block.GetInstList()) {
      if (const auto* store = inst->As<DataStoreInst>()) {
        EXPECT_EQ(store->quant_delta, c.delta);
        ++stores;
      }
    }
    EXPECT_GT(stores, 0u);
  }
}

TEST(RoiSlices, CutTheMapIntoOverlappingBandsAndSlicesOfChannels) {
  struct Case {
    Shape shape;
    uint32_t bands, band_rows, overlap;
    bool band_ping_pong;
    uint32_t slices, slice_channels, last_channels;
    bool slice_ping_pong;
  };
  for (const Case& c : std::vector<Case>{
           {{512, 38, 50}, 7, 10, 7, true, 6, 96, 32, true},
           {{256, 14, 14}, 1, 14, 0, false, 1, 256, 256, false},
           {{16, 12, 200}, 5, 5, 4, true, 1, 16, 16, false},
           {{64, 60, 80}, 9, 12, 6, true, 1, 64, 64, false},
           {{128, 60, 80}, 9, 12, 6, true, 3, 48, 32, true},
           // All channels fit, though fewer than an aligned output row holds.
           {{16, 130, 128, false, 32, true}, 32, 8, 6, true, 1, 16, 16, false},
       }) {
    const Workspace workspace;
    RoiLayer layer(c.shape);
    GPRManager gprs;
    ROIPoolBlockNode block(layer.node, gprs);
    ASSERT_EQ(block.Generate(), kOk) << c.shape;
    const RoiRowSlices& rows = block.GetRowSlices();
    const RoiChannelSlices& slices = block.GetChannelSlices();
    EXPECT_EQ(std::tuple(rows.count, rows.height, rows.last_overlap_rows, rows.layout.ping_pong),
              std::tuple(c.bands, c.band_rows, c.overlap, c.band_ping_pong))
        << c.shape;
    EXPECT_EQ(
        std::tuple(slices.count, slices.channels, slices.last_channels, slices.layout.ping_pong),
        std::tuple(c.slices, c.slice_channels, c.last_channels, c.slice_ping_pong))
        << c.shape;
    EXPECT_EQ(layer.node.m_roi.blocking.block_num, static_cast<int32_t>(c.bands));
  }
}

TEST(RoiPoolingRefuses, WhatTheEnginesOrTheBufferCannotTake) {
  struct Case {
    Shape shape;
    void (*change)(OpNode&);
    Status status;
    const char* message;
  };
  for (const Case& c : std::vector<Case>{
           {{16, 8, 8},
            [](OpNode& n) { n.m_bond_type = BondType::kBond0; },
            Status{0xB1E03},
            "input bond type is not correct, return = 0"},
           {{16, 8, 8},
            [](OpNode& n) { n.m_calc_type = CalcType::k16Bit; },
            Status{0xB1E05},
            "input data bit is 8 bit, calc type should be 8 bit, Return = 1\n."},
           {{16, 8, 8},
            [](OpNode& n) { n.m_output_addrs.clear(); },
            Status{0xB1E0A},
            "new addr is not set"},
           {{16, 8, 1100}, nullptr, Status{0xB1E06}, "= 1 should not less than 2."},
           {{16, 800, 48}, nullptr, Status{0xB1E06}, "ALIGN16(h) * ALIGN16(w) should less than"},
           // A band as wide as the map is a stride of 256, which the row's byte holds as 0.
           {{1, 2, 256},
            nullptr,
            kFailure,
            "ERROR: RUN FAILURE in instblocknode/roi_pool_block_node:"},
       }) {
    const Workspace workspace;
    RoiLayer layer(c.shape);
    if (c.change) c.change(layer.node);
    GPRManager gprs;
    ExpectRefused(workspace, c.status, c.message,
                  [&] { return ROIPoolBlockNode(layer.node, gprs).Generate(); });
  }
}

}  // namespace
}  // namespace tarlen
