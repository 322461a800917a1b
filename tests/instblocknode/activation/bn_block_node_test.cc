#include "instblocknode/activation/bn_block_node.h"

#include <gmock/gmock.h>

#include "support/block_walk.h"
#include "support/vector_layer_walk.h"
#include "support/workspace.h"

namespace tarlen {
namespace {

using testing::ElementsAreArray;
using testing::FieldsAre;

TEST(BnSlices, CutEachPlaneIntoSlicesOfOneBufferSlice) {
  EXPECT_THAT(BnSlices::Plan(2, 10, 4096), FieldsAre(10u, 4u, 2u, 6u));
  EXPECT_THAT(BnSlices::Plan(5, 3, 100), FieldsAre(3u, 3u, 3u, 5u));
  EXPECT_THAT(BnSlices::Plan(1, 7, 16384), FieldsAre(7u, 1u, 1u, 7u));
  EXPECT_THAT(BnSlices::Plan(1, 8, 4096), FieldsAre(8u, 4u, 4u, 2u));
}

class BatchNormLayer : public testing::Test {
 protected:
  void MakeLayer(int32_t c, int32_t h, int32_t w) {
    MakeLayerChain(m_nodes, 2, OpType::kBN, c, h, w);
    OpNode& node = m_nodes[0];
    node.m_bn.mean_data.assign(c, 0);
    node.m_bn.var_data.assign(c, 1);
    for (int32_t i = 0; i < c; ++i) {
      node.m_bn.quant_scale.push_back(100 + i);
      node.m_bn.quant_bias.push_back(-i);
    }
  }

  Workspace m_workspace;
  GPRManager m_gprs;
  std::deque<OpNode> m_nodes;
};

TEST_F(BatchNormLayer, EverySliceGetsTheCoefficientsOfItsPlaneAndIsStoredOnce) {
  for (const auto& [c, h, w] : {std::tuple{2, 10, 4096}, {3, 3, 100}, {1, 1, 5}}) {
    SCOPED_TRACE(testing::Message() << c << " x " << h << " x " << w);
    MakeLayer(c, h, w);
    m_nodes[1].m_data_bit_mode = DataBitMode::k16Bit;
    m_nodes[0].m_align_bytes = 64;
    BnBlockNode block(m_nodes[0], m_gprs);
    const Walk walk = GenerateAndWalk(block);

    const BnSlices slices = BnSlices::Plan(c, h, w);
    std::vector<std::string> expected;
    int slice = 0;
    for (int plane = 0; plane < c; ++plane)
      for (uint32_t row = 0; row < static_cast<uint32_t>(h); row += slices.rows, ++slice)
        expected.push_back("mad" + std::to_string(100 + plane) + "," + std::to_string(-plane) +
                           "(x" + std::to_string(slice) + ")");
    EXPECT_THAT(StoredSlices(walk), ElementsAreArray(expected));

    const auto [load_end, store_end] = BackToBackEnds(walk);
    const uint32_t in_pitch = CeilAlign(4 * w, 64), out_pitch = CeilAlign(2 * w, 64);
    EXPECT_EQ(load_end, kInputAddr + c * h * in_pitch);
    EXPECT_EQ(store_end, kOutputAddr + c * h * out_pitch);
  }
}

TEST_F(BatchNormLayer, RefusesWhatItCannotGenerate) {
  const std::tuple<void (*)(OpNode&), int32_t, const char*> kCases[] = {
      {[](OpNode& n) { n.m_input_addrs.clear(); }, 0xB1801, "number should be one"},
      {[](OpNode& n) { n.m_bn.var_data.pop_back(); }, 0xB1802, "the coff size"},
      {[](OpNode& n) { n.m_bond_type = BondType::kBond0; }, 0xB1803, "not support bond type[0]"},
      {[](OpNode& n) { n.m_input_width = 16385; }, 0xB1805, "should not exceed column size"},
  };
  for (const auto& [spoil, code, message] : kCases) {
    MakeLayer(2, 2, 3);
    spoil(m_nodes[0]);
    ExpectRefused(m_workspace, Status{code}, message,
                  [&] { return BnBlockNode(m_nodes[0], m_gprs).Generate(); });
  }
  BondType bond = BondType::kBond1;
  EXPECT_EQ(BnBlockNode(m_nodes[1], m_gprs).IsM2M(bond), kOk);
  EXPECT_EQ(bond, BondType::kBond1);
}

}  // namespace
}  // namespace tarlen
