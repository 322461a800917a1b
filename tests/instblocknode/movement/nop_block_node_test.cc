#include "instblocknode/movement/nop_block_node.h"

#include <gmock/gmock.h>

#include <deque>

#include "support/block_walk.h"
#include "support/workspace.h"

namespace tarlen {
namespace {

using testing::ElementsAreArray;
using testing::FieldsAre;

TEST(NopPlan, CutsIntoSlicesOfSixteenBanks) {
  for (const auto& [total, slices, slice, last, transfers, last_transfer] :
       {std::tuple{16u, 1u, 16u, 16u, 1u, 16u},
        {49152u, 1u, 49152u, 49152u, 3u, 16384u},
        {262144u, 1u, 262144u, 262144u, 16u, 16384u},
        {262160u, 2u, 262144u, 16u, 1u, 16u},
        {524288u, 2u, 262144u, 262144u, 16u, 16384u},
        {600000u, 3u, 262144u, 75712u, 5u, 10176u}}) {
    EXPECT_THAT(NopPlan::Cut(total), FieldsAre(slices, slice, last, transfers, last_transfer))
        << total;
  }
}

class NopLayer : public testing::Test {
 protected:
  // A Nop node that copies `bytes` to a consumer.
  OpNode& MakeNop(uint32_t bytes) {
    OpNode& nop = m_nodes.emplace_back("nop", OpType::kNop);
    OpNode& consumer = m_nodes.emplace_back("next", OpType::kConvolution);
    consumer.m_id = 1;
    nop.m_output_channel = 3, nop.m_output_height = 4, nop.m_output_width = 5;
    nop.m_aligned_input_data_size = nop.m_aligned_output_data_size = bytes;
    nop.m_input_addrs = {kInputAddr};
    nop.m_output_addrs = {kOutputAddr};
    nop.m_input_blobs = {Blob(1, 1, 1, bytes / 4)};
    nop.m_output_blobs = {Blob(1, 1, 1, bytes / 4)};
    nop.m_next_nodes = nop.m_output_blobs[0].m_consumer_nodes = {&consumer};
    consumer.m_prev_nodes = {&nop};
    return nop;
  }

  static constexpr uint32_t kInputAddr = 0x1000;
  static constexpr uint32_t kOutputAddr = 0x900000;
  Workspace m_workspace;
  GPRManager m_gprs;
  std::deque<OpNode> m_nodes;
};

TEST_F(NopLayer, ASixteenByteMapIsTheShortestProgram) {
  OpNode& nop = MakeNop(16);
  NopBlockNode block(nop, m_gprs);
  const Walk walk = GenerateAndWalk(block);
  std::vector<InstOpCode> opcodes;
  for (const auto& inst : block.GetInstList()) opcodes.push_back(inst->GetOpcode());
  using enum InstOpCode;
  EXPECT_THAT(opcodes, ElementsAreArray(
                           {FLAG_SET,   FLAG_SET,   GPR_MOVE,   GPR_MOVE,   TABLE_LOAD, WAIT_UNTIL,
                            GPR_MOVE,   GPR_MOVE,   TABLE_LOAD, WAIT_UNTIL, GPR_MOVE,   GPR_MOVE,
                            GPR_MOVE,   GPR_MOVE,   GPR_MOVE,   GPR_MOVE,   GPR_MOVE,   DATA_LOAD,
                            SS_ADD,     WAIT_UNTIL, GPR_MOVE,   SS_EQ,      GPR_MOVE,   GPR_MOVE,
                            GPR_MOVE,   GPR_MOVE,   DATA_STORE, GPR_MOVE,   GPR_MOVE,   FLAG_SET,
                            DATA_TRANS, WAIT_UNTIL, WAIT_UNTIL, FLAG_SET,   FLAG_SET}));
  EXPECT_THAT(walk.transfers,
              testing::ElementsAre(FieldsAre(testing::_, false, kInputAddr, 16u, 1u, 0u),
                                   FieldsAre(testing::_, true, kOutputAddr, 16u, 1u, 0u)));
}

TEST_F(NopLayer, EverySliceIsStoredOnceFromTheHalfThatItWasLoadedInto) {
  for (const uint32_t bytes : {262144u, 262160u, 600000u}) {
    SCOPED_TRACE(bytes);
    m_nodes.clear();
    OpNode& nop = MakeNop(bytes);
    NopBlockNode block(nop, m_gprs);
    const Walk walk = GenerateAndWalk(block);
    uint32_t loaded = 0, stored = 0;
    for (const Transfer& transfer : walk.transfers) {
      uint32_t& end = transfer.is_store ? stored : loaded;
      EXPECT_EQ(transfer.address, (transfer.is_store ? kOutputAddr : kInputAddr) + end);
      end += transfer.bytes;
    }
    EXPECT_EQ(loaded, bytes);
    EXPECT_EQ(stored, bytes);
    uint32_t moved = 0;
    for (const Step& step : walk.StepsOf<DataTransInst>()) {
      const auto* trans = step.inst->As<DataTransInst>();
      moved += step.gprs.Value(trans->m_data_len_reg);
    }
    EXPECT_EQ(moved, bytes);
  }
}

TEST_F(NopLayer, RefusesAConsumerOfAnotherWidthAndASecondAddress) {
  OpNode& nop = MakeNop(16);
  m_nodes[1].m_data_bit_mode = DataBitMode::k16Bit;
  EXPECT_EQ(NopBlockNode(nop, m_gprs).Generate(), kNopBadBitMode);
  m_nodes[1].m_data_bit_mode = nop.m_data_bit_mode;
  nop.m_output_addrs.push_back(0);
  EXPECT_EQ(NopBlockNode(nop, m_gprs).Generate(), kNopBadAddressCount);
}

}  // namespace
}  // namespace tarlen
