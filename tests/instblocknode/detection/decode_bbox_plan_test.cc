#include <gmock/gmock.h>

#include <deque>
#include <functional>
#include <memory>
#include <optional>

#include "instblocknode/detection/decode_bbox_block_node.h"
#include "support/block_walk.h"
#include "support/vector_layer_walk.h"
#include "support/workspace.h"

namespace tarlen {
namespace {

TEST(DecodeBboxPlan, CutsBoxesIntoSlicesOfAtMost8192) {
  const struct {
    uint32_t boxes, count, last_len;
  } rows[] = {{16, 1, 16}, {8192, 1, 8192}, {8193, 2, 1}, {16384, 2, 8192}};
  for (const auto& row : rows) {
    const auto plan = DecodeBboxBlockNode::PlanSlices(row.boxes);
    EXPECT_EQ(plan.count, row.count) << row.boxes;
    EXPECT_EQ(plan.last_len, row.last_len) << row.boxes;
  }
}

TEST(DecodeBboxPlan, OutputLengthIsOneRowOrAGroupOfPlanes) {
  // 10 boxes of 4 bytes: planes of 48 bytes, six of them with class ids.
  EXPECT_EQ(DecodeBboxBlockNode::OutputBytes(10, 16, false, 1), 288u);
  EXPECT_EQ(DecodeBboxBlockNode::OutputBytes(10, 16, false, 0), 240u);
  EXPECT_EQ(DecodeBboxBlockNode::OutputBytes(10, 16, true, 1), 48u);
  EXPECT_EQ(DecodeBboxBlockNode::OutputBytes(10, 32, true, 1), 64u);
}

TEST(DecodeBboxPlan, YoloTablesNumberBoxesByCellOrByAnchor) {
  // A grid of 2 x 1 cells of two anchors. YOLOv2 counts the anchors within a cell, YOLOv3 the
  // cells within an anchor; YOLOv1 has no anchor sizes.
  const std::vector<int32_t> biases = {10, 11, 20, 21};
  using enum DecBboxCalcMode;
  const struct {
    DecBboxCalcMode mode;
    std::vector<uint32_t> words;
  } rows[] = {
      {kYoloV1, {0, 0, 4096, 4096, 0, 0, 0, 0}},
      {kYoloV2, {0, 0, 4096, 4096, 0, 0, 0, 0, 10, 20, 10, 20, 11, 21, 11, 21}},
      {kYoloV3, {0, 4096, 0, 4096, 0, 0, 0, 0, 10, 10, 20, 20, 11, 11, 21, 21}},
  };
  for (const auto& row : rows) {
    const auto tables = DecodeBboxBlockNode::PlanYoloTables(row.mode, 2, 1, 2, biases, 16);
    EXPECT_EQ(tables.words, row.words) << static_cast<int>(row.mode);
    EXPECT_EQ(tables.index_bytes, 16u);
  }

  // 13 x 13 cells of five anchors: 845 boxes, padded to 848 words of 32-byte rows.
  const std::vector<int32_t> five(10, 1);
  const auto tables = DecodeBboxBlockNode::PlanYoloTables(kYoloV2, 13, 13, 5, five, 32);
  EXPECT_EQ(tables.index_bytes, 3392u);
  EXPECT_EQ(tables.anchor_bytes, 3392u);
  ASSERT_EQ(tables.words.size(), 4 * 848u);
  EXPECT_EQ(tables.words[844], 12u * 4096);  // the last column
  EXPECT_EQ(tables.words[845], 0u);
  EXPECT_EQ(tables.words[848 + 844], 12u * 4096);  // the last row
  EXPECT_EQ(tables.words[3 * 848 - 1], 0u);
}

TEST(DecodeBboxPlan, YoloV3FitsTheNetworkInputIntoTheImage) {
  using Extent = DecodeBboxBlockNode::Extent;
  // An input of the image's own size: the factors truncate 1 / 13 and 1 / 416.
  auto same = DecodeBboxBlockNode::PlanYoloV3Axis(0, 13, Extent{416, 416}, Extent{416, 416});
  EXPECT_EQ(same.cell, 315);
  EXPECT_EQ(same.size, 9);
  EXPECT_EQ(same.shift, 0);
  EXPECT_EQ(same.centre_scale, 416 * 4096);
  EXPECT_EQ(same.half_scale, 416 * 2048);

  // An image twice as wide: the input's rows fill half its height, a quarter from the top.
  const Extent net{416, 416}, wide{832, 416};
  const auto x = DecodeBboxBlockNode::PlanYoloV3Axis(0, 13, net, wide);
  EXPECT_EQ(x.shift, 0);
  EXPECT_EQ(x.centre_scale, 832 * 4096);
  const auto y = DecodeBboxBlockNode::PlanYoloV3Axis(1, 13, net, wide);
  EXPECT_EQ(y.shift, -1024);
  EXPECT_EQ(y.centre_scale, 2 * 416 * 4096);
  EXPECT_EQ(y.half_scale, 416 * 4096);
}

// What no imported network brings: a grid of no cells, and a softmax whose planes would come
// back from the output in another format than they went.
TEST(DecodeBboxNode, RefusesYoloHeadsThatItCannotDecode) {
  const struct {
    const char* message;
    uint32_t grid_width;
    DataBitMode consumer;
  } rows[] = {
      {"ERROR:yolo grid size 0x2 is zero", 0, DataBitMode::k32Bit},
      {"ERROR:yolo v2 classes need 32-bit data, not 4 and 2 bytes", 4, DataBitMode::k16Bit},
  };
  for (const auto& row : rows) {
    const Workspace workspace;
    GPRManager gprs;
    std::deque<OpNode> nodes;
    MakeLayerChain(nodes, 3, OpType::kDecBbox, 1, 7, 16);
    OpNode& node = nodes[1];
    node.m_decbbox = {.calc_mode = DecBboxCalcMode::kYoloV2, .biases = {4096, 4096, 4096, 4096}};
    node.m_detection = {.class_num = 2,
                        .grid_height = 2,
                        .grid_width = static_cast<int32_t>(row.grid_width),
                        .bboxes_per_grid = 2};
    nodes[2].m_data_bit_mode = row.consumer;
    DecodeBboxBlockNode block(node, gprs);
    EXPECT_EQ(block.Generate(), kFailure) << row.message;
    EXPECT_THAT(workspace.Errors(), testing::HasSubstr(row.message));
  }
}

// An RPN head of 16 boxes and two classes: deltas, scores, the decoding and its consumer.
void MakeRpnChain(std::deque<OpNode>& nodes) {
  MakeLayerChain(nodes, 4, OpType::kDecBbox, 2, 4, 16);
  OpNode &deltas = nodes[0], &scores = nodes[1], &node = nodes[2];
  scores.m_next_nodes = {&node};
  scores.m_output_addrs = {kInputAddr + 0x1000};
  deltas.m_next_nodes = {&node};
  node.m_prev_nodes = {&deltas, &scores};
  node.m_input_addrs = {kInputAddr, kInputAddr + 0x1000};
  node.m_input_blobs = {Blob(1, 2, 4, 16), Blob(1, 2, 1, 16)};
  node.m_decbbox = {.calc_mode = DecBboxCalcMode::kRpn};
  node.m_detection = {.class_num = 2, .result_line_size = 64};
}

TEST(DecodeBboxNode, RefusesWhatItsFrameCannotDecode) {
  const struct {
    const char* message;
    std::function<void(OpNode&)> change;
  } rows[] = {
      {"ERROR:input addr err", [](OpNode& node) { node.m_prev_nodes.pop_back(); }},
      {"ERROR:input addr err", [](OpNode& node) { node.m_prev_nodes[1]->m_output_addrs.clear(); }},
      {"ERROR:output addr empty", [](OpNode& node) { node.m_output_addrs.clear(); }},
      {"decbbox input shape is error!\n", [](OpNode& node) { node.m_input_blobs.pop_back(); }},
      // Deltas of three rows; the scores give their bond type, 1 for rows.
      {"decbbox input shape is error! \n[blob 0] delta input : 2x3x16 ; \n[blob 1]score input : "
       "2x1x16 ; \nbond_type = 1\n",
       [](OpNode& node) { node.m_input_blobs[0] = Blob(1, 2, 3, 16); }},
      // Scores as a vector of one class, for a layer of two; its bond type is 0.
      {"[blob 1]score input : 1x1x16 ; \nbond_type = 0\n",
       [](OpNode& node) { node.m_input_blobs[1] = Blob(1, 16); }},
      {"variance number is error!",
       [](OpNode& node) {
         node.m_decbbox.share_variance = true;
         node.m_decbbox.variance = {409, 409};
       }},
      {" ERROR: bbox block node cannot be last layer.",
       [](OpNode& node) { node.m_next_nodes.clear(); }},
      // Without boxes the last slice would still decode a full one.
      {"ERROR: bbox anchor is zero!",
       [](OpNode& node) { node.m_input_width = node.m_output_width = 0; }},
      {"ERROR:output shape empty", [](OpNode& node) { node.m_output_blobs.clear(); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.message);
    const Workspace workspace;
    GPRManager gprs;
    std::deque<OpNode> nodes;
    MakeRpnChain(nodes);
    row.change(nodes[2]);
    DecodeBboxBlockNode block(nodes[2], gprs);
    EXPECT_EQ(block.Generate(), kFailure);
    EXPECT_THAT(workspace.Errors(), testing::HasSubstr(row.message));
  }

  // The chain itself compiles, and gives every register back.
  const Workspace workspace;
  GPRManager gprs;
  std::deque<OpNode> nodes;
  MakeRpnChain(nodes);
  DecodeBboxBlockNode block(nodes[2], gprs);
  EXPECT_EQ(block.Generate(), kOk) << workspace.Errors();
  EXPECT_EQ(gprs.GetValidGprNum(), GPRManager::kScratchGprs);
}

// An Eltwise consumer converts each of its inputs by a delta of its own.
TEST(DecodeBboxNode, StoresWithTheDeltaThatAnEltwiseConsumerGivesItsInput) {
  const Workspace workspace;
  GPRManager gprs;
  std::deque<OpNode> nodes;
  MakeRpnChain(nodes);
  OpNode &node = nodes[2], &consumer = nodes[3];
  consumer.SetOpType(OpType::kEltwise);
  consumer.m_data_delta = 3;
  consumer.m_prev_nodes = {&nodes[0], &node};
  consumer.m_input_deltas = {5, 9};
  DecodeBboxBlockNode block(node, gprs);
  ASSERT_EQ(block.Generate(), kOk) << workspace.Errors();
  uint32_t stores = 0;
  for (const auto& inst : block.GetInstList()) {
    const auto* store = inst->As<DataStoreInst>();
    if (!store || store->output_mode != OUT_INTER_TEMP_MODE) continue;
    EXPECT_EQ(store->quant_delta, 9);
    ++stores;
  }
  EXPECT_GT(stores, 0u);
}

// Boxes of 8-bit deltas and scores, decoded for a 16-bit consumer, in rows of 32 bytes. The way
// back into the input buffer carries four 32-bit lanes a box.
TEST(DecodeBboxNode, SizesItsTransfersByTheirElementsAndTheAlignment) {
  // The walk's steps point into the block's instructions, so the block lives as long as they do.
  struct BoxWalk {
    Workspace workspace;
    GPRManager gprs;
    std::deque<OpNode> nodes;
    std::optional<DecodeBboxBlockNode> block;
    Walk walk;
  };
  const auto walk_boxes = [](uint32_t boxes) {
    auto run = std::make_unique<BoxWalk>();
    MakeRpnChain(run->nodes);
    OpNode& node = run->nodes[2];
    const auto width = static_cast<int32_t>(boxes);
    node.m_input_width = node.m_output_width = width;
    node.m_input_blobs = {Blob(1, 2, 4, width), Blob(1, 2, 1, width)};
    node.m_align_bytes = 32;
    node.m_data_bit_mode = DataBitMode::k8Bit;
    run->nodes[3].m_data_bit_mode = DataBitMode::k16Bit;
    run->block.emplace(node, run->gprs);
    run->walk = GenerateAndWalk(*run->block,
                                {.gprs = {{REG_FLX_LOOP_COUNT, 0}, {REG_FLX_PIC_CNT, 0}},
                                 .gpr_ram = {{480, 0}, {488, 0x4000000}, {489, 0}, {490, 128}}});
    return run;
  };

  const auto run = walk_boxes(100);
  const Walk& walk = run->walk;
  ASSERT_EQ(walk.fault, "");
  uint32_t loads = 0, stores = 0;
  for (const Transfer& transfer : walk.transfers) {
    EXPECT_EQ(transfer.bytes, transfer.is_store ? 224u : 128u) << transfer.position;
    ++(transfer.is_store ? stores : loads);
  }
  // Per axis two delta planes in and two corners out; then the scores in and out.
  EXPECT_EQ(loads, 5u);
  EXPECT_EQ(stores, 5u);
  for (const Step& step : walk.steps) {
    const auto gpr = [&](GprId id) { return step.gprs.Value(id); };
    const auto* store = step.inst->As<DataStoreInst>();
    if (store && store->output_mode == OUT_M2M_DIRECT_MODE) {
      EXPECT_EQ(gpr(store->data_len), 25u);
    }
    const auto* load = step.inst->As<DataLoadInst>();
    if (load && load->in_mode == IN_M2M_DIRECT_MODE) {
      EXPECT_EQ(gpr(load->data_len), 400u);
    }
  }

  // Two slices: the second reads 8192 bytes further, and writes 16384 further.
  const auto sliced_run = walk_boxes(8300);
  const Walk& sliced = sliced_run->walk;
  ASSERT_EQ(sliced.fault, "");
  const std::vector<Transfer>& transfers = sliced.transfers;
  ASSERT_EQ(transfers.size(), 20u);
  for (size_t k = 0; k < 10; ++k) {
    const Transfer &first = transfers[k], &second = transfers[10 + k];
    EXPECT_EQ(first.bytes, first.is_store ? 16384u : 8192u) << k;
    EXPECT_EQ(second.bytes, second.is_store ? 224u : 128u) << k;
    EXPECT_EQ(second.address - first.address, first.is_store ? 16384u : 8192u) << k;
  }
}

// Before a consumer that joins rows of the output width, the node zeroes the rest of the aligned
// block that ends each row of its own width, a GPR RAM line at a time.
TEST(DecodeBboxNode, ZeroesTheTailOfEachRowBeforeAWiderOutput) {
  const struct {
    uint32_t align, width;
    std::vector<uint32_t> stores;        // of the lines, after the output address
    std::vector<uint32_t> zeroed, kept;  // words of the last line
  } rows[] = {
      {16, 16, {}, {}},
      // 40 bytes: the line from 32 on keeps two words.
      {16, 10, {32, 96, 160, 224}, {498, 499}, {496, 497}},
      // 48 bytes: the second line of the block from 32 on is all tail.
      {32, 12, {48, 112, 176, 240}, {496, 497, 498, 499}},
      // 40 bytes: two words of the first line, then the whole second line.
      {32, 10, {32, 96, 160, 224, 48, 112, 176, 240}, {496, 497, 498, 499}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::Message() << row.align << " " << row.width);
    const Workspace workspace;
    GPRManager gprs;
    std::deque<OpNode> nodes;
    MakeRpnChain(nodes);
    OpNode& node = nodes[2];
    node.m_align_bytes = static_cast<int32_t>(row.align);
    node.m_input_width = static_cast<int32_t>(row.width);
    DecodeBboxBlockNode block(node, gprs);
    const Walk walk =
        GenerateAndWalk(block, {.gprs = {{REG_FLX_LOOP_COUNT, 0}, {REG_FLX_PIC_CNT, 0}},
                                .gpr_ram = {{480, 0}, {488, 0x4000000}, {489, 0}, {490, 64}}});
    ASSERT_EQ(walk.fault, "");

    std::vector<uint32_t> stores;
    for (const Transfer& transfer : walk.transfers) {
      if (!block.GetInstList()[transfer.position]->As<GPRStoreInst>()) continue;
      EXPECT_EQ(transfer.bytes, 16u);
      stores.push_back(transfer.address - kOutputAddr);
    }
    EXPECT_EQ(stores, row.stores);
    for (uint32_t word : row.zeroed) EXPECT_EQ(walk.gpr_ram[word], 0u) << word;
    // What the line brought from DDR.
    for (uint32_t word : row.kept) EXPECT_EQ(walk.gpr_ram[word], std::nullopt) << word;
  }
}

}  // namespace
}  // namespace tarlen
