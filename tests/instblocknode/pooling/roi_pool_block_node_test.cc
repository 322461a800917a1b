#include "instblocknode/pooling/roi_pool_block_node.h"

#include <gmock/gmock.h>

#include <map>
#include <numeric>
#include <set>

#include "instblocknode/framework/gpr_ram.h"
#include "isa/visit.h"
#include "support/block_walk.h"
#include "support/plane_loads.h"
#include "support/roi_host.h"
#include "support/wait_discipline.h"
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

// Holds each pooling against the rows or channels that the half it reads was last loaded with,
// and collects the windows in the order in which they are pooled, and the output rows stored.
class RoiModel {
 public:
  RoiModel(const Shape& shape, const ROIPoolBlockNode& block, const RoiLists& windows)
      : m_shape(shape), m_block(block), m_windows(windows) {}

  void Run(const Walk& walk) {
    if (!ReplaySteps(walk, m_gprs, *this)) return;
    ExpectWindowCovered();
    const RoiChannelSlices& slices = m_block.GetChannelSlices();
    std::vector<uint32_t> expected;
    for (uint32_t slice = 0; slice < (m_windows.whole_map ? slices.count : 0); ++slice)
      for (uint32_t window = 0; window < m_windows.whole_map; ++window) expected.push_back(window);
    for (uint32_t window = m_windows.whole_map; window < m_windows.Total(); ++window)
      expected.push_back(window);
    EXPECT_EQ(m_pooled, expected);

    std::set<uint32_t> rows;
    for (uint32_t row = 0; row < m_windows.Total(); ++row) rows.insert(row);
    EXPECT_EQ(m_stored_rows, rows);
    // Each list that has windows ends with a store that reports.
    EXPECT_EQ(m_reported_stores,
              (m_windows.whole_map != 0) + (m_windows.Total() != m_windows.whole_map));
  }

  void Visit(const DataLoadInst& load) {
    const uint32_t destination = Get(load.des_ram_addr), half = destination & 1;
    if (m_load_done) m_halves[half] = {.first_plane = ~0u};
    m_load_done = load.report_flag;
    const uint32_t offset = Get(load.src_ddr_addr0) - kInputAddr;
    const uint32_t plane = offset / PlaneBytes(), top = offset % PlaneBytes() / Pitch();
    Loaded& loaded = m_halves[half];
    loaded.first_plane = std::min(loaded.first_plane, plane);
    loaded.top = top;
    loaded.rows = Get(load.data_len) / Pitch();
    m_planes.Take(load, destination, plane);
    m_awaited.Load(destination, load.report_flag);
  }

  void Visit(const WaitUntilInst& wait) { m_awaited.Wait(wait.bit_list); }

  void Visit(const ConfigSetInst& set) {
    if (set.reg_num == CONFIG_DOUT_REST_BYTE) m_rest = Get(set.src_addr_reg);
  }

  void Visit(const DataStoreInst& store) {
    const uint32_t pitch = m_block.GetOpNode().m_debug_infos.at(0).m_row_ddr_size;
    const uint32_t offset = Get(store.des_addr) - kOutputAddr;
    const uint32_t row = offset / pitch, rows = Get(store.data_h);
    m_reported_stores += store.report_flag;
    m_stored = true;
    m_last_store = {.width = Get(store.data_w),
                    .height = Get(store.data_h),
                    .units = Get(store.data_len),
                    .bond = store.m_bond == 0 ? 4u : store.m_bond,  // 4 is held as 0
                    .rest = m_rest};
    if (offset % pitch != 0) return;  // a further slice of channels of a row already stored
    for (uint32_t r = row; r < row + rows; ++r) EXPECT_TRUE(m_stored_rows.insert(r).second) << r;
  }

  void Visit(const ROIPoolCalcInst& calc) {
    const uint32_t window = Get(calc.m_kernel_w_reg) - 1;
    const uint32_t half = Get(calc.m_src_ram_addr_reg) & 1;
    EXPECT_TRUE(m_awaited.Ready(half)) << "a pooling reads a half before its load is awaited";
    if (m_stored) ExpectStoreFor(window);
    if (m_stored || m_pooled.empty() || m_pooled.back() != window) {
      ExpectWindowCovered();
      m_pooled.push_back(window);
      m_window_loads = m_planes.Loads(half);
    }
    m_stored = false;
    m_window_calls.push_back({Get(calc.m_src_ram_addr_reg),
                              static_cast<uint32_t>(calc.m_mask_start.to_ulong()),
                              static_cast<uint32_t>(calc.m_mask.to_ulong())});
    Loaded& loaded = m_halves[half];
    if (!loaded.placement_checked) ExpectPlacement(half, window < m_windows.whole_map);
    loaded.placement_checked = true;
    if (window < m_windows.whole_map) {
      // The slices follow one another, and so do their passes over the list.
      const uint32_t pass = CountOf(window) - 1;
      EXPECT_EQ(loaded.first_plane, pass * m_block.GetChannelSlices().channels)
          << "window " << window;
      EXPECT_EQ(loaded.rows, static_cast<uint32_t>(m_shape.height));
      EXPECT_TRUE(calc.m_transpose_flag != m_shape.is_16bit);
      const RoiChannelSlices& slices = m_block.GetChannelSlices();
      EXPECT_EQ(
          m_planes.Planes(half),
          PlaneLoads::Range(pass * slices.channels,
                            pass + 1 == slices.count ? slices.last_channels : slices.channels));
    } else {
      EXPECT_EQ(m_planes.Planes(half), PlaneLoads::Range(0, m_shape.channels));
      EXPECT_EQ(loaded.first_plane, 0u);
      EXPECT_EQ(loaded.top, BandTop(BandOf(window))) << "window " << window;
      EXPECT_EQ(loaded.rows, m_block.GetRowSlices().height);
    }
  }

  void Visit(const auto& /*other*/) {}

 private:
  struct Loaded {
    uint32_t first_plane = ~0u, top = 0, rows = 0;
    bool placement_checked = false;
  };

  struct Stored {
    uint32_t width, height, units, bond, rest;
  };

  // The store before a band's windows takes a row for each of them, of all channels in bonds of
  // four (one at 16 bits); that before a window of the whole map its row's channels of the slice.
  // The output unit pads a whole output row to its aligned bytes, and a row of the last slice of
  // channels too, which ends the row; a row of another slice it leaves unpadded.
  void ExpectStoreFor(uint32_t window) {
    const uint32_t channels = static_cast<uint32_t>(m_shape.channels);
    const uint32_t bond = m_shape.is_16bit ? 1 : 4;
    const uint32_t element = m_shape.has_consumer ? (m_shape.is_16bit ? 2 : 1) : 4;
    const uint32_t pitch = m_block.GetOpNode().m_debug_infos.at(0).m_row_ddr_size;
    const Stored& store = m_last_store;
    if (window < m_windows.whole_map) {
      const RoiChannelSlices& slices = m_block.GetChannelSlices();
      const uint32_t pass = CountOf(window);  // this window's pooling is not yet counted
      const uint32_t slice = pass + 1 == slices.count ? slices.last_channels : slices.channels;
      const uint32_t align = m_shape.align;
      EXPECT_EQ(std::tuple(store.width, store.height, store.units, store.bond),
                std::tuple(slice, 1u, CeilDiv(element * slice, align) * align / 16,
                           m_shape.is_16bit ? bond : 1u))
          << "window " << window;
      EXPECT_EQ(store.rest, pass + 1 == slices.count ? RowRest() : 0u) << "window " << window;
    } else {
      EXPECT_EQ(std::tuple(store.width, store.units, store.bond),
                std::tuple(CeilDiv(channels, bond), pitch / 16 * store.height, bond))
          << "window " << window;
      EXPECT_EQ(store.rest, RowRest()) << "window " << window;
    }
  }

  void ExpectWindowCovered() {
    const std::vector<PoolingCall> calls = std::exchange(m_window_calls, {});
    const std::vector<PlaneLoads::Placed> loads = std::exchange(m_window_loads, {});
    if (!calls.empty()) ExpectPooledAsLoaded(loads, calls);
  }

  // Where the n-th plane of a transfer lies. A slice of channels puts the planes that share a
  // line side by side, a line after another. A band gives each engine its lanes in a line's word,
  // the n-th word for the n-th of its planes; each further block of words takes the engines' next
  // lanes, and a line's lanes used up, the next line.
  void ExpectPlacement(uint32_t half, bool slice_of_channels) {
    const uint32_t unit = m_shape.is_16bit ? 2 : 1, per_line = 16 / unit;
    const uint32_t engines = m_shape.is_16bit ? 1 : 4;
    const std::vector<PlaneLoads::Placed>& loads = m_planes.Loads(half);
    ASSERT_FALSE(loads.empty());
    const uint32_t first_plane = m_halves[half].first_plane, base = loads.front().destination;
    for (const PlaneLoads::Placed& load : loads) {
      const uint32_t n = load.plane - first_plane;
      uint32_t lane = n % per_line * unit, destination = base + n / per_line * 32;
      if (!slice_of_channels) {
        constexpr uint32_t kWords = 16;
        const uint32_t block = n / (engines * kWords), engine = n % engines;
        const uint32_t word = n % (engines * kWords) / engines;
        const uint32_t block_lane = block * engines * unit;
        lane = block_lane % 16 + engine * unit;
        destination = base + block_lane / 16 * 32 + 2 * word;
      }
      EXPECT_EQ(std::tuple(load.first_lane, load.destination), std::tuple(lane, destination))
          << "plane " << load.plane;
    }
  }

  uint32_t Get(GprId gpr) const { return m_gprs.Value(gpr); }
  uint32_t Pitch() const {
    return CeilAlign(m_shape.width * (m_shape.is_16bit ? 2 : 1), m_shape.align);
  }
  uint32_t PlaneBytes() const { return Pitch() * m_shape.height; }
  // The units of padding of an output row: its channels in whole bonds, aligned.
  uint32_t RowRest() const {
    const uint32_t bond = m_shape.is_16bit ? 1 : 4;
    const uint32_t element = m_shape.has_consumer ? (m_shape.is_16bit ? 2 : 1) : 4;
    const uint32_t bytes = CeilDiv(static_cast<uint32_t>(m_shape.channels), bond) * bond * element;
    return (CeilAlign(bytes, static_cast<uint32_t>(m_shape.align)) - bytes) / 16;
  }
  uint32_t CountOf(uint32_t window) const {
    return std::count(m_pooled.begin(), m_pooled.end(), window);
  }
  uint32_t BandOf(uint32_t window) const {
    uint32_t first = m_windows.whole_map;
    for (uint32_t band = 0;; ++band) {
      first += m_windows.banded[band];
      if (window < first) return band;
    }
  }
  uint32_t BandTop(uint32_t band) const {
    const RoiRowSlices& rows = m_block.GetRowSlices();
    if (band == 0) return 0;
    if (band + 1 == rows.count) return BandTop(band - 1) + rows.LastStep();
    return band * rows.Step();
  }

  const Shape& m_shape;
  const ROIPoolBlockNode& m_block;
  const RoiLists& m_windows;
  Registers m_gprs;

  Loaded m_halves[2];
  PlaneLoads m_planes;
  WaitDiscipline m_awaited;
  // Of the window being pooled: its poolings, and the loads of the half that it reads.
  std::vector<PoolingCall> m_window_calls;
  std::vector<PlaneLoads::Placed> m_window_loads;
  Stored m_last_store{};
  // The rest bytes in force: before any setting, those of the output unit's row, a whole row's.
  uint32_t m_rest = RowRest();
  bool m_load_done = true;
  bool m_stored = false;  // a window's pooling follows, or a band's
  std::vector<uint32_t> m_pooled;
  std::set<uint32_t> m_stored_rows;
  int m_reported_stores = 0;
};

void ExpectPoolsEachWindow(const Shape& shape, const RoiLists& windows) {
  SCOPED_TRACE(testing::Message() << shape << ", " << windows.whole_map << " sliced windows");
  RoiLayer layer(shape);
  GPRManager gprs;
  ROIPoolBlockNode block(layer.node, gprs);
  ASSERT_EQ(block.Generate(), kOk);
  ASSERT_EQ(windows.banded.size(), block.GetRowSlices().count);
  const uint32_t header_bytes = CeilAlign(20 + 4 * block.GetRowSlices().count, 16);
  const std::vector<uint32_t> info = InfoBlock(windows, 1, header_bytes, RoiTail::kProposalIndices);
  for (const Polling polling : {Polling::kEngineDoneFirst, Polling::kLoaderReadyFirst}) {
    const Walk walk = WalkBlock(block, HostOptions(info, polling));
    ASSERT_EQ(walk.fault, "");
    RoiModel(shape, block, windows).Run(walk);
    EXPECT_EQ(walk.gprs[REG_FLX_BATCH_NUM], windows.Total());
  }
  EXPECT_TRUE(gprs.GetAllUsedGpr().empty());
}

class RoiPooling : public testing::Test {
  Workspace m_workspace;
};

TEST_F(RoiPooling, PoolsEveryWindowFromTheRowsOrChannelsThatItNeeds) {
  // 512 x 38 x 50: seven bands and six slices of channels, both with ping-pong.
  const Shape wide{512, 38, 50};
  ExpectPoolsEachWindow(wide, {3, {2, 0, 5, 1, 0, 0, 4}});
  ExpectPoolsEachWindow(wide, {0, {0, 0, 0, 0, 0, 0, 0}});     // nothing to pool
  ExpectPoolsEachWindow(wide, {63, {40, 0, 30, 0, 0, 0, 0}});  // records refilled in halves
  ExpectPoolsEachWindow(wide, {1, {0, 0, 0, 0, 0, 0, 94}});
  // 256 x 14 x 14: one band and one slice.
  ExpectPoolsEachWindow({256, 14, 14}, {5, {7}});
  ExpectPoolsEachWindow({256, 14, 14}, {62, {62}});
  ExpectPoolsEachWindow({256, 14, 14, true}, {2, {3}});
  ExpectPoolsEachWindow({64, 60, 80}, {2, {3, 0, 1, 0, 0, 0, 0, 2, 1}});
  ExpectPoolsEachWindow({16, 130, 128, false, 32, true}, {4, std::vector<uint32_t>(32, 1)});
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
