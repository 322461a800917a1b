#include "instblocknode/activation/threshold_block_node.h"

#include <gmock/gmock.h>

#include <deque>

#include "instblocknode/activation/layer_between.h"
#include "support/block_walk.h"
#include "support/workspace.h"

namespace tarlen {
namespace {

using testing::HasSubstr;

constexpr uint32_t kInputAddr = kLayerInputAddr;
constexpr uint32_t kOutputAddr = kLayerOutputAddr;

class ThresholdLayer : public testing::Test {
 protected:
  OpNode& MakeNode(int32_t c, int32_t h, int32_t w) {
    OpNode& node = MakeLayerBetween(m_nodes, "t", OpType::kThreshold, c, h, w);
    node.m_input_deltas = {3};
    return node;
  }

  Workspace m_workspace;
  GPRManager m_gprs;
  std::deque<OpNode> m_nodes;
};

TEST_F(ThresholdLayer, EverySliceIsComparedAndStoredOnceInOrder) {
  // Rows of 100 are 64 to a slice; a vector of 20000 is two slices.
  for (const auto& [c, h, w, vector] : {std::tuple{1, 3, 5, false},
                                        {3, 300, 100, false},
                                        {2, 1, 16384, false},
                                        {10, 1, 1, true},
                                        {20000, 1, 1, true},
                                        {16384, 1, 1, true}}) {
    SCOPED_TRACE(testing::Message() << c << " x " << h << " x " << w);
    OpNode& node = MakeNode(c, h, w);
    node.m_data_bit_mode = DataBitMode::k8Bit;
    m_nodes[2].m_data_bit_mode = DataBitMode::k16Bit;
    if (vector) node.m_bond_type = m_nodes[2].m_bond_type = BondType::kBond0;
    ThresholdBlockNode block(node, m_gprs);
    const Walk walk = GenerateAndWalk(block);

    const uint32_t in_pitch = vector ? 0 : (w + 15) / 16 * 16;
    const uint32_t out_pitch = vector ? 0 : (2 * w + 15) / 16 * 16;
    uint32_t load_end = kInputAddr, store_end = kOutputAddr;
    for (const Transfer& transfer : walk.transfers) {
      uint32_t& end = transfer.is_store ? store_end : load_end;
      EXPECT_EQ(transfer.address, end);
      end = transfer.address + transfer.bytes;
    }
    EXPECT_EQ(load_end, kInputAddr + (vector ? (c + 15) / 16 * 16 : c * h * in_pitch));
    EXPECT_EQ(store_end, kOutputAddr + (vector ? (2 * c + 15) / 16 * 16 : c * h * out_pitch));

    // Each stored slice was compared before, and only the last store reports.
    const auto compares = walk.StepsOf<VVGTInst>(), stores = walk.StepsOf<DataStoreInst>();
    uint32_t reports = 0, scaled = 0;
    for (const Step& step : stores) {
      const auto& store = *step.inst->As<DataStoreInst>();
      if (store.output_mode != OUT_INTER_TEMP_MODE) continue;
      reports += store.report_flag;
      ++scaled;
    }
    EXPECT_EQ(reports, 1u);
    EXPECT_EQ(compares.size(), scaled);
    for (const Step& step : walk.StepsOf<DataLoadInst>()) {
      const auto& load = *step.inst->As<DataLoadInst>();
      if (load.in_mode == IN_INTER_TEMP_MODE) {
        EXPECT_EQ(load.quant_delta, 3);
      }
    }
  }
}

TEST_F(ThresholdLayer, TheThresholdIsTruncatedToFixedPoint) {
  for (const auto& [threshold, fixed] : {std::pair{0.5, 2048}, {-0.3, -1228}}) {
    OpNode& node = MakeNode(2, 2, 2);
    node.m_threshold.threshold = threshold;
    ThresholdBlockNode block(node, m_gprs);
    const Step emad = GenerateAndWalk(block).StepsOf<VSEmadInst>().front();
    EXPECT_EQ(emad.gprs.Value(emad.inst->As<VSEmadInst>()->m_src_reg0),
              static_cast<uint32_t>(fixed));
  }
}

// Each transfer register is assigned in one statement, such as low = base + origin * bytes, whose
// partial results are given back at its end; the register manager hands out the lowest free
// register. So the variable assigned next takes the register of the statement's first partial
// result (its product), and the one after it that of the second, while the partial results of
// one statement all hold registers of their own until its move.
TEST_F(ThresholdLayer, AStatementsPartialResultsAreGivenBackAtItsEnd) {
  for (const auto& [c, h, w, vector] :
       {std::tuple{3, 300, 100, false}, {20000, 1, 1, true}, {10, 1, 1, true}}) {
    SCOPED_TRACE(testing::Message() << c << " x " << h << " x " << w);
    OpNode& node = MakeNode(c, h, w);
    if (vector) node.m_bond_type = m_nodes[2].m_bond_type = BondType::kBond0;
    ThresholdBlockNode block(node, m_gprs);
    GenerateAndWalk(block);
    const InstEmitter::InstList& insts = block.GetInstList();
    size_t loads = 0, stores = 0;
    for (size_t at = 0; at < insts.size(); ++at) {
      // low = base + origin * bytes; high = 0; then len and offset, in the road's order.
      const auto* load = insts[at]->As<DataLoadInst>();
      if (load && load->in_mode == IN_INTER_TEMP_MODE) {
        ++loads;
        const std::vector<GprId> low = PartialsMovedInto(insts, at, load->src_ddr_addr0);
        ASSERT_EQ(low.size(), 2u) << at;
        EXPECT_EQ(load->src_ddr_addr1, low[0]) << at;
        if (vector) {
          // len = ((count * bytes - 1) / 16 + 1) * 16; offset = 0.
          const std::vector<GprId> len = PartialsMovedInto(insts, at, load->data_len);
          ASSERT_EQ(len.size(), 5u) << at;
          EXPECT_TRUE(AllDistinct(len)) << at;
          EXPECT_EQ(len[0], low[1]) << at;
          EXPECT_EQ(load->ddr_addr_offset, len[0]) << at;
        } else {
          // offset = 0; len = rows * pitch.
          EXPECT_EQ(load->ddr_addr_offset, low[1]) << at;
        }
      }
      // addr = base + origin * bytes; len = ...; then the shape and the factor of the scaling.
      const auto* store = insts[at]->As<DataStoreInst>();
      if (store && store->output_mode == OUT_INTER_TEMP_MODE) {
        ++stores;
        const std::vector<GprId> addr = PartialsMovedInto(insts, at, store->des_addr);
        const std::vector<GprId> len = PartialsMovedInto(insts, at, store->data_len);
        ASSERT_EQ(addr.size(), 2u) << at;
        ASSERT_EQ(len.size(), vector ? 5u : 1u) << at;
        EXPECT_EQ(len[0], addr[0]) << at;
        if (vector) {
          // len = ((count * bytes - 1) / align + 1) * (align / 16); one = 1.0.
          EXPECT_TRUE(AllDistinct(len)) << at;
          const auto* scale = insts[at + 1]->As<VSEmadInst>();
          ASSERT_TRUE(scale) << at;
          EXPECT_EQ(scale->m_src_reg1.bits, static_cast<uint32_t>(len[0])) << at;
        } else {
          // len = rows * units, into the addition's register; width = w, into the product's.
          EXPECT_EQ(store->data_len, addr[1]) << at;
          EXPECT_EQ(store->data_w, addr[0]) << at;
        }
      }
    }
    EXPECT_EQ(loads, c == 10 ? 1u : 2u);
    EXPECT_EQ(stores, loads);
  }
}

// A vector's loop resets the rest bytes from a variable of the loop, and the last slice sets them
// from a variable of the road: each keeps its register, which nothing writes, up to the end of its
// scope, the loop's end or the road's.
TEST_F(ThresholdLayer, TheRestBytesRegistersAreHeldToTheEndsOfTheirScopes) {
  for (const int32_t c : {20000, 10}) {
    SCOPED_TRACE(c);
    OpNode& node = MakeNode(c, 1, 1);
    node.m_bond_type = m_nodes[2].m_bond_type = BondType::kBond0;
    ThresholdBlockNode block(node, m_gprs);
    GenerateAndWalk(block);
    const InstEmitter::InstList& insts = block.GetInstList();
    std::vector<size_t> sets;
    for (size_t at = 0; at < insts.size(); ++at) {
      const auto* config = insts[at]->As<ConfigSetInst>();
      if (config && config->reg_num == CONFIG_DOUT_REST_BYTE) sets.push_back(at);
    }
    // Before the first slice, in the loop, and before the last slice, each just behind the move of
    // its value; the loop ends where the last one's move begins.
    ASSERT_EQ(sets.size(), c == 10 ? 2u : 3u);
    std::vector<size_t> ends;
    for (size_t i = 1; i < sets.size(); ++i) ends.push_back(sets[i] - 1);
    ends.push_back(insts.size());
    for (size_t i = 1; i < sets.size(); ++i) {
      const GprId held = insts[sets[i]]->As<ConfigSetInst>()->src_addr_reg;
      EXPECT_EQ(LastMoveInto(insts, sets[i], held), sets[i] - 1);
      for (size_t at = sets[i] + 1; at < ends[i]; ++at)
        EXPECT_THAT(WrittenGprs(*insts[at]), testing::Not(testing::Contains(held))) << "at " << at;
    }
  }
}

TEST_F(ThresholdLayer, RefusesWhatItCannotGenerate) {
  const std::tuple<void (*)(OpNode&), int32_t, const char*> kCases[] = {
      {[](OpNode& n) { n.m_input_op = true; }, 0xB1301, "cannot be first input layer"},
      {[](OpNode& n) { n.m_next_nodes.clear(); }, 0xB1302, "We must report to the user"},
      {[](OpNode& n) { n.m_prev_nodes.clear(); }, 0xB1304, "Incerrect Output Number"},
      {[](OpNode& n) { n.m_output_addrs.clear(); }, 0xB1303, "Incerrect Output Number"},
      {[](OpNode& n) { n.m_next_nodes[0]->m_bond_type = BondType::kBond4; }, 0xB1305,
       "Output Bond Type only supprts"},
      {[](OpNode& n) { n.m_bond_type = BondType::kBond4; }, 0xB1305, "Input Bond Type only"},
      {[](OpNode& n) { n.m_input_width = 16385; }, 0xB1307,
       "Layer[t]'s input width[16385] should be less than 16384"},
      {[](OpNode& n) { n.m_input_height = 0; }, 0xB1307, "Input Size cannot be 0"},
      {[](OpNode& n) { n.m_data_bit_mode = DataBitMode::kHalfByte; }, 0xB1308,
       "input data bit mode"},
  };
  for (const auto& [spoil, code, message] : kCases) {
    OpNode& node = MakeNode(2, 3, 4);
    spoil(node);
    ExpectRefused(m_workspace, Status{code}, message,
                  [&] { return ThresholdBlockNode(node, m_gprs).Generate(); });
  }

  // Without input deltas it says so and goes on.
  OpNode& node = MakeNode(2, 3, 4);
  node.m_input_deltas.clear();
  ThresholdBlockNode block(node, m_gprs);
  GenerateAndWalk(block);
  EXPECT_THAT(m_workspace.Errors(), HasSubstr("ERROR:no delta"));
}

}  // namespace
}  // namespace tarlen
