/*
 * Builds graphs by hand, lets one RuntimeInfo write RUNTIME.txt and compares the text, the status
 * and the error output. A test fills m_segments and m_net_types through AddSegment, then hands
 * them to m_info with the CPU layers through Write. The two vectors run in parallel, one net type
 * per segment. m_info lives as long as the test, so repeated writes go through the same object.
 */
#include "opgraph/runtime_info.h"

#include <gmock/gmock.h>

#include <sstream>

#include "graph_fixture.h"

namespace tarlen {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;

class RuntimeInfoTest : public GraphFixture {
 protected:
  // Adds a segment of an input, the layer `name` and a report, and gives the layer.
  OpNode* AddSegment(const std::string& name, OpNode* source = nullptr) {
    OpNode* input = Add("in_" + name, OpType::kPreprocess);
    if (source) {
      // The link across the segment border goes into m_source_nodes, not into the producer list.
      // The expected text marks such an input [Add], and one without a source [Exist].
      input->m_source_nodes = {source};
      input->m_input_names = source->m_output_names;
    }
    OpNode* layer = Add(name, OpType::kConvolution, {input});
    OpNode* report = Add("report_" + name, OpType::kReportop, {layer});
    report->m_report_flag = ReportFlag::kToHost;
    m_segments.push_back({input, layer, report});
    m_net_types.push_back(QarnNetType::kPlain);
    return layer;
  }

  Status Write(const NodeList& cpu_nodes) {
    m_info.CollectCpuNodes(cpu_nodes);
    for (const NodeList& segment : m_segments)
      RETURN_IF_FAILED(m_info.GenerateAndSaveRuntimeInfo(segment));
    return m_info.GenRuntimeOrderAndOutput(m_segments, m_net_types);
  }

  static std::vector<std::string> RecordNames() {
    std::vector<std::string> names;
    std::istringstream text(ReadFile("RUNTIME.txt"));
    for (std::string line; std::getline(text, line);)
      if (line.starts_with("Name: ")) names.push_back(line.substr(6));
    return names;
  }

  RuntimeInfo m_info;
  std::vector<NodeList> m_segments;
  std::vector<QarnNetType> m_net_types;
};

TEST_F(RuntimeInfoTest, WritesSegmentsAroundACpuLayer) {
  OpNode* conv = AddSegment("conv1/3x3-reduce");
  conv->m_output_names.emplace_back("second");
  conv->m_output_blobs.emplace_back(1, 10);
  // A second report on the same layer makes four nodes, hence Layer_cnt 4 and two flags, -1 for
  // kToHost and 1 for kToSegment.
  m_segments[0].push_back(Add("handover", OpType::kReportop, {conv}));
  m_segments[0].back()->m_report_flag = ReportFlag::kToSegment;
  OpNode* relu = AddCpu("re/lu", {conv});
  AddSegment("roi", relu);
  // Index 1 is the roi segment, yet its record is Vop2: the number is the place in the run order,
  // where the CPU layer takes 1.
  m_net_types[1] = QarnNetType::kRoi;

  // The second run shows that nothing is carried over.
  for (int run = 0; run < 2; ++run) {
    ASSERT_EQ(Write({conv, relu}), kOk);
    EXPECT_EQ(ReadFile("RUNTIME.txt"),
              "Name: Vop0\nClassify: VOP\nSub_net_type: 0\n"
              "Input: in_conv1_3x3_reduce.in_conv1_3x3_reduce_top [Exist] [bond_1][3][4][5] \n"
              "Output: conv1_3x3_reduce.conv1_3x3_reduce_top [bond_1][3][4][5] "
              "conv1_3x3_reduce.second [bond_1][3][4][5] \n"
              "Report_flag: -1 1 \nOrder: 0\nLayer_cnt: 4\n\n"

              "Name: re_lu\nClassify: COP\nSub_net_type: NULL\n"
              "Input: conv1_3x3_reduce.second [bond_0][10][1][1] \n"
              "Output: re_lu.re_lu_top [bond_1][3][4][5] \n"
              "Report_flag: NULL\nOrder: 1\nLayer_cnt: 1\n\n"

              "Name: Vop2\nClassify: VOP\nSub_net_type: 1\n"
              "Input: re_lu.re_lu_top [Add] [bond_1][3][4][5] \n"
              "Output: roi.roi_top [bond_1][3][4][5] \n"
              "Report_flag: -1 \nOrder: 2\nLayer_cnt: 3\n\n");
  }
}

TEST_F(RuntimeInfoTest, PlacesEachCpuLayerRightBehindItsLastProducer) {
  OpNode* first = AddSegment("first");
  OpNode* second = AddSegment("second");
  OpNode* a = AddCpu("a", {first});
  OpNode* b = AddCpu("b", {first});
  // The expected order is that of inserting directly behind the producer: a gives Vop0 a, then b
  // gives Vop0 b a, so the later one comes first. The layer free has no producer and goes behind
  // the first segment, and join waits for second.
  ASSERT_EQ(Write({a, b, AddCpu("after_b", {b}), AddCpu("join", {second, a}), AddCpu("free", {})}),
            kOk);
  EXPECT_THAT(RecordNames(), ElementsAre("Vop0", "free", "b", "after_b", "a", "Vop5", "join"));
}

TEST_F(RuntimeInfoTest, ListsACustomLayerOnceBeforeTheFirstSegmentThatItFeeds) {
  OpNode* custom = AddCpu("custom", {AddSegment("first")}, OpType::kCustom);
  AddSegment("second", custom);
  AddSegment("third", custom);
  // With an empty CPU list the custom layer is found through its links to the segments. Passing it
  // as a CPU layer too must not list it twice.
  for (const NodeList& cpu_nodes : {NodeList{}, NodeList{custom}}) {
    ASSERT_EQ(Write(cpu_nodes), kOk);
    EXPECT_THAT(RecordNames(), ElementsAre("Vop0", "custom", "Vop2", "Vop3"));
  }
}

TEST_F(RuntimeInfoTest, LeavesTheFileAloneWhenThereIsNoOrder) {
  WriteFile("RUNTIME.txt", "old");
  EXPECT_EQ(Write({AddCpu("alone", {})}), kOk);
  EXPECT_THAT(m_workspace.Errors(), HasSubstr("runtime order error!"));

  AddSegment("conv");
  // The producer of orphan is in no segment, so there is no position to put it behind.
  EXPECT_EQ(Write({AddCpu("orphan", {Add("nowhere", OpType::kExp)})}), kFailure);
  EXPECT_THAT(m_workspace.Errors(), HasSubstr("runtime error: prev_op unfound!"));

  // Without its report the segment keeps an input but has no output.
  m_segments[0].pop_back();
  EXPECT_EQ(Write({}), kFailure);
  EXPECT_THAT(m_workspace.Errors(), HasSubstr("no input[1]/output[0] error"));
  EXPECT_EQ(ReadFile("RUNTIME.txt"), "old");
}

TEST_F(RuntimeInfoTest, AFileThatCannotBeOpenedIsNoFailure) {
  // A directory of that name makes the opening fail.
  std::filesystem::create_directory("RUNTIME.txt");
  AddSegment("conv");
  testing::internal::CaptureStdout();
  EXPECT_EQ(Write({}), kOk);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "can not open runtime.txt\n");
}

}  // namespace
}  // namespace tarlen
