#include "instblocknode/activation/eltwise_block_node.h"

#include <gmock/gmock.h>

#include <deque>

#include "instblocknode/framework/exp_block_node.h"
#include "support/block_walk.h"
#include "support/node_wiring.h"
#include "support/workspace.h"

namespace tarlen {
namespace {

using testing::ElementsAreArray;

constexpr uint32_t kInputAddrs[] = {0x1000, 0x400000};
constexpr uint32_t kOutputAddr = 0x800000;

// Follows each slice through the input buffer and spells out what reaches DDR. The slices loaded
// from DDR are a0, a1, ... of input 0 and b0, b1, ... of input 1.
std::vector<std::string> StoredSlices(const Walk& walk) {
  std::string buffer[2][kSliceCount];
  std::vector<std::string> stored;
  std::string* pass_result = nullptr;
  int loads[2] = {0, 0};
  for (const Step& step : walk.steps) {
    const auto half = [&](GprId src) -> std::string(&)[kSliceCount] {
      return buffer[step.gprs.Value(src) & 1];
    };
    const auto put = [&](const std::string& result) {
      (pass_result ? *std::exchange(pass_result, nullptr) : stored.emplace_back()) = result;
    };
    const auto pair = [&](const char* name, GprId src, Mask4 mask) {
      const uint32_t bits = mask.to_ulong();
      put(std::string(name) + "(" + half(src)[bits >> 2] + "," + half(src)[bits & 3] + ")");
    };
    if (const auto* load = step.inst->As<DataLoadInst>()) {
      const uint32_t slice = load->mask_start.to_ulong() / 4;
      std::string& into = half(load->des_ram_addr)[slice];
      if (load->in_mode == IN_INTER_TEMP_MODE) {
        const int input = slice >= 2;
        into = (input ? "b" : "a") + std::to_string(loads[input]++);
      } else {
        pass_result = &into;
      }
    }
    if (const auto* emad = step.inst->As<VSEmadInst>())
      put("mad(" + half(emad->m_src_ram_addr)[emad->m_mask.to_ulong()] + ")");
    if (const auto* sum = step.inst->As<VVEAddInst>())
      pair("sum", sum->m_src_ram_addr_reg, sum->m_mask);
    if (const auto* mul = step.inst->As<VVEMulInst>())
      pair("mul", mul->m_src_ram_addr_reg, mul->m_mask);
    if (const auto* max = step.inst->As<VVGTMInst>())
      pair("max", max->m_src_ram_addr_reg, max->m_mask);
  }
  return stored;
}

class EltwiseLayer : public testing::Test {
 protected:
  // Two producers, the Eltwise node and a consumer, all of one shape.
  void MakeNodes(int32_t c, int32_t h, int32_t w) {
    m_nodes.clear();
    for (int id = 0; id < 4; ++id)
      AddNodeOfShape(m_nodes, "n" + std::to_string(id), OpType::kConvolution, {c, h, w}).m_id = id;
    OpNode& eltwise = m_nodes[2];
    eltwise.SetOpType(OpType::kEltwise);
    eltwise.m_input_addrs = {kInputAddrs[0], kInputAddrs[1]};
    eltwise.m_output_addrs = {kOutputAddr};
    eltwise.m_input_deltas = {-3, 5};
    eltwise.m_input_blobs.clear();
    for (const int producer : {0, 1})
      FeedFrom(eltwise, m_nodes[producer], m_nodes[producer].m_output_blobs[0]);
    FeedInto(eltwise, m_nodes[3]);
  }

  OpNode& Eltwise() { return m_nodes[2]; }

  Workspace m_workspace;
  GPRManager m_gprs;
  std::deque<OpNode> m_nodes;
};

TEST_F(EltwiseLayer, CombinesEverySliceOfBothInputsOnceAndStoresEveryRowOnce) {
  // Blocks of 327 rows of 100 are two slices; a width of 20000 makes blocks of one row.
  struct Case {
    int32_t c, h, w;
    EltwiseOperation operation;
    std::vector<double> coeffs;
    std::vector<std::string> stored;
  };
  const Case kCases[] = {
      {1, 2, 5, EltwiseOperation::kSum, {}, {"sum(a0,b0)"}},
      {1, 2, 5, EltwiseOperation::kSum, {1, 1}, {"sum(a0,b0)"}},
      {1, 2, 5, EltwiseOperation::kProd, {}, {"mul(a0,b0)"}},
      {4, 100, 100, EltwiseOperation::kMax, {}, {"max(a0,b0)", "max(a1,b1)", "max(a2,b2)"}},
      {4,
       100,
       100,
       EltwiseOperation::kSum,
       {0.5, 2},
       {"sum(mad(a0),mad(b0))", "sum(mad(a1),mad(b1))", "sum(mad(a2),mad(b2))"}},
      {3,
       1,
       20000,
       EltwiseOperation::kSum,
       {},
       {"sum(a0,b0)", "sum(a1,b1)", "sum(a2,b2)", "sum(a3,b3)", "sum(a4,b4)", "sum(a5,b5)"}},
  };
  for (const Case& test : kCases) {
    SCOPED_TRACE(testing::Message() << test.c << " x " << test.h << " x " << test.w << ", "
                                    << test.coeffs.size() << " coefficients");
    MakeNodes(test.c, test.h, test.w);
    Eltwise().m_eltwise = {test.operation, test.coeffs};
    Eltwise().m_data_bit_mode = DataBitMode::k8Bit;
    Eltwise().m_align_bytes = 32;
    m_nodes[3].m_data_bit_mode = DataBitMode::k16Bit;
    EltwiseBlockNode block(Eltwise(), m_gprs);
    const Walk walk = GenerateAndWalk(block);
    EXPECT_THAT(StoredSlices(walk), ElementsAreArray(test.stored));

    // Each input is read row by row from its start, and the output written once, row by row.
    uint32_t load_ends[2] = {kInputAddrs[0], kInputAddrs[1]}, store_end = kOutputAddr;
    const uint32_t pitch = (test.w + 31) / 32 * 32, out_pitch = (2 * test.w + 31) / 32 * 32;
    for (const Transfer& transfer : walk.transfers) {
      if (transfer.is_store) {
        EXPECT_EQ(transfer.address, store_end);
        store_end = transfer.address + transfer.bytes;
        continue;
      }
      uint32_t& end = load_ends[transfer.address >= kInputAddrs[1]];
      const uint32_t start = transfer.address >= kInputAddrs[1] ? kInputAddrs[1] : kInputAddrs[0];
      EXPECT_EQ(transfer.address, end - (end - start) % pitch);
      end = transfer.address + transfer.bytes;
    }
    const uint32_t rows = test.c * test.h;
    EXPECT_EQ(load_ends[0], kInputAddrs[0] + rows * pitch);
    EXPECT_EQ(load_ends[1], kInputAddrs[1] + rows * pitch);
    EXPECT_EQ(store_end, kOutputAddr + rows * out_pitch);

    for (const Step& step : walk.StepsOf<DataLoadInst>()) {
      const auto& load = *step.inst->As<DataLoadInst>();
      if (load.in_mode != IN_INTER_TEMP_MODE) continue;
      EXPECT_EQ(load.quant_mode, IN_NONLINEAR8_TO_LINEAR32);
      EXPECT_EQ(load.quant_delta, load.mask_start.to_ulong() < 8 ? -3 : 5);
    }
  }
}

TEST_F(EltwiseLayer, AMergedReluRidesOnEveryPairInstruction) {
  MakeNodes(2, 150, 200);
  Eltwise().m_af_type = ActivationType::kReLU;
  EltwiseBlockNode block(Eltwise(), m_gprs);
  const auto sums = GenerateAndWalk(block).StepsOf<VVEAddInst>();
  ASSERT_EQ(sums.size(), 4u);
  for (const Step& sum : sums) EXPECT_TRUE(sum.inst->As<VVEAddInst>()->m_relu_flag);
}

TEST_F(EltwiseLayer, AVectorIsStoredInOnePieceAtTheCurrentPicture) {
  MakeNodes(10, 1, 1);
  Eltwise().m_bond_type = m_nodes[3].m_bond_type = BondType::kBond0;
  Eltwise().m_aligned_output_data_size = 48;
  m_nodes[3].m_batch_num = kBatchModeNum;
  EltwiseBlockNode block(Eltwise(), m_gprs);
  const Walk walk = GenerateAndWalk(block, {.gprs = {{REG_FLX_LOOP_COUNT, 3}}});
  EXPECT_THAT(StoredSlices(walk), ElementsAreArray({"sum(a0,b0)"}));
  const Transfer& store = walk.transfers.back();
  EXPECT_TRUE(store.is_store);
  EXPECT_EQ(store.address, kOutputAddr + 3 * 48);
  EXPECT_EQ(store.bytes, 48u);
}

TEST_F(EltwiseLayer, AVectorConsumerReadsTheResultFromTheOtherHalf) {
  MakeNodes(4, 8, 8);
  m_nodes[3].SetOpType(OpType::kExp);
  m_nodes[3].m_id = 3;
  EltwiseBlockNode block(Eltwise(), m_gprs);
  ExpBlockNode consumer(m_nodes[3], m_gprs);
  block.AddNextBlockNode(consumer);
  const Walk walk = GenerateAndWalk(block);

  EXPECT_TRUE(m_nodes[3].m_m2m_flag);
  EXPECT_TRUE(walk.StepsOf<DataStoreInst>().back().inst->As<DataStoreInst>()->output_mode ==
              OUT_M2M_DIRECT_MODE);
  const Step load = walk.StepsOf<DataLoadInst>().back();
  const uint32_t half = load.gprs.Value(load.inst->As<DataLoadInst>()->des_ram_addr) & 1;
  EXPECT_EQ(m_nodes[3].GetM2MPingFlag(), !half);
}

TEST_F(EltwiseLayer, RefusesWhatItCannotGenerate) {
  const std::tuple<void (*)(OpNode&), int32_t, const char*> kCases[] = {
      {[](OpNode& n) { n.m_prev_nodes.pop_back(); }, 0xB1B01, "only be performed on two nodes"},
      {[](OpNode& n) { n.m_input_addrs.pop_back(); }, 0xB1B02, "Layer[n2] the input number"},
      {[](OpNode& n) { n.m_input_deltas.pop_back(); }, 0xB1B02, "should be two while output one"},
      {[](OpNode& n) {
         n.m_eltwise = {EltwiseOperation::kProd, {1, 1}};
       },
       0xB1B03, "op PRODUCT with two input cofficients"},
      {[](OpNode& n) {
         n.m_eltwise = {EltwiseOperation::kMax, {2, 1}};
       },
       0xB1B03, "op MAX"},
      {[](OpNode& n) { n.m_eltwise.coeffs = {1}; }, 0xB1B03, "number can't be one"},
      {[](OpNode& n) { n.m_bond_type = BondType::kBond0; }, 0xB1B04, "stored in channel dim"},
      {[](OpNode& n) { n.m_bond_type = BondType::kBond4; }, 0xB1B04, "bond 4 is not supported"},
      {[](OpNode& n) { n.m_next_nodes[0]->m_bond_type = BondType::kBond0; }, 0xB1B05,
       "is a tensor, inconsistent"},
      {[](OpNode& n) {
         n.m_input_width = n.m_output_width = 32769;
         n.m_input_height = n.m_output_height = 1;
       },
       0xB1B07, "the width should be smaller"},
  };
  for (const auto& [spoil, code, message] : kCases) {
    MakeNodes(2, 3, 4);
    spoil(Eltwise());
    ExpectRefused(m_workspace, Status{code}, message,
                  [&] { return EltwiseBlockNode(Eltwise(), m_gprs).Generate(); });
  }

  MakeNodes(1, 1, 32768);
  EltwiseBlockNode widest(Eltwise(), m_gprs);
  EXPECT_THAT(StoredSlices(GenerateAndWalk(widest)),
              ElementsAreArray({"sum(a0,b0)", "sum(a1,b1)"}));
}

}  // namespace
}  // namespace tarlen
