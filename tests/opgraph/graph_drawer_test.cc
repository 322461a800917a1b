/*
 * Checks the drawings and listings made of op graphs wired by hand. Nodes come from GraphFixture,
 * and the helpers return each drawing as text, read back from a file or taken from a stream. Some
 * tests compare the whole text, others look for single marks or colours, and one passes every
 * style to Graphviz. Labels are compared to the character, so a change of wording or spacing in
 * the drawer needs a change here.
 */
#include "opgraph/graph_drawer.h"

#include <gmock/gmock.h>

#include <cstdlib>
#include <sstream>

#include "graph_fixture.h"

namespace tarlen {
namespace {

using testing::HasSubstr;
using testing::Not;

class GraphDrawerTest : public GraphFixture {
 protected:
  // DrawNetTree writes nothing while this flag is off, so it must be on before Detailed can read a
  // file.
  GraphDrawerTest() { g_ast_dump_flag = true; }

  // Each call replaces net.dot, so a test can change a node and draw it again.
  static std::string Detailed(const std::vector<NodeList>& segments) {
    GraphDrawer::DrawNetTree(segments, "net.dot");
    return ReadFile("net.dot");
  }

  static std::string Plain(const NodeList& nodes) {
    GraphDrawer::DrawNetTreeFile(nodes, "net.dot", true);
    return ReadFile("net.dot");
  }

  static std::string Table(const NodeList& nodes) {
    std::ostringstream out;
    GraphDrawer::DrawGraphTable(out, nodes);
    return out.str();
  }
};

// The edge must appear although its ends lie in different segments. Characters such as / and -
// become underscores in names. The convolution prints m_data_delta, -7, and not its input delta 9,
// while the concat lists its three input deltas. The format is shown beside the flag of the node
// that reports.
TEST_F(GraphDrawerTest, DrawsAllSegmentsAsOneGraph) {
  OpNode* conv = Add("res2a/branch2-a", OpType::kConvolution);
  conv->m_kernel_h = 3;
  conv->m_kernel_w = 2;
  conv->m_pad_right = -1;
  conv->m_data_delta = -7;
  conv->m_input_deltas = {9};
  OpNode* concat = Add("cat", OpType::kConcat, {conv});
  concat->m_id = 4;
  concat->m_net_id = 1;
  concat->m_report_flag = ReportFlag::kToHost;
  concat->m_format = ReportFormat::kTensor;
  concat->m_input_deltas = {1, -2, 3};

  EXPECT_EQ(Detailed({{conv}, {concat}}),
            "digraph cnn_tree {\n"
            R"(res2a_branch2_a [shape=box, label="res2a_branch2_a\n net segment id: 0\n id: 0  )"
            R"(type: 0\ntype name: Convolution\n input size: 3*4*5\n output size: 3*4*5\n )"
            R"(kernel_h: 3 kernel_w: 2\n stride_h: 1 stride_w: 1\n pad_h: 0 pad_w: 0\n )"
            R"(pad_up: 0 pad_down 0\n pad_left: 0 pad_right -1\n report_flag: 0\n bond_type: 1\n )"
            R"(data_bit_mode: 2\n aligned_input_data_size: 0\n aligned_output_data_size: 0\n )"
            "data_delta: -7\"];\n"
            "res2a_branch2_a -> cat;\n"
            R"(cat [shape=box, label="cat\n net segment id: 1\n id: 4  type: 37\n)"
            R"(type name: Concat\n input size: 3*4*5\n output size: 3*4*5\n )"
            R"(report_flag: -1 (format : 2)\n bond_type: 1\n data_bit_mode: 2\n )"
            R"(aligned_input_data_size: 0\n aligned_output_data_size: 0\n )"
            "data_delta: (1, -2, 3)\"];\n"
            "}\n");
}

TEST_F(GraphDrawerTest, LabelFollowsTheKindOfNode) {
  OpNode* node = Add("n", OpType::kInnerProduct);
  node->m_batch_num = kBatchModeNum;
  EXPECT_THAT(Detailed({{node}}), HasSubstr("InnerProduct (batch)"));
  EXPECT_THAT(Detailed({{node}}), HasSubstr(R"(kernel_w: 0\n report_flag)"));

  node->SetOpType(OpType::kPermute);
  // m_batch_num still holds kBatchModeNum, yet a Permute is marked as batch only once its order is
  // 0, 3, 1, 2.
  EXPECT_THAT(Detailed({{node}}), Not(HasSubstr("(batch)")));
  node->m_permute.order = {0, 3, 1, 2};
  EXPECT_THAT(Detailed({{node}}), HasSubstr("Permute (batch)"));

  // A kind without a printable name is still drawn, with a substitute text, and the error goes to
  // the log.
  node->SetOpType(OpType::kControlBlock);
  EXPECT_THAT(Detailed({{node}}), HasSubstr("type name: Invalid OP_TYPE"));
  EXPECT_THAT(m_workspace.Errors(), HasSubstr("invalid optype of a node"));

  node->SetOpType(OpType::kSlice);
  node->m_slice.is_extract = true;
  EXPECT_THAT(Detailed({{node}}), HasSubstr("type name: Extract"));
}

TEST_F(GraphDrawerTest, WritesOnlyWhenSwitchedOnAndSurvivesABadPath) {
  const NodeList nodes = {Add("n", OpType::kExp)};
  // The bad path comes first, while the flag is on, so that opening is really tried. The second
  // call must add nothing to the captured output, which is compared whole.
  testing::internal::CaptureStdout();
  GraphDrawer::DrawNetTree({nodes}, "missing/net.dot");
  g_ast_dump_flag = false;
  GraphDrawer::DrawNetTree({nodes}, "net.dot");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "open tag ast dump file error.\n");
  EXPECT_FALSE(std::filesystem::exists("net.dot"));
}

// conv counts as an input because it reads a kPreprocess node, and last because it reads a host
// node. The proposal shows no mark after its name although its CPU flag is set.
TEST_F(GraphDrawerTest, MarksAndColoursTheRolesOfNodes) {
  OpNode* conv = Add("conv", OpType::kConvolution, {Add("data", OpType::kPreprocess)});
  conv->m_calc_type = CalcType::k8Bit;
  OpNode* relu = AddCpu("relu", {conv});
  OpNode* proposal = AddCpu("proposal", {relu}, OpType::kProposal);
  OpNode* last = Add("last", OpType::kExp, {relu});
  last->m_report_flag = ReportFlag::kToHost;

  const std::string plain = Plain({conv, relu, proposal, last});
  // In these raw strings \n is a backslash and an n, the line break of a Graphviz label, so
  // finding it right behind a mark proves that no other mark follows.
  for (const char* text : {R"(conv | input\n)", R"(relu | hp | cpu\n)", R"(name: proposal\n)",
                           R"(last | input | output | hp\n)", "last_top | report"})
    EXPECT_THAT(plain, HasSubstr(text));

  EXPECT_THAT(Table({conv}), HasSubstr("#7dcea0"));
  EXPECT_THAT(Table({relu}), HasSubstr("#ccd1d1"));
  EXPECT_THAT(Table({last}), HasSubstr("#c39bd3"));
  EXPECT_THAT(Table({last}), HasSubstr(R"(last<font color="red"> | input</font> | output)"));
  // The report flag takes precedence over the colour that the same node had above.
  conv->m_report_flag = ReportFlag::kToSegment;
  EXPECT_THAT(Table({conv}), HasSubstr("#f5b7b1"));
}

TEST_F(GraphDrawerTest, GraphvizAcceptsEveryStyleWhateverTheNames) {
  if (std::system("dot -V 2>/dev/null") != 0) GTEST_SKIP() << "Graphviz is not installed";
  NodeList nodes = {Add("data", OpType::kPreprocess)};
  // These names are hard for the DOT language: a leading digit, a keyword in another case, markup
  // characters, a quote with a bracket and backslash, and an empty name. Each node reads the one
  // before, so the names are used in edges too.
  for (const char* name : {"features.0", "3x3", "17", "Node", "a b", "<a&b>", "q\"]\\", ""})
    nodes.push_back(AddCpu(name, {nodes.back()}));

  for (const std::string& drawing : {Detailed({nodes}), Plain(nodes), Table(nodes)}) {
    WriteFile("in.dot", drawing);
    // The plain format has one line starting with "node" for each node. The pipe returns the
    // status of grep, so complaints from dot are caught through the errors file.
    ASSERT_EQ(std::system("dot -Tplain in.dot 2>errors | grep -c ^node >count"), 0) << drawing;
    EXPECT_EQ(ReadFile("errors"), "");
    // Graphviz creates a node for any unknown end of an edge and merges equal names, so either
    // mistake would change the count of 9.
    EXPECT_EQ(std::stoul(ReadFile("count")), nodes.size());
  }
}

// Only conv is passed in, but its neighbours are listed by name through its links. The batch is
// left out of the printed shape.
TEST_F(GraphDrawerTest, ListsTheLinksOfEachNode) {
  OpNode* conv = Add("conv", OpType::kConvolution, {Add("data", OpType::kPreprocess)});
  Add("exp", OpType::kExp, {conv});
  conv->m_output_blobs[0].m_is_t = true;
  testing::internal::CaptureStdout();
  GraphDrawer::DumpNodeList({conv});
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Node 0, name conv, next 1, prev 1, report 0, align byte 16\n"
            "\tnext 0, name exp\n"
            "\toutputShape 0, report flag 0, is_T 1, 3 x 4 x 5, \n"
            "\t\tnext 0 name exp\n"
            "\toutputNames 0 : conv_top\n"
            "\tprev 0, name data\n"
            "\tinputShape 0, prev data, prev id 0, report_flag 0, \n"
            "\tinputNames 0 : data_top\n");
}

}  // namespace
}  // namespace tarlen
