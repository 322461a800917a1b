#include "instblocknode/pooling/pooling_mask_node.h"

#include <gmock/gmock.h>

#include <optional>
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

class PoolingMask : public testing::Test {
  Workspace m_workspace;
};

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
