/*
 * Checks how a net is cut into segments around host layers, and what the nodes record at the cuts.
 * Each test imports a short textual net and reads back segment numbers, report flags, inputs or
 * links. A layer written without bottoms reads the result before it, so the order of the text is
 * part of each case.
 */
#include "netbuild/assembly_fixture.h"

namespace tarlen {
namespace {

using testing::ElementsAre;

using SegmentsTest = AssemblyTest;

TEST_F(SegmentsTest, LayersAreNumberedBySegment) {
  // Numbers may have gaps. In the fifth case e needs b, which waits for the host, and also g, so g
  // moves from a's segment into 3 and 2 stays unused.
  const struct {
    const char* layers;
    std::vector<int32_t> net_ids;
  } cases[] = {
      {"Exp a; Exp b", {0, 0}},
      {"Exp a; Exp c_cpu; Exp b; Exp e", {0, 1, 2, 2}},
      // Two readers of the host's result are not connected.
      {"Exp a; Exp c_cpu; Exp b c; Exp e c", {0, 1, 2, 3}},
      // Layers that only stand behind the host layer in the list rejoin their producer.
      {"Exp a; Exp c_cpu; Exp g a; Exp h", {0, 1, 0, 0}},
      // A shortcut round the host layer would change sides for ever.
      {"Exp a; Exp c_cpu; Exp g a; Exp b c; Eltwise e b g", {0, 1, 3, 3, 3}},
      {"Exp a; Exp c_cpu; Exp g a; Eltwise e c g", {0, 1, 0, 3}},
  };
  for (const auto& [layers, net_ids] : cases) {
    Import(kData + layers);
    std::vector<int32_t> found;
    for (const OpNode* node : Layers()) found.push_back(node->m_net_id);
    EXPECT_EQ(found, net_ids) << layers;
  }
}

// Each top is judged by its own readers: a goes to host layer c, b to e behind it, and k stays in
// the segment. The node itself holds one flag, here kToSegment.
TEST_F(SegmentsTest, ResultsThatLeaveASegmentAreReported) {
  Import(kData + "Split s -> a b k; Exp stays k; Exp c_cpu a; Eltwise e c b; Exp last");
  EXPECT_EQ(TopFlag("s", 0), ReportFlag::kToHost);
  EXPECT_EQ(TopFlag("s", 1), ReportFlag::kToSegment);
  EXPECT_EQ(TopFlag("s", 2), ReportFlag::kNone);
  EXPECT_EQ(Node("s").m_report_flag, ReportFlag::kToSegment);
  EXPECT_EQ(TopFlag("c"), ReportFlag::kToSegment);
  EXPECT_EQ(TopFlag("e"), ReportFlag::kNone);
  EXPECT_EQ(TopFlag("last"), ReportFlag::kToHost);
}

// The custom layer leaves the layer list, and its tops become inputs that keep it as their source
// node.
TEST_F(SegmentsTest, EachTopOfACustomLayerBecomesAnInput) {
  Import(kData +
         "Input late 1x2; Exp a data; Custom c -> x y z 1x4x2x2 1x2 1x4x2x2;"
         "Exp p x; Eltwise both z x; Eltwise q y late");
  EXPECT_EQ(Names(Inputs()), "data data_c data_c_1 data_c_2 late");
  EXPECT_EQ(Names(Layers()), "a p both q");
  EXPECT_EQ(TopFlag("a"), ReportFlag::kToHost);
  EXPECT_EQ(Consumers("data_c"), "p both");
  EXPECT_EQ(Producers("both"), "data_c_2 data_c");
  EXPECT_EQ(Names(Node("data_c_1").m_source_nodes), "c");
  EXPECT_THAT(Node("data_c_1").m_input_names, ElementsAre("y"));
  EXPECT_EQ(Node("data_c_1").m_input_channel, 2);
  // An input made from a top is numbered with the layer that reads it, here q.
  EXPECT_EQ(Node("data_c_1").m_net_id, Node("q").m_net_id);
  EXPECT_NE(Node("data_c_1").m_net_id, Node("p").m_net_id);
}

// The boxes come through m_source_nodes and not as a producer, so roi must wait for the host in a
// later segment than a.
TEST_F(SegmentsTest, RoiLayerTakesItsBoxesFromTheHost) {
  Import(kData + "Exp a; Proposal boxes; ROIPooling roi a boxes pooled_h: 2 pooled_w: 2");
  EXPECT_EQ(Producers("roi"), "a");
  EXPECT_EQ(Names(Node("roi").m_source_nodes), "boxes");
  EXPECT_NE(Node("roi").m_net_id, Node("a").m_net_id);
  EXPECT_TRUE(Node("roi").IsBatchNode());
}

}  // namespace
}  // namespace tarlen
