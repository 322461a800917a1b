/*
 * Checks the layers that the import replaces with several nodes: a grouped convolution and a
 * CReLU. Each test imports a short network, looks up the nodes by the names derived from the layer
 * or its top, and compares their values with the blobs of the imported network, which are stored
 * under the layer's own name.
 */
#include "netbuild/assembly_fixture.h"

namespace tarlen {
namespace {

using testing::ElementsAreArray;

using LayerExpansionTest = AssemblyTest;

TEST_F(LayerExpansionTest, EachGroupGetsItsShareOfEveryValue) {
  // The layers behind c are in place and fold into it, so their values must be split as the
  // weights are.
  Import(kData +
         "Convolution c num_output: 6 kernel_size: 3 group: 2; BatchNorm n inplace = "
         "[1, 2, 3, 4, 5, 6] [6, 5, 4, 3, 2, 1] [1]; Scale s inplace bias_term: true; PReLU p "
         "inplace");
  EXPECT_EQ(Names(Layers()), "c_slice c_group_0 c_group_1 c");
  EXPECT_EQ(Node("c").m_output_channel, 6);

  for (const size_t group : {0, 1}) {
    // Matches one half of a blob: for the six means, group 0 gets 1, 2, 3 and group 1 gets 4, 5,
    // 6.
    const auto share = [&](const std::string& layer, size_t blob) {
      const std::vector<float>& all = Values(layer, blob);
      return ElementsAreArray(all.data() + group * all.size() / 2, all.size() / 2);
    };
    // Index 0 is the slice, so the groups start at 1.
    const OpNode& node = *Layers()[1 + group];
    EXPECT_EQ(node.m_input_blobs[0].m_output_index, group);
    // Half of the 4 input channels; the 3 biases below are half of the 6 outputs.
    EXPECT_EQ(node.m_input_channel, 2);
    EXPECT_EQ(node.m_bias_count, 3);
    EXPECT_THAT(node.m_weight_data, share("c", 0));
    EXPECT_THAT(node.m_bias_data, share("c", 1));
    EXPECT_THAT(node.m_bn.mean_data, share("n", 0));
    EXPECT_THAT(node.m_bn.var_data, share("n", 1));
    EXPECT_THAT(node.m_scale.data, share("s", 0));
    EXPECT_THAT(node.m_scale.bias_data, share("s", 1));
    EXPECT_THAT(node.m_relu.prelu_slopes, share("p", 0));
  }
}

TEST_F(LayerExpansionTest, GroupsAreReportedAndStayOnTheAccelerator) {
  // The two suffixes are treated differently: _report marks the groups and the joined result,
  // while _cpu sets no flag on them.
  Import(kData + "Convolution c_cpu -> c_report group: 2" + kSame + "Exp e c");
  for (const char* name : {"c_group_0", "c_group_1", "c"}) {
    EXPECT_EQ(TopFlag(name), ReportFlag::kToHost);
    EXPECT_FALSE(Node(name).m_cpu_flag);
  }
}

TEST_F(LayerExpansionTest, CReluScalesTheInputAndItsNegation) {
  // The top is called y, so the nodes are too, while the blobs stay under r.
  const std::string text = kData + "CReLU r -> y bias_term: true";
  // The nodes are the same when no values are loaded.
  Import(text, {.description_only = true});
  EXPECT_EQ(Names(Layers()), "y_power y_concat y_scale y_relu");

  Import(text);
  EXPECT_EQ(Node("y_power").m_power.scale, -1);
  EXPECT_EQ(Producers("y_concat"), "data y_power");
  EXPECT_TRUE(Node("y_scale").m_scale.bias_term);
  EXPECT_THAT(Node("y_scale").m_scale.data, ElementsAreArray(Values("r", 0)));
  EXPECT_THAT(Node("y_scale").m_scale.bias_data, ElementsAreArray(Values("r", 1)));
  // The data and its negation are joined by channel, 4 + 4 = 8.
  EXPECT_EQ(Node("y_relu").m_output_channel, 8);
}

}  // namespace
}  // namespace tarlen
