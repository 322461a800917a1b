#include "instblocknode/movement/upsampling_block_node.h"

#include <gmock/gmock.h>

#include <set>

#include "movement_chain.h"
#include "support/block_walk.h"
#include "support/workspace.h"

namespace tarlen {
namespace {

constexpr uint32_t kMaskAddr = 0x400000;

// Lines of `w` elements, `h` to a channel, channel last as the node reads them.
MovementChain DarknetChain(int32_t c, int32_t h, int32_t w) {
  return MovementChain(OpType::kUpsample, {c, h, w}, {2 * c, 2 * h, w});
}

// The feature map comes from a permute, the mask from a max-pooling mask node.
struct SegnetChain {
  SegnetChain(int32_t c, int32_t h, int32_t w)
      : chain(OpType::kUpsample, {c, h, w}, {2 * c, 2 * h, w}) {
    chain.Producer().SetOpType(OpType::kPermute);
    mask.m_output_channel = 2 * c;
    mask.m_output_height = 2 * h;
    mask.m_output_width = w;
    mask.m_align_bytes = 16;
    OpNode& node = chain.Node();
    node.m_prev_nodes.push_back(&mask);
    node.m_input_addrs.push_back(kMaskAddr);
  }

  MovementChain chain;
  OpNode mask{"mask", OpType::kMaxPoolingMask};
};

class UpsamplingLayer : public testing::Test {
 protected:
  Walk Generate(OpNode& node) {
    m_block = std::make_unique<UpsamplingBlockNode>(node, m_gprs);
    return GenerateAndWalk(*m_block);
  }

  // Every output line, as (output channel, output line), once.
  void ExpectEveryOutputLineStoredOnce(const Walk& walk, int32_t c, int32_t h) {
    const UpsamplingPlan& plan = m_block->GetPlan();
    std::multiset<std::pair<uint32_t, uint32_t>> stored, expected;
    for (const Transfer& t : walk.transfers) {
      if (!t.is_store) continue;
      const uint32_t offset = t.address - kChainOutputAddr;
      EXPECT_EQ(t.bytes, plan.output_line_stride);
      stored.emplace(offset / plan.output_channel_stride,
                     offset % plan.output_channel_stride / plan.output_line_stride);
    }
    for (uint32_t channel = 0; channel < uint32_t(2 * c); ++channel)
      for (uint32_t line = 0; line < uint32_t(2 * h); ++line) expected.emplace(channel, line);
    EXPECT_EQ(stored, expected);
  }

  Workspace m_workspace;
  GPRManager m_gprs;
  std::unique_ptr<UpsamplingBlockNode> m_block;
};

TEST_F(UpsamplingLayer, CopiesEveryLineToItsFourPlaces) {
  // One piece; pieces of 64 and 36 lines in two channels; a last piece of one line.
  for (const auto& [c, h, w] : {std::tuple{1, 5, 16}, {2, 100, 16}, {3, 65, 40}, {1, 1, 300}}) {
    SCOPED_TRACE(testing::Message() << c << " x " << h << " x " << w);
    MovementChain chain = DarknetChain(c, h, w);
    const Walk walk = Generate(chain.Node());
    EXPECT_EQ(m_block->GetPlan().lines_per_piece, std::min(64u, 1024u / ((w + 15) / 16)));
    ExpectEveryOutputLineStoredOnce(walk, c, h);
    EXPECT_EQ(walk.StepsOf<VSEmadInst>().size(), 4u * c * ((h + 63) / 64));
  }
}

TEST_F(UpsamplingLayer, MultipliesEveryLineByTheMaskOfEachPlace) {
  for (const auto& [c, h, w] : {std::tuple{1, 5, 16}, {2, 1100, 16}, {2, 20, 256}}) {
    SCOPED_TRACE(testing::Message() << c << " x " << h << " x " << w);
    SegnetChain segnet(c, h, w);
    const Walk walk = Generate(segnet.chain.Node());
    const UpsamplingPlan& plan = m_block->GetPlan();
    EXPECT_EQ(plan.lines_per_piece, 1024u / ((w + 15) / 16));
    ExpectEveryOutputLineStoredOnce(walk, c, h);

    std::multiset<std::tuple<uint32_t, uint32_t, uint32_t>> masks,
        expected;  // plane, channel, line
    for (const Transfer& t : walk.transfers) {
      if (t.is_store || t.address < kMaskAddr) continue;
      const uint32_t offset = t.address - kMaskAddr;
      masks.emplace(offset / plan.mask_plane_stride,
                    offset % plan.mask_plane_stride / plan.mask_channel_stride,
                    offset % plan.mask_channel_stride / plan.mask_line_stride);
    }
    for (uint32_t plane = 0; plane < 4; ++plane)
      for (uint32_t channel = 0; channel < uint32_t(c); ++channel)
        for (uint32_t line = 0; line < uint32_t(h); ++line) expected.emplace(plane, channel, line);
    EXPECT_EQ(masks, expected);

    // Each product is awaited once, on its store and its load into the pong half together.
    const FlagBits product_done = Bits(FLAG_REG_DOUT_DONE, FLAG_REG_DATA_LOAD_PONG_DONE);
    size_t products = 0;
    for (size_t i = 0; i + 1 < walk.steps.size(); ++i) {
      if (!walk.steps[i].inst->As<VVEMulInst>()) continue;
      ++products;
      const auto* wait = walk.steps[i + 1].inst->As<WaitUntilInst>();
      ASSERT_NE(wait, nullptr);
      EXPECT_EQ(wait->bit_list, product_done);
    }
    EXPECT_EQ(products, 4u * c * ((h + plan.lines_per_piece - 1) / plan.lines_per_piece));
  }
}

// The store registers of the piece iterator take the piece that was loaded before, and before the
// first piece none was: once the first step to a piece has copied them, at the first load of the
// map, they name line 0 of channel 0 and a piece of no lines, in both programs. The step copies the
// load registers into them with its first three moves.
TEST_F(UpsamplingLayer, BeforeTheFirstPieceNoPieceWaitsToBeStored) {
  for (const auto& [c, h, w] : {std::tuple{1, 5, 16}, {2, 100, 16}}) {
    SCOPED_TRACE(testing::Message() << c << " x " << h << " x " << w);
    MovementChain darknet = DarknetChain(c, h, w);
    SegnetChain segnet(c, h, w);
    for (OpNode* node : {&darknet.Node(), &segnet.chain.Node()}) {
      const Walk walk = Generate(*node);
      std::vector<GprId> store_registers;
      for (const auto& inst : m_block->GetInstList()) {
        const auto* move = inst->As<GPRMoveInst>();
        if (move != nullptr && move->mode_flag == GPR_TO_GPR && store_registers.size() < 3)
          store_registers.push_back(move->des_addr);
      }
      ASSERT_EQ(store_registers.size(), 3u);
      const std::vector<Step> loads = walk.StepsOf<DataLoadInst>();
      ASSERT_FALSE(loads.empty());
      for (const GprId gpr : store_registers)
        EXPECT_EQ(loads.front().gprs.Value(gpr), 0u)
            << node->GetName() << ", register " << static_cast<uint32_t>(gpr);
    }
  }
}

// Counts the places where a register takes another's value and is then lowered by one in place:
// a line count that leaves its last line to a reporting transfer.
size_t CountsLoweredInPlace(const InstBlockNode& block) {
  const auto& insts = block.GetInstList();
  size_t found = 0;
  for (size_t i = 0; i + 1 < insts.size(); ++i) {
    const auto* move = insts[i]->As<GPRMoveInst>();
    const auto* sub = insts[i + 1]->As<SSSubInst>();
    if (move == nullptr || sub == nullptr || move->mode_flag != GPR_TO_GPR) continue;
    found += sub->m_des_reg0 == move->des_addr && sub->m_src_reg0 == move->des_addr &&
             sub->m_src_reg1.is_immediate && sub->m_src_reg1.bits == 1;
  }
  return found;
}

TEST_F(UpsamplingLayer, TheLastColumnTakesTheCountOfItsPieceAndLeavesOneLineToTheReport) {
  MovementChain darknet = DarknetChain(2, 100, 16);
  Generate(darknet.Node());
  EXPECT_EQ(CountsLoweredInPlace(*m_block), 1u);
  // Each pair of mask planes leaves its last line to the odd plane's reporting load.
  SegnetChain segnet(1, 5, 16);
  Generate(segnet.chain.Node());
  EXPECT_EQ(CountsLoweredInPlace(*m_block), 2u + 1u);
}

TEST_F(UpsamplingLayer, TakesTheFeatureMapFromWhicheverInputThePermuteGives) {
  SegnetChain segnet(1, 3, 16);
  OpNode& node = segnet.chain.Node();
  std::swap(node.m_prev_nodes[0], node.m_prev_nodes[1]);
  std::swap(node.m_input_addrs[0], node.m_input_addrs[1]);
  const Walk walk = Generate(node);
  EXPECT_EQ(walk.transfers.front().address, kChainInputAddr);
  const DebugInfo& info = node.m_debug_infos.at(0);
  EXPECT_EQ(std::tuple(info.m_result_c, info.m_result_h, info.m_result_w), std::tuple(2u, 6u, 16u));
}

TEST_F(UpsamplingLayer, RefusesWhatItCannotGenerate) {
  const std::tuple<void (*)(MovementChain&), int32_t, const char*> kCases[] = {
      {[](MovementChain& m) { m.Node().m_input_op = true; }, 0xB1C01, "first input layer"},
      {[](MovementChain& m) { m.Node().m_next_nodes.clear(); }, 0xB1C02,
       "cannot be a final output node"},
      {[](MovementChain& m) { m.Node().m_output_addrs.push_back(0); }, 0xB1C03,
       "One inputs and one ouput"},
      {[](MovementChain& m) { m.Consumer().m_bond_type = BondType::kBond4; }, 0xB1C05,
       "output cannot support Bond4"},
      {[](MovementChain& m) { m.Producer().m_output_height = 0; }, 0xB1C06, "FeatureMap cannot"},
      {[](MovementChain& m) { m.Producer().m_output_width = 16385; }, 0xB1C08,
       "must less than 16384"},
      {[](MovementChain& m) { m.Node().m_output_height = 7; }, 0xB1C09, "do not match"},
  };
  for (const auto& [spoil, code, message] : kCases) {
    MovementChain chain = DarknetChain(2, 3, 16);
    spoil(chain);
    ExpectRefused(m_workspace, Status{code}, message,
                  [&] { return UpsamplingBlockNode(chain.Node(), m_gprs).Generate(); });
  }

  SegnetChain not_a_permute(1, 2, 16);
  not_a_permute.chain.Producer().SetOpType(OpType::kConvolution);
  EXPECT_EQ(UpsamplingBlockNode(not_a_permute.chain.Node(), m_gprs).Generate(), Status{0xB1C04});
  SegnetChain odd_mask(1, 2, 16);
  odd_mask.mask.m_output_height = 3;
  EXPECT_EQ(UpsamplingBlockNode(odd_mask.chain.Node(), m_gprs).Generate(), Status{0xB1C09});
}

}  // namespace
}  // namespace tarlen
