/*
 * Checks the reshape and reverse block nodes, one layer at a time. Reshape cases build a chain
 * from an input shape and a dims list, then either walk the generated program and follow its loads
 * and stores through memory, or expect a given status and message. The reverse node must succeed
 * without generating anything.
 */
#include "instblocknode/movement/reshape_block_node.h"

#include <gmock/gmock.h>

#include "instblocknode/movement/reverse_block_node.h"
#include "movement_chain.h"
#include "support/block_walk.h"
#include "support/workspace.h"

namespace tarlen {
namespace {

// dims[0] is left out of the shape and missing trailing entries count as 1, so {1, 4, 6} gives an
// output of 4 x 6 x 1. dims needs at least two entries, and is read for the shape before it is
// moved into the node.
MovementChain ReshapeChain(Shape3 in, std::vector<int32_t> dims) {
  const Shape3 out{dims[1], dims.size() > 2 ? dims[2] : 1, dims.size() > 3 ? dims[3] : 1};
  MovementChain chain(OpType::kReshape, in, out);
  chain.Node().m_reshape.dims = std::move(dims);
  return chain;
}

class ReshapeLayer : public testing::Test {
 protected:
  Workspace m_workspace;
  GPRManager m_gprs;
};

// Rows of the new shape go out one after another; the input is read once, in its own rows.
TEST_F(ReshapeLayer, CopiesEveryRowIntoTheNewShapeOnce) {
  for (const auto& [in, dims, blocks] :
       {std::tuple{Shape3{8, 25, 1000}, std::vector{1, 4, 50, 1000}, 4u},
        {Shape3{2, 3, 4}, std::vector{1, 4, 6}, 1u},
        {Shape3{1, 1, 65536}, std::vector{1, 1, 1, 65536}, 1u}}) {
    SCOPED_TRACE(testing::Message() << dims.size() << " dimensions, width " << dims.back());
    MovementChain chain = ReshapeChain(in, dims);
    ReshapeBlockNode block(chain.Node(), m_gprs);
    const Walk walk = GenerateAndWalk(block);

    const OpNode& node = chain.Node();
    const uint32_t in_pitch = CeilAlign(in.w, 16), out_pitch = CeilAlign(node.m_output_width, 16);
    uint32_t load_end = kChainInputAddr, store_end = kChainOutputAddr, stores = 0;
    for (const Transfer& t : walk.transfers) {
      uint32_t& end = t.is_store ? store_end : load_end;
      // A store begins exactly where the last one ended. A load that follows a stop inside a row
      // goes back to that row's start: with a pitch of 1008, an end 1500 bytes in gives a next
      // start at 1008.
      EXPECT_EQ(t.address, t.is_store ? end : end - (end - kChainInputAddr) % in_pitch);
      end = t.address + t.bytes;
      stores += t.is_store;
    }
    EXPECT_EQ(load_end, kChainInputAddr + in.c * in.h * in_pitch);
    // As stores leave no gaps, this end means full coverage: in the second case 4 x 6 rows of 16
    // bytes end at offset 384.
    EXPECT_EQ(store_end,
              kChainOutputAddr + node.m_output_channel * node.m_output_height * out_pitch);
    EXPECT_EQ(stores, blocks);
  }
}

TEST_F(ReshapeLayer, RefusesWhatItCannotGenerate) {
  // A null function means the shapes alone cause the refusal, as with 5 x 5 = 25 elements against
  // 24.
  const std::tuple<Shape3, std::vector<int32_t>, void (*)(MovementChain&), int32_t, const char*>
      kCases[] = {
          {{2, 3, 4}, {1, 1, 2, 3, 4}, nullptr, 0xB2702, "reshape dimensions incorrect"},
          {{2, 3, 4},
           {1, 24},
           nullptr,
           0xB2705,
           "the next bond type should be 0 while blob size is 2"},
          {{2, 3, 4}, {1, 5, 5}, nullptr, 0xB2706, "reshape can not change data size"},
          {{2, 3, 4},
           {1, 4, 6},
           [](MovementChain& m) { m.Node().m_output_addrs.push_back(0); },
           0xB2707,
           "the input/output number should be one"},
          {{1, 1, 65537},
           {1, 1, 1, 65537},
           nullptr,
           0xB2709,
           "Layer[node] width[65537] should be smaller than ibd ram[65536]"},
          {{2, 1, 2},
           {1, 4, 1},
           [](MovementChain& m) { m.Node().m_bond_type = BondType::kBond0; },
           0xB2701,
           "vector should be stored in channel dim"},
          {{2, 3, 4},
           {1, 4, 6},
           [](MovementChain& m) { m.Node().m_bond_type = BondType::kBond4; },
           0xB2701,
           "map bond 4 is not supported for reshape"},
      };
  for (const auto& [in, dims, spoil, code, message] : kCases) {
    MovementChain chain = ReshapeChain(in, dims);
    if (spoil) spoil(chain);
    ExpectRefused(m_workspace, Status{code}, message,
                  [&] { return ReshapeBlockNode(chain.Node(), m_gprs).Generate(); });
  }
}

// The chain carries the reshape type, yet ReverseBlockNode must leave its instructions, tables and
// debug records empty.
TEST(ReverseBlockNode, GeneratesNothing) {
  GPRManager gprs;
  MovementChain chain(OpType::kReshape, {1, 2, 3}, {1, 2, 3});
  ReverseBlockNode block(chain.Node(), gprs);
  EXPECT_EQ(block.Generate(), kOk);
  EXPECT_TRUE(block.GetInstList().empty());
  EXPECT_TRUE(block.GetIbdTable().empty() && block.GetDoutTable().empty());
  EXPECT_TRUE(chain.Node().m_debug_infos.empty());
}

}  // namespace
}  // namespace tarlen
