/*
 * Imports small networks whose detection layer is expanded into a chain of nodes, and checks the
 * names, shapes and numbers of the result. The helpers put together the text of a layer: kHeads
 * gives the two convolutions and an open Proposal layer, to which the tests add input and output
 * entries. Further tests take faulty entries one at a time and match the logged message. The last
 * one calls the anchor file reader directly, without a network.
 */
#include <gmock/gmock.h>

#include "import/anchor_file.h"
#include "support/graph_invariants.h"
#include "support/network.h"
#include "support/workspace.h"

namespace tarlen {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;

// Two anchors at each of 4 x 4 positions, with four deltas and two class scores each.
const std::string kHeads = R"(
    Input data 1x3x4x4
    Convolution deltas data num_output: 8 kernel_size: 1
    Convolution scores data num_output: 10 kernel_size: 1
    Proposal p deltas scores | num_anchors: 2 num_classes: 2 num_coords: 4 )";

std::string In(const std::string& fields) { return "detection_input_param {" + fields + "}"; }
std::string Out(const std::string& fields) { return "detection_output_param {" + fields + "}"; }

// The deltas use all 8 channels, 2 anchors of 4. The scores need 2 anchors of 2, so 4 of the 10
// channels are kept, starting at slice_point.
std::string Inputs(int slice_point) {
  return In("bottom: 'deltas' axis: 1 input_number: 8 output_number: 8 num_deltas: 4 "
            "num_scores: 0") +
         In("bottom: 'scores' axis: 1 input_number: 10 output_number: 4 num_deltas: 0 "
            "num_scores: 2 slice_point: " +
            std::to_string(slice_point));
}

TEST(DetectionChain, BuildsAdaptersAndOneNodeForEachEntry) {
  const Workspace workspace;
  WriteFile("anchors", "1 2 3 4\n0.5 0.5 1.5 1.5\n");
  const ImportedNetwork net(
      kHeads + Inputs(2) + Out("calc_mode: 4 share_variance: true variance: [0.5, 0.1]") +
          Out("param_type: FilterBox top_k: 30") + Out("param_type: FilterBox") +
          Out("param_type: Nms") +
          Out("param_type: Sort top_k: 5 multi_class_sorting: true top: 'best_report'"),
      {.expand_detection = true,
       .detection = {.nms_threshold = 99, .image_type = 1, .anchor_files = {"anchors"}}});
  ASSERT_EQ(net.status, kOk);
  // The scores need an extra node to cut out their channels. The second FilterBox entry, index 2,
  // gets no node, but names keep the index of their entry, so the next is p_nms_3. The last node
  // takes its name from best_report without the ending.
  EXPECT_EQ(net.NodeNames(),
            "deltas scores p_0_permute_0 p_0_reshape p_0_permute_1 p_1_extract_half p_1_permute_0 "
            "p_1_reshape p_1_permute_1 p_decbbox_0 p_filter_1 p_nms_3 best");
  EXPECT_THAT(GraphViolations(net.Nodes(), net.Inputs()), IsEmpty());
  // 4 x 4 positions with 2 anchors make 32 boxes.
  EXPECT_THAT(net.Node("p_0_reshape").m_output_blobs[0].Shape(), ElementsAre(1, 32, 1, 4));
  EXPECT_THAT(net.Node("p_1_reshape").m_output_blobs[0].Shape(), ElementsAre(1, 32, 2, 1));

  const OpNode& decode = net.Node("p_decbbox_0");
  EXPECT_THAT(decode.m_input_names, ElementsAre("p_0_permute_1", "p_1_permute_1"));
  EXPECT_EQ(decode.m_decbbox.calc_mode, DecBboxCalcMode::kSsd);
  // Fractions are stored in units of 1/4096 and cut, not rounded: 0.1 * 4096 = 409.6 gives 409.
  EXPECT_THAT(decode.m_decbbox.variance, ElementsAre(2048, 409));
  // These come from the second line of the anchor file: 0.5 and 1.5 times 4096.
  EXPECT_THAT(decode.m_decbbox.prior_variances, ElementsAre(2048, 2048, 6144, 6144));
  EXPECT_TRUE(decode.m_detection.multi_class_output);
  EXPECT_EQ(net.Node("p_filter_1").m_detection.top_k, 30);
  EXPECT_EQ(net.Node("p_nms_3").m_detection.nms_threshold, 99);
  EXPECT_EQ(net.Node("p_nms_3").m_detection.class_num, 2);
  EXPECT_EQ(net.Node("best").m_detection.class_num, 1);
  // The missing sort entry is logged, yet the import still succeeds.
  EXPECT_THAT(workspace.Errors(), HasSubstr("no sort_param before nms_param(index=3)"));
}

TEST(DetectionChain, KeepsTheRequestedChannels) {
  const Workspace workspace;
  for (const int begin : {0, 2, 6}) {
    const ImportedNetwork net(kHeads + Inputs(begin) + Out(""), {.expand_detection = true});
    ASSERT_EQ(net.status, kOk);
    const OpNode& permute = net.Node("p_1_permute_0");
    EXPECT_EQ(permute.m_input_channel, 4);
    EXPECT_EQ(permute.m_input_names[0], begin ? "p_1_extract_half_top1" : "p_1_extract_half_top0");
    // From channel 0 the cut comes behind the 4 wanted channels and the first part is used.
    // Otherwise it comes in front of them and the second part is used.
    EXPECT_EQ(net.Node("p_1_extract_half").m_slice.points[0], begin ? begin : 4);
  }
}

TEST(DetectionChain, RefusesFaultyEntries) {
  const std::string counts = "bottom: 'deltas' num_deltas: 4 num_scores: 0 ";
  // With the grid given, the entries get past the width check and reach the refusals behind it.
  const std::string grid = "num_grids_width: 4 num_grids_height: 4 ";
  // All rows share one status, so the message tells which check refused. A slice_point of 7 fails
  // because 7 + 4 passes the 10 channels, while 6 still fits in the test above.
  const std::pair<std::string, std::string> rows[] = {
      {In("") + In("") + In("") + Out(""), "more detection_input_param than bottom"},
      {In("bottom: 'data'") + Out(""), "from layerParam"},
      {In(counts + "axis: 2") + Out(""), "need axis=1 or 3"},
      {In(counts + "axis: 3 input_number: 9 output_number: 9") + Out(""), "output_number != "},
      {Inputs(7) + Out(""), "error slice_point or output_number"},
      {Out("param_type: ConvertPos"), "invalid detection_output_param type"},
      {Out("param_type: Nms") + Out(""), "Decbbox should be the first"},
      {Out("param_type: Sort"), "[p : p_sort_0]. error:Proposal/DetectionOutput layer has no/inv"},
      {Out("param_type: Nms top_k: 10001"), "has invalid top_k"},
      {Out("param_type: Nms top: 'plain'"), "p_nms_0 must be with \"_reprot\""},
      {Out("calc_mode: 5"), "invalid calc_mode"},
      {Out("calc_mode: 1"), "Yolo_V2 layer has invalid num_grids_width"},
      {grid + Out("calc_mode: 1"), "is not 0(yolo net)!"},
      {grid + Out("calc_mode: 2 share_location: true"), "2 or 3(yolo_v2"},
      {Out("share_variance: true"), "variance must be set"},
      {Out("variance: 1.5"), "variance is limited"},
      {Out("bias: 33"), "bias is limited in [0.0, 32.0]!"},
  };
  for (const auto& [entries, message] : rows) {
    const Workspace workspace;
    ExpectRefused(workspace, Status{0x40033}, message, [&] {
      return ImportedNetwork(kHeads + entries, {.expand_detection = true}).status;
    });
  }
}

TEST(DetectionChain, ADecBBoxLayerKeepsItsNameAndHasWiderLimits) {
  const Workspace workspace;
  const std::string layer =
      "Input data 1x4x1x16; DecBBox d | num_anchors: 3 decbbox_param { bias: ";
  // A bias of 33 is refused for the Proposal layer but taken here, where 1025 is too much.
  const ImportedNetwork net(layer + "33 }", {.expand_detection = true});
  EXPECT_THAT(net.Node("d").m_decbbox.biases, ElementsAre(33 * 4096));
  EXPECT_EQ(net.Node("d").m_decbbox.anchor_num, 3);
  EXPECT_EQ(ImportedNetwork(layer + "1025 }", {.expand_detection = true}).status, Status{0x40033});
}

TEST(AnchorFile, ReadsWholeRecordsOnly) {
  using enum DecBboxCalcMode;
  // The mode sets the length of a record: four numbers for kRpn, two for kYoloV2. After a failure
  // the numbers already read can stay in prior_boxes, as 1 2 1 does, so anchors_loaded tells
  // whether they may be used. An empty file is a success with no boxes.
  const struct {
    DecBboxCalcMode mode;
    std::string content;
    int32_t code;
    std::vector<int32_t> boxes;
  } rows[] = {{kRpn, "1 2 3 -4", 0, {4096, 8192, 12288, -16384}},
              {kYoloV2, "1.08 1.19\n\n", 0, {4423, 4874}},
              {kYoloV2, "", 0, {}},
              {kRpn, "1 2 x 4\n", 0x40001, {4096, 8192}},
              {kYoloV2, "1 2\n1\n", 0x40001, {4096, 8192, 4096}},
              {kYoloV3, "1 2\n", 0x40001, {}}};
  const Workspace workspace;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.content);
    WriteFile("first", row.content);
    std::vector<std::string> files = {"first", "second"};
    OpNode node;
    node.m_decbbox.calc_mode = row.mode;
    EXPECT_EQ(ReadAnchorsInfo(files, node), Status{row.code});
    EXPECT_EQ(node.m_decbbox.prior_boxes, row.boxes);
    EXPECT_EQ(node.m_decbbox.anchors_loaded, row.code == 0);
    // A file read in full is taken off the list, so the next layer would find its own file in
    // front; a failed one stays.
    EXPECT_EQ(files[0], row.code == 0 ? "second" : "first");
  }
}

}  // namespace
}  // namespace tarlen
