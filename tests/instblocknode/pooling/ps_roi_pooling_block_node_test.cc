#include "instblocknode/pooling/ps_roi_pooling_block_node.h"

#include <gmock/gmock.h>

#include <map>
#include <numeric>
#include <set>

#include "isa/visit.h"
#include "support/block_walk.h"
#include "support/compile.h"
#include "support/plane_loads.h"
#include "support/roi_host.h"
#include "support/wait_discipline.h"
#include "support/workspace.h"

namespace tarlen {
namespace {

constexpr uint32_t kInputAddr = 0x1000'0000, kOutputAddr = 0x4000'0000;

struct Shape {
  int32_t output_dim, group_size, height, width;
  bool is_16bit = false;
};

std::ostream& operator<<(std::ostream& os, const Shape& s) {
  return os << "od " << s.output_dim << " gs " << s.group_size << " on " << s.height << 'x'
            << s.width << (s.is_16bit ? " 16 bit" : "");
}

OpNode MakePsRoi(const Shape& s) {
  OpNode node("psroi", OpType::kPSROI);
  node.m_roi.output_dim = s.output_dim;
  node.m_roi.group_size = s.group_size;
  node.m_roi.max_roi_frame_cnt = 300;
  node.m_input_channel = s.output_dim * s.group_size * s.group_size;
  node.m_input_height = s.height;
  node.m_input_width = s.width;
  node.m_output_channel = s.output_dim;
  node.m_output_height = node.m_output_width = 1;
  node.m_calc_type = s.is_16bit ? CalcType::k16Bit : CalcType::k8Bit;
  node.m_data_bit_mode = s.is_16bit ? DataBitMode::k16Bit : DataBitMode::k8Bit;
  node.m_align_bytes = 16;
  node.m_input_addrs = {kInputAddr};
  node.m_output_addrs = {kOutputAddr};
  return node;
}

// Collects the records in the order in which they are pooled, the factors in the order in which
// they scale, the rows of sums stored, and holds every load of input against the map's rows.
class PsRoiModel {
 public:
  PsRoiModel(const Shape& shape, const OpNode& node) : m_shape(shape), m_node(node) {}

  void Run(const Walk& walk) {
    if (ReplaySteps(walk, m_gprs, *this)) ExpectRecordCovered();
  }

  void Visit(const DataLoadInst& load) {
    const uint32_t src = Get(load.src_ddr_addr0);
    if (src >= kOutputAddr) {  // a row of sums that comes back
      const uint32_t offset = src - kOutputAddr;
      EXPECT_EQ(offset % SumPitch(), 0u) << "a row of sums read from inside a row";
      m_sum_in_half[Get(load.des_ram_addr) & 1] = offset / SumPitch();
      return;
    }
    const uint32_t pitch = CeilAlign(m_shape.width * (m_shape.is_16bit ? 2 : 1), 16);
    const uint32_t offset = src - kInputAddr, plane_bytes = pitch * m_shape.height;
    ASSERT_LT(offset / plane_bytes, static_cast<uint32_t>(m_node.m_input_channel));
    ASSERT_EQ(offset % plane_bytes % pitch, 0u) << "a load starts inside a row";
    const uint32_t top = offset % plane_bytes / pitch, rows = Get(load.data_len) / pitch;
    EXPECT_LE(top + rows, static_cast<uint32_t>(m_shape.height));
    EXPECT_EQ(Get(load.data_len) % pitch, 0u);
    m_planes.Take(load, Get(load.des_ram_addr), offset / plane_bytes);
    m_awaited.Load(Get(load.des_ram_addr), load.report_flag);
  }

  void Visit(const WaitUntilInst& wait) { m_awaited.Wait(wait.bit_list); }

  void Visit(const DataStoreInst& store) {
    const uint32_t offset = Get(store.des_addr) - kOutputAddr;
    if (store.data_mode == VECTOR_512_MODE) {
      // One row of the channels' 32-bit results.
      const uint32_t scaled_pitch = CeilAlign(static_cast<uint32_t>(m_shape.output_dim) * 4, 16);
      EXPECT_EQ(std::tuple(Get(store.data_w), Get(store.data_h), Get(store.data_len)),
                std::tuple(static_cast<uint32_t>(m_shape.output_dim), 1u, scaled_pitch / 16));
      scaled_rows.push_back(offset);
      return;
    }
    const uint32_t pitch = SumPitch();
    ASSERT_EQ(offset % pitch, 0u);
    for (uint32_t row = offset / pitch; row < offset / pitch + Get(store.data_h); ++row)
      EXPECT_TRUE(sum_rows.insert(row).second) << "row " << row << " twice";
  }

  void Visit(const ROIPoolCalcInst& calc) {
    // A pooling of the whole map reads a half that holds a slice of planes: those of one bin
    // position, a bin's area apart. One of a band of rows reads a half with every plane.
    EXPECT_TRUE(m_awaited.Ready(Get(calc.m_src_ram_addr_reg)))
        << "a pooling reads a half before its load is awaited";
    const std::set<uint32_t>& planes = m_planes.Planes(Get(calc.m_src_ram_addr_reg));
    ASSERT_FALSE(planes.empty());
    const auto bins = static_cast<uint32_t>(m_shape.group_size * m_shape.group_size);
    const auto channels = static_cast<uint32_t>(m_node.m_input_channel);
    std::set<uint32_t> slice;
    for (uint32_t plane = *planes.begin() % bins; plane < channels; plane += bins)
      slice.insert(plane);
    const bool whole_map = planes != PlaneLoads::Range(0, channels);
    if (whole_map) {
      EXPECT_EQ(planes, slice);
    }
    // The n-th channel of a slice, or of a band's group of a bin's area, takes lanes n of the
    // channels that share a line, in the n-th line from the first of its group.
    const uint32_t unit = m_shape.is_16bit ? 2 : 1, per_line = 16 / unit;
    const std::vector<PlaneLoads::Placed>& loads = m_planes.Loads(Get(calc.m_src_ram_addr_reg));
    std::map<uint32_t, uint32_t> group_start;  // the destination of each group's first channel
    for (const PlaneLoads::Placed& load : loads) {
      const uint32_t group = whole_map ? 0 : load.plane / bins;
      const uint32_t n = whole_map ? load.plane / bins : load.plane % bins;
      // The groups of a band begin two address units apart, 32 of them before the lines move on
      // past the further lines of a group's planes, a map's width of lines each.
      if (n == 0) {
        group_start[group] = load.destination;
        const uint32_t lines = CeilDiv(bins, per_line) - 1;
        EXPECT_EQ(load.destination,
                  group_start[0] + 2 * (group % 32) + group / 32 * lines * m_shape.width * 32)
            << "group " << group;
      }
      ASSERT_TRUE(group_start.contains(group)) << "plane " << load.plane << " before its group";
      EXPECT_EQ(load.first_lane, n % per_line * unit) << "plane " << load.plane;
      EXPECT_EQ(load.destination, group_start[group] + n / per_line * 32) << "plane " << load.plane;
    }
    const uint32_t record = Get(calc.m_kernel_w_reg) - 1;
    if (records.empty() || records.back() != record) {
      ExpectRecordCovered();
      records.push_back(record);
      if (whole_map) m_record_loads = loads;
    }
    EXPECT_EQ(Get(calc.m_calc_round_num_reg), Get(calc.m_kernel_w_reg) * Get(calc.m_kernel_h_reg));
    const auto first_lane = static_cast<uint32_t>(calc.m_mask_start.to_ulong());
    const auto lanes = static_cast<uint32_t>(calc.m_mask.to_ulong());
    if (whole_map) {
      m_record_calls.push_back({Get(calc.m_src_ram_addr_reg), first_lane, lanes});
    } else {
      // A bin of a band reads the lanes of its position's planes, one from each group.
      EXPECT_EQ(std::tuple(first_lane, lanes), std::tuple(record % bins % per_line * unit, unit))
          << "record " << record;
    }
  }

  // A record of the whole map pools every lane of its slice.
  void ExpectRecordCovered() {
    const std::vector<PoolingCall> calls = std::exchange(m_record_calls, {});
    const std::vector<PlaneLoads::Placed> loads = std::exchange(m_record_loads, {});
    if (!calls.empty()) ExpectPooledAsLoaded(loads, calls);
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

  std::vector<uint32_t> records, factors, scaled_rows;
  std::set<uint32_t> sums_scaled;
  std::set<uint32_t> sum_rows;

 private:
  uint32_t Get(GprId gpr) const { return m_gprs.Value(gpr); }
  uint32_t SumPitch() const {
    const uint32_t group = m_shape.is_16bit ? 1 : 4;
    return CeilAlign(CeilAlign(m_shape.output_dim, group) * 4, 16);
  }

  const Shape& m_shape;
  const OpNode& m_node;
  Registers m_gprs;
  PlaneLoads m_planes;
  WaitDiscipline m_awaited;
  uint32_t m_sum_in_half[2] = {~0u, ~0u};  // the row of sums that each half holds
  // Of the record being pooled, when it is one of the whole map.
  std::vector<PoolingCall> m_record_calls;
  std::vector<PlaneLoads::Placed> m_record_loads;
};

void ExpectPoolsEveryBin(const Shape& shape, const RoiLists& rois) {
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
    PsRoiModel model(shape, node);
    model.Run(walk);
    const uint32_t rows = rois.Total() * bins;
    std::vector<uint32_t> in_order(rows), factors(rows);
    std::iota(in_order.begin(), in_order.end(), 0);
    std::iota(factors.begin(), factors.end(), kFirstFactor);
    EXPECT_EQ(model.records, in_order);
    EXPECT_EQ(model.factors, factors);
    EXPECT_EQ(model.sum_rows, std::set<uint32_t>(in_order.begin(), in_order.end()));
    EXPECT_EQ(model.scaled_rows.size(), rows);
    EXPECT_EQ(model.sums_scaled, model.sum_rows);
    EXPECT_EQ(walk.gprs[REG_FLX_BATCH_NUM], rois.Total());
  }
  EXPECT_TRUE(gprs.GetAllUsedGpr().empty());
}

class PsRoiPooling : public testing::Test {
  Workspace m_workspace;
};

TEST_F(PsRoiPooling, PoolsEveryBinOnceAndScalesEveryRowOfSums) {
  // Nine bands of 20 rows; the whole map fits at once.
  const Shape small{2, 3, 100, 50};
  ExpectPoolsEveryBin(small, {2, {1, 0, 3, 0, 0, 0, 0, 0, 1}});
  ExpectPoolsEveryBin(small, {0, {0, 0, 0, 0, 0, 0, 0, 0, 2}});
  ExpectPoolsEveryBin(small, {8, {0, 0, 0, 0, 0, 0, 0, 0, 0}});  // 72 records
  ExpectPoolsEveryBin(small, {1, {7, 0, 9, 0, 0, 0, 0, 0, 0}});  // 144 factors
  // Eighteen bands of 5 rows, and two halves in both passes.
  ExpectPoolsEveryBin({8, 7, 38, 50}, {1, {1, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 1}});
  // One bank, three rows a band.
  ExpectPoolsEveryBin({21, 7, 38, 65}, {1, std::vector<uint32_t>(36, 0)});
  ExpectPoolsEveryBin({2, 3, 8, 8}, {1, {1}});
  ExpectPoolsEveryBin({2, 3, 8, 8, true}, {2, {1}});
}

// The runtime's ROI block, served to the walk of the segment that holds the node.
TEST(PsRoiNetwork, CompilesAndWalksTheRoisOfBothLists) {
  const CompiledNetwork net(
      "Input data 1x18x8x8; Convolution c num_output: 18 kernel_size: 3 pad: 1;"
      "Proposal boxes; PSROIPooling roi c boxes spatial_scale: 1 output_dim: 2 group_size: 3");
  const OpNode& node = net.Node("roi");
  const uint32_t bands = node.m_roi.blocking.block_num;
  ASSERT_EQ(bands, 1);
  const std::vector<uint32_t> info =
      InfoBlock({2, {3}}, 9, roi_info::HeaderBytes(bands), RoiTail::kRowFactors);
  ASSERT_NO_FATAL_FAILURE(net.ExpectSound(HostOptions(info, Polling::kEngineDoneFirst)));
  EXPECT_EQ(node.m_debug_infos.at(0).m_result_h, 9u);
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
