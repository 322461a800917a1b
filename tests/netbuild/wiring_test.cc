/*
 * Checks which node each bottom is linked to and in which order links and layers are listed. Nets
 * are imported from text, and the links are read back from both ends, as producers and as
 * consumers. A top's name can be written again by a later layer, so a name stands for its latest
 * writer at the point where it is read.
 */
#include "netbuild/assembly_fixture.h"

namespace tarlen {
namespace {

using WiringTest = AssemblyTest;

// Log b writes its result under the name a, so c, which asks for a, must be linked to b. The
// second net does the same to a net input.
TEST_F(WiringTest, LayerInPlaceHidesTheEarlierProducer) {
  Import(kData + "Exp a; Log b inplace; Power c a");
  EXPECT_EQ(Consumers("a"), "b");
  EXPECT_EQ(Producers("c"), "b");

  Import(kData + "Log b inplace; Power c data");
  EXPECT_EQ(Consumers("data"), "b");
}

TEST_F(WiringTest, LayerInPlaceHidesOnlyTheTopThatItOverwrites) {
  Import(kData + "Slice cut -> low high; Exp e low inplace; Eltwise sum high low");
  EXPECT_EQ(Consumers("cut"), "e sum");
  EXPECT_EQ(Producers("sum"), "cut e");
}

// A CReLU is replaced by several nodes, and the last of them must take over the overwritten name.
TEST_F(WiringTest, ChainForALayerThatOverwritesItsBottomHidesTheEarlierProducer) {
  Import(kData + "Exp a; Log b data; Eltwise sum a b -> b; Eltwise last b a");
  EXPECT_EQ(Producers("last"), "sum a");

  Import(kData + "Exp a; CReLU r inplace bias_term: true; Concat last a a");
  EXPECT_EQ(Producers("last"), "a_relu a_relu");

  Import(kData + "CReLU r inplace bias_term: true; Exp last data");
  EXPECT_EQ(Consumers("data"), "data_power data_concat");

  // Each CReLU doubles the channels, 4 to 8 to 16. A second one linked to the original data would
  // end at 8.
  Import(kData + "CReLU r inplace bias_term: true; CReLU s inplace bias_term: true");
  EXPECT_EQ(Layers().back()->m_output_channel, 16);
}

// The readers of low come before those of high, and within a top the latest layer comes first.
// Layer c reads high twice and is therefore listed twice.
TEST_F(WiringTest, ConsumersGoByTopAndThenLaterReaderFirst) {
  Import(kData + "Slice cut -> low high; Exp a high; Exp b low; Eltwise c high high; Exp d low");
  EXPECT_EQ(Consumers("cut"), "d b c c a");
  EXPECT_EQ(Names(Node("cut").m_output_blobs[1].m_consumer_nodes), "c c a");
}

TEST_F(WiringTest, InputKeepsItsPlaceAmongProducersAndListsReadersInLayerOrder) {
  Import(kData + "Exp a; Eltwise sum data a");
  EXPECT_EQ(Producers("sum"), "data a");
  EXPECT_EQ(Consumers("data"), "a sum");
}

// In both joined nets one branch is finished before the other starts, and the layer behind the
// join changes which goes first. Without a join the written order stays.
TEST_F(WiringTest, BranchesOfSeveralInputsAreKeptTogether) {
  const std::string branches =
      "Input x 1x4x8x8; Input y 1x4x8x8; Exp y1 y; Exp x1 x; Exp y2 y1; Exp x2 x1;";
  Import(branches + "Concat join y2 x2; Exp last");
  EXPECT_EQ(Names(Layers()), "x1 x2 y1 y2 join last");

  Import(branches + "Concat join y2 x2; Upsample last");
  EXPECT_EQ(Names(Layers()), "y1 y2 x1 x2 join last");

  Import(branches);
  EXPECT_EQ(Names(Layers()), "y1 x1 y2 x2");
}

TEST_F(WiringTest, InvariantCheckNoticesDamage) {
  const std::function<void(OpNode&)> damages[] = {
      [](OpNode& node) { node.m_input_names[0] = "other"; },
      [](OpNode& node) { node.m_input_blobs[0].m_output_index = 1; },
      [](OpNode& node) { node.m_input_blobs[0].m_producer_nodes = {&node}; },
      [](OpNode& node) { node.m_output_blobs[0] = Blob(1, 2); },
      [](OpNode& node) { node.m_output_blobs[0].m_consumer_nodes.clear(); },
      [](OpNode& node) { node.m_next_nodes.clear(); },
      [](OpNode& node) { node.m_prev_nodes.clear(); },
  };
  for (const auto& damage : damages) {
    Import(kData + "Exp a; Exp b; Exp c");
    // This runs before the damage, so the violation can only come from listing b ahead of its
    // producer a.
    EXPECT_NE(GraphViolations({&Node("b"), &Node("a"), &Node("c")}, Inputs()).size(), 0);
    damage(Node("b"));
    EXPECT_NE(GraphViolations(Layers(), Inputs()).size(), 0);
  }
}

}  // namespace
}  // namespace tarlen
