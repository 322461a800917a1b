#include "instblocknode/pooling/pooling_mask_node.h"

#include <gmock/gmock.h>

#include <array>
#include <map>
#include <optional>
#include <random>
#include <set>

#include "isa/visit.h"
#include "support/block_walk.h"
#include "support/workspace.h"

namespace tarlen {
namespace {

constexpr uint32_t kInputAddr = 0x1000'0000, kOutputAddr = 0x4000'0000;

// The map as the mask node sees it: W channels along the width, C planes and H rows.
struct Shape {
  int32_t width, planes, rows;
  DataBitMode mode = DataBitMode::k8Bit;
  int32_t align = 16;
};

std::ostream& operator<<(std::ostream& os, const Shape& s) {
  return os << s.width << " channels, " << s.planes << 'x' << s.rows << " mode "
            << static_cast<int>(s.mode) << " align " << s.align;
}

struct MaskLayer {
  explicit MaskLayer(const Shape& s);

  OpNode permute{"permute", OpType::kPermute};
  OpNode node{"mask", OpType::kMaxPoolingMask};
  OpNode upsample{"upsample", OpType::kUpsample};
};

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

// Runs the program's transfers and vector instructions on a model of the input buffer: entries of
// four 32-bit columns in two halves, a vector result returning through the output unit into one
// column of the entries that the M2M load names. What reaches DDR is collected byte by byte.
class BufferModel {
 public:
  using Value = std::function<int32_t(uint32_t plane, uint32_t row, uint32_t channel)>;

  BufferModel(const Shape& shape, Value value) : m_shape(shape), m_value(std::move(value)) {}

  void Run(const Walk& walk) { ReplaySteps(walk, m_gprs, *this); }

  void Visit(const DataLoadInst& load) {
    const uint32_t des = Get(load.des_ram_addr), column = load.mask_start.to_ulong() / 4;
    if (load.in_mode == IN_M2M_DIRECT_MODE) {
      m_returning = {des & 1, des >> 1, column};
      return;
    }
    EXPECT_EQ(load.mask.to_ulong(), 4u);
    const uint32_t offset = Get(load.src_ddr_addr0) - kInputAddr;
    const uint32_t pitch = InputPitch(), plane_bytes = pitch * m_shape.rows;
    const uint32_t plane = offset / plane_bytes, row = offset % plane_bytes / pitch;
    ASSERT_EQ(offset % pitch, 0u);
    ASSERT_EQ(Get(load.data_len), pitch);
    EXPECT_TRUE(loaded_rows.emplace(plane, row).second) << "plane " << plane << " row " << row;
    EXPECT_EQ(std::tuple(plane % 2, row % 2), std::tuple(column / 2, column % 2));
    for (int32_t channel = 0; channel < m_shape.width; ++channel)
      Entry(des & 1, (des >> 1) + channel)[column] = m_value(plane, row, channel);
  }

  void Visit(const DataStoreInst& store) {
    if (store.output_mode == OUT_M2M_DIRECT_MODE) return;
    m_storing = {Get(store.des_addr) - kOutputAddr, Get(store.data_h), Get(store.data_w),
                 Get(store.data_len) * 16 / Get(store.data_h)};
  }

  void Visit(const VSEmadInst& emad) {
    const uint32_t src = Get(emad.m_src_ram_addr), column = emad.m_mask.to_ulong();
    const Storing& s = m_storing;
    for (uint32_t row = 0; row < s.rows; ++row) {
      for (uint32_t element = 0; element < s.width; ++element) {
        const int32_t flag = Entry(src & 1, (src >> 1) * 16 + row * s.width + element)[column];
        const uint32_t addr = s.offset + row * s.pitch + element;
        EXPECT_TRUE(written.emplace(addr, flag != 0).second) << "byte " << addr << " twice";
      }
    }
  }

  void Visit(const VVGTInst& v) {
    Combine(v, [](int32_t a, int32_t b) { return b > a; });
  }
  void Visit(const VVEQInst& v) {
    Combine(v, [](int32_t a, int32_t b) { return b == a; });
  }
  void Visit(const VVAndInst& v) {
    Combine(v, [](int32_t a, int32_t b) { return a && b; });
  }
  void Visit(const VVORInst& v) {
    Combine(v, [](int32_t a, int32_t b) { return a || b; });
  }
  void Visit(const VNOTInst& v) {
    Single(v, [](int32_t a) { return !a; });
  }
  void Visit(const VNOPInst& v) {
    Single(v, [](int32_t a) { return a; });
  }
  void Visit(const auto& /*other*/) {}

  std::map<uint32_t, bool> written;  // DDR bytes from the output address on
  std::set<std::pair<uint32_t, uint32_t>> loaded_rows;

 private:
  struct Returning {
    uint32_t half, entry, column;
  };
  struct Storing {
    uint32_t offset, rows, width, pitch;
  };

  uint32_t Get(GprId gpr) const { return m_gprs.Value(gpr); }
  uint32_t InputPitch() const {
    return CeilAlign(m_shape.width * BytesPerElement(m_shape.mode), m_shape.align);
  }
  std::array<int32_t, 4>& Entry(uint32_t half, uint32_t entry) { return m_entries[half][entry]; }

  template <typename Inst, typename Op>
  void Combine(const Inst& v, Op op) {
    const uint32_t mask = v.m_mask.to_ulong();
    Apply(v, [&](const std::array<int32_t, 4>& in) { return op(in[mask & 3], in[mask >> 2]); });
  }
  template <typename Inst, typename Op>
  void Single(const Inst& v, Op op) {
    const uint32_t column = v.m_mask.to_ulong();
    Apply(v, [&](const std::array<int32_t, 4>& in) { return op(in[column]); });
  }
  // The results land only after all entries are read, as the two halves differ.
  template <typename Inst, typename Op>
  void Apply(const Inst& v, Op op) {
    const uint32_t src = Get(v.m_src_ram_addr_reg), len = Get(v.m_data_len_reg);
    ASSERT_NE(src & 1, m_returning.half);
    std::vector<int32_t> results;
    for (uint32_t i = 0; i < len; ++i) results.push_back(op(Entry(src & 1, (src >> 1) * 16 + i)));
    for (uint32_t i = 0; i < len; ++i)
      Entry(m_returning.half, m_returning.entry + i)[m_returning.column] = results[i];
  }

  const Shape& m_shape;
  Value m_value;
  Registers m_gprs;
  std::map<uint32_t, std::array<int32_t, 4>> m_entries[2];
  Returning m_returning{};
  Storing m_storing{};
};

// Each window's four positions in order, the first of equal maxima marked.
void ExpectMarksFirstMaximum(const Shape& shape, const BufferModel::Value& value) {
  SCOPED_TRACE(testing::Message() << shape);
  MaskLayer layer(shape);
  GPRManager gprs;
  PoolingMaskNode block(layer.node, gprs);
  const Walk walk = GenerateAndWalk(block);
  BufferModel model(shape, value);
  model.Run(walk);

  const uint32_t pitch = CeilAlign(shape.width, shape.align);
  const uint32_t block_bytes = shape.planes / 2 * (shape.rows / 2) * pitch;
  size_t payload = 0;
  for (int32_t plane = 0; plane < shape.planes / 2; ++plane) {
    for (int32_t row = 0; row < shape.rows / 2; ++row) {
      for (int32_t channel = 0; channel < shape.width; ++channel) {
        int32_t values[4], first = 0;
        for (int k = 0; k < 4; ++k) {
          values[k] = value(2 * plane + k / 2, 2 * row + k % 2, channel);
          if (values[k] > values[first]) first = k;
        }
        for (uint32_t k = 0; k < 4; ++k) {
          const uint32_t addr =
              k * block_bytes + (plane * (shape.rows / 2) + row) * pitch + channel;
          const auto written = model.written.find(addr);
          ASSERT_NE(written, model.written.end()) << "byte " << addr;
          EXPECT_EQ(written->second, k == static_cast<uint32_t>(first))
              << "plane " << plane << " row " << row << " channel " << channel << " position " << k;
          ++payload;
        }
      }
    }
  }
  EXPECT_EQ(model.written.size(), payload);
  EXPECT_EQ(model.loaded_rows.size(), static_cast<size_t>(shape.planes * shape.rows));
}

class PoolingMask : public testing::Test {
  Workspace m_workspace;
};

TEST_F(PoolingMask, MarksTheFirstMaximumOfEveryWindow) {
  // Every window of values 0 to 3, one a channel of a single block.
  ExpectMarksFirstMaximum({64, 2, 8}, [](uint32_t plane, uint32_t row, uint32_t channel) {
    const uint32_t window = row / 2 * 64 + channel, position = plane * 2 + row % 2;
    return static_cast<int32_t>(window >> (2 * position) & 3);
  });
  std::mt19937 random(3);
  std::map<std::tuple<uint32_t, uint32_t, uint32_t>, int32_t> values;
  const auto random_value = [&](uint32_t plane, uint32_t row, uint32_t channel) {
    const auto [it, fresh] = values.try_emplace({plane, row, channel}, 0);
    if (fresh) it->second = static_cast<int32_t>(random() % 4) - 1;
    return it->second;
  };
  for (const Shape& shape : std::vector<Shape>{
           {200, 4, 80},                         // blocks of 38, 38 and 4 rows
           {20, 6, 6, DataBitMode::k16Bit, 32},  // a block for each pair of planes
           {4096, 2, 4},                         // two rows a block
           {30, 2, 2, DataBitMode::k32Bit},      // one block
       }) {
    values.clear();
    ExpectMarksFirstMaximum(shape, random_value);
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
