/*
 * Small chains of nodes are compiled into segment programs, and the programs are then checked by
 * walking them on the model of the machine, by reading the generator's tables and by reading its
 * text dumps. The fixture builds and links the nodes, and runs generation and the jump pass in
 * that order before a test sees the segment. Its generator and node store last for a whole test,
 * so segments, table rows and node names run on from one chain to the next. Several tests rely on
 * this and look only at what the latest chain added.
 */
#include "instblocknode/driver/inst_generator.h"

#include <gmock/gmock.h>

#include "instblocknode/driver/block_sequence.h"
#include "instblocknode/driver/inst_dump.h"
#include "instblocknode/framework/gpr_ram.h"
#include "support/segment_walk.h"
#include "support/workspace.h"

namespace tarlen {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;

class Generator : public testing::Test {
 protected:
  // Nodes of one row of 16 values, each with memory of its own.
  NodeList Chain(std::initializer_list<OpType> types) {
    NodeList chain;
    for (const OpType type : types) {
      // The name takes the count before the node is added, while the id and the address below take
      // it afterwards: the first node is n0 with id 2 and address 256, the second n1 with id 4 and
      // address 512.
      OpNode& node = m_nodes.emplace_back("n" + std::to_string(m_nodes.size()), type);
      node.m_id = 2 * m_nodes.size();  // not neighbours, so nothing is handed over on chip
      node.m_input_channel = node.m_input_height = node.m_output_height = 1;
      node.m_output_channel = 3;
      node.m_input_width = node.m_output_width = node.m_input_data_size = 16;
      node.m_output_blobs.resize(1);
      // Only the first node of a chain keeps its own address as its input; Link replaces that of
      // each later node with its producer's output.
      node.m_input_addrs = node.m_output_addrs = {m_nodes.size() * 256};
      node.m_output_mem_size = 256;
      if (!chain.empty()) Link(*chain.back(), node);
      chain.push_back(&node);
    }
    chain.back()->m_report_flag = ReportFlag::kToHost;
    return chain;
  }

  // Records the edge in both directions, in the node lists and in the blobs, always through the
  // producer's blob 0. The input addresses are replaced, not extended, so a consumer linked twice
  // has two input blobs but only the addresses of its last producer.
  static void Link(OpNode& producer, OpNode& consumer) {
    producer.m_next_nodes.push_back(&consumer);
    producer.m_output_blobs[0].m_consumer_nodes.push_back(&consumer);
    consumer.m_prev_nodes.push_back(&producer);
    consumer.m_input_blobs.emplace_back().m_producer_nodes = {&producer};
    consumer.m_input_addrs = producer.m_output_addrs;
  }

  const SegmentProgram& Generate(const NodeList& nodes) {
    // GoogleTest's ASSERT macros need a void function, so a failure here is recorded and the last
    // segment is still returned.
    EXPECT_EQ(m_generator.GenInst(QarnNetType::kPlain, nodes), kOk);
    EXPECT_EQ(m_generator.GotoOpt(), kOk);
    return m_generator.GetSegments().back();
  }

  Workspace m_workspace;
  // A deque, because the chains and links hold pointers to the nodes, and adding at its end leaves
  // those already there in place.
  std::deque<OpNode> m_nodes;
  InstGenerator m_generator{QarnNetType::kPlain, /*batch_num=*/3, /*max_roi_frame_cnt=*/300};
};

TEST_F(Generator, TaskRunsALayerOnceForEachPicture) {
  const SegmentProgram& program = Generate(Chain({OpType::kExp, OpType::kSplit}));
  // With a batch of 3 the count starts again after every third picture, so seven pictures give
  // batches of 3, 3 and 1; with no pictures the layer never begins.
  for (const auto& [pictures, counts] : std::map<uint32_t, std::vector<uint32_t>>{
           {0, {}}, {1, {0}}, {3, {0, 1, 2}}, {7, {0, 1, 2, 0, 1, 2, 0}}}) {
    const Walk walk = WalkSegment(program, pictures);
    EXPECT_EQ(walk.fault, "");
    EXPECT_EQ(LoopCountsAtLayerBegins(walk), counts);
  }
  // Seven pictures take three batches, and the word ends at 2, the index of the last one counted
  // from 0.
  EXPECT_EQ(WalkSegment(program, 7).gpr_ram[gpr_ram::kBatchesDone], 2u);

  // The walk compares with the size that the node holds now, so no new program is needed. Three
  // channels of 16 values cannot fit in 32 bytes.
  m_nodes[0].m_output_mem_size = 32;
  EXPECT_THAT(WalkSegment(program, 1).fault, HasSubstr("planned memory"));
}

TEST_F(Generator, BoxLoopRunsOnceForEachChannelAndRestoresTheTask) {
  const NodeList nodes = Chain({OpType::kSplit, OpType::kExp, OpType::kSplit});
  nodes[1]->m_detection.from_detection_output = true;
  // Two pictures with three passes each give six layer begins; the second run of 0, 1, 2 shows
  // that the picture loop goes on after the box loop.
  const Walk walk = WalkSegment(Generate(nodes), 2, {.gpr_ram = {{0, 5}, {1, 7}, {2, 0}}});
  EXPECT_EQ(walk.fault, "");
  EXPECT_THAT(LoopCountsAtLayerBegins(walk), ElementsAre(0, 1, 2, 0, 1, 2));
  EXPECT_EQ(walk.gpr_ram[gpr_ram::kLastFilledBoxPass], 2u);

  // The loop's block stands before the node that opens it, also in the dump.
  ASSERT_EQ(InstToStr(m_generator), kOk);
  const std::string dump = ReadFile("instruction.txt");
  // The text from the block's name up to the next bracket belongs to this block alone. If the name
  // is absent, substr throws and the test fails.
  const std::string begin = dump.substr(dump.find("CONTROL_BLOCK_BBOX_LOOP_BEGIN"));
  EXPECT_THAT(begin.substr(0, begin.find('[')),
              HasSubstr("needs to M2M load data for next layer flag: 0"));
}

TEST_F(Generator, RowsAndAddressesCountOverAllSegments) {
  Generate(Chain({OpType::kExp, OpType::kSplit}));
  const SegmentProgram& second = Generate(Chain({OpType::kSplit, OpType::kExp, OpType::kSplit}));
  const uint32_t ibd_addrs[] = {100, 200}, dout_addrs[] = {300, 400};
  // The addresses are given only after both chains are generated. Each chain brings one row to
  // each table, so the second segment must load from the second address of each list, 200 and 400.
  m_generator.UpdateInstAddr(AddrKind::kExpTable, 500);
  EXPECT_EQ(m_generator.UpdateGlobalTableVec(AddrKind::kIbdRow, ibd_addrs), kOk);
  EXPECT_EQ(m_generator.UpdateGlobalTableVec(AddrKind::kDoutRow, dout_addrs), kOk);
  std::vector<Word> loaded;
  for (const Step& step : WalkSegment(second, 1).StepsOf<TableLoadInst>())
    loaded.push_back(step.gprs[step.inst->As<TableLoadInst>()->src_ddr_addr]);
  EXPECT_THAT(loaded, ElementsAre(500u, 400u, 200u));
  // One address for two rows is too few and must be reported.
  EXPECT_EQ(m_generator.UpdateGlobalTableVec(AddrKind::kIbdRow, {ibd_addrs, 1}),
            kAddrIndexOverflow);

  const DebugInfo record = m_generator.GetDebugInfo().at(1);
  EXPECT_EQ(record.m_layer_id, 1);  // the split counts
  // The base address is an index into the segment's own stream, where it must meet the instruction
  // for the layer's begin.
  EXPECT_EQ(second.stream[record.m_inst_base_addr]->As<FlagSetInst>()->bit_list,
            Bits(FLAG_REG_LAYRE_BEGIN));
}

TEST_F(Generator, DebugModeWaitsBehindEveryLayer) {
  m_generator.SetDebugMode(1);
  // The steps are counted as they run, so a single picture makes the count equal to the two
  // exponential layers; the split adds no wait.
  const Walk walk = WalkSegment(Generate(Chain({OpType::kExp, OpType::kExp, OpType::kSplit})), 1);
  EXPECT_EQ(std::ranges::count_if(walk.StepsOf<WaitUntilInst>(),
                                  [](const Step& step) {
                                    return step.inst->As<WaitUntilInst>()->bit_list ==
                                           Bits(FLAG_REG_DEBUG);
                                  }),
            2);
}

// A recurrent segment runs sixteen sequences at a time whenever it runs more than one; any other
// segment runs the batch it is given.
TEST_F(Generator, RecurrentSegmentRunsSixteenSequencesAtATime) {
  struct Case {
    QarnNetType net_type;
    uint32_t batch_num, loop_count;
  };
  const Case cases[] = {{QarnNetType::kRecurrent, 8, 16},
                        {QarnNetType::kRecurrent, 2, 16},
                        {QarnNetType::kRecurrent, 1, 1},
                        {QarnNetType::kPlain, 8, 8}};
  // No multiple of 8 or 16, so those loops end on a part batch: 35 is 16 + 16 + 3, and the last
  // count is 2.
  constexpr uint32_t kPictures = 35;
  for (const auto& [net_type, batch_num, loop_count] : cases) {
    SCOPED_TRACE(testing::Message() << "batch of " << batch_num);
    // The batch size is fixed at construction, so each case needs a generator of its own.
    InstGenerator generator(net_type, batch_num, /*max_roi_frame_cnt=*/300);
    ASSERT_EQ(generator.GenInst(net_type, Chain({OpType::kExp, OpType::kSplit})), kOk);
    ASSERT_EQ(generator.GotoOpt(), kOk);
    const Walk walk = WalkSegment(generator.GetSegments().back(), kPictures);
    EXPECT_EQ(walk.fault, "");
    std::vector<uint32_t> counts;
    for (uint32_t picture = 0; picture < kPictures; ++picture)
      counts.push_back(picture % loop_count);
    EXPECT_EQ(LoopCountsAtLayerBegins(walk), counts);
  }
}

// A vector layer's input row: its bytes, and in units of 16 bytes the row rounded up to the
// layer's alignment.
TEST_F(Generator, VectorInputRowsRoundToTheAlignment) {
  struct Case {
    uint32_t width, align, units;
  };
  const Case cases[] = {{100, 16, 7}, {16, 16, 1},   {40, 32, 4}, {64, 32, 4}, {65, 32, 6},
                        {20, 64, 4},  {130, 64, 12}, {1, 48, 3},  {100, 8, 6}};
  for (const auto& [width, align, units] : cases) {
    SCOPED_TRACE(testing::Message() << width << " bytes aligned to " << align);
    const NodeList nodes = Chain({OpType::kExp, OpType::kSplit});
    nodes[0]->m_bond_type = BondType::kBond1;
    nodes[0]->m_data_bit_mode = nodes[1]->m_data_bit_mode = DataBitMode::k8Bit;  // a byte a value
    nodes[0]->m_input_width = nodes[0]->m_output_width = width;
    nodes[0]->m_input_data_size = width;
    nodes[0]->m_align_bytes = align;
    // At 130 bytes a row, three channels take 390 bytes, more than the fixture's 256.
    nodes[0]->m_output_mem_size = 1024;
    // The table keeps the rows of the earlier cases, so the new row is found by the size before
    // generation.
    const size_t first = m_generator.GetIbdTable().size();
    Generate(nodes);
    ASSERT_EQ(m_generator.GetIbdTable().size(), first + 1);
    const IBDParaTableItem& row = m_generator.GetIbdTable()[first];
    EXPECT_EQ(row.m_din_width, width);
    // The node's field of this name is in bytes, the row's in units of 16: 40 bytes aligned to 32
    // take 64 bytes, which is 4 units.
    EXPECT_EQ(row.m_align_bytes, units);
    EXPECT_EQ(row.m_width_step, 1);
  }
}

TEST_F(Generator, RefusesWhatItCannotRun) {
  EXPECT_EQ(m_generator.GenInst(QarnNetType::kPlain, Chain({OpType::kFlatten})), Status{0xB0002});
  EXPECT_THAT(m_workspace.Errors(), HasSubstr("Not surport layer: n0"));
  EXPECT_EQ(m_generator.GenInst(QarnNetType::kPlain, Chain({OpType::kLSTM})), Status{0xB0003});
  // Only the first node of the pair is passed, but its link to the second remains, so the
  // successor has no instructions to be found. Names run on over the calls, which makes the pair
  // n2 and n3.
  EXPECT_EQ(m_generator.GenInst(QarnNetType::kPlain, {Chain({OpType::kExp, OpType::kExp})[0]}),
            kFailure);
  EXPECT_THAT(m_workspace.Errors(), HasSubstr("Layer[n2] next[0][n3]'s instruction is not found."));
}

TEST_F(Generator, OnlyBatchedMapsMayCrossAWholeBatchLayer) {
  const NodeList nodes = Chain({OpType::kExp, OpType::kExp, OpType::kInnerProduct, OpType::kExp});
  nodes[2]->m_batch_num = kBatchModeNum;
  EXPECT_FALSE(LosesPicturesBetweenLoops(nodes));
  // The chain alone links neighbours; this edge leads from before the whole-batch layer to after
  // it.
  Link(*nodes[0], *nodes[3]);
  EXPECT_TRUE(LosesPicturesBetweenLoops(nodes));
}

TEST_F(Generator, DumpsNumberTheInstructionsAndNameJumpTargets) {
  const SegmentProgram& program = Generate(Chain({OpType::kExp, OpType::kSplit}));
  ASSERT_EQ(InstToStr(m_generator), kOk);
  // Instructions are numbered from 0, so the last one is the size less one.
  const std::string last = std::to_string(program.stream.size() - 1);
  EXPECT_THAT(ReadFile("instruction.txt"), HasSubstr("[ goto node id:" + last + "]\n[4] GPRMove"));
  EXPECT_THAT(ReadFile("ibd_para.txt"), testing::StartsWith("=============== ibd para of n0 ="));
  EXPECT_THAT(ReadFile("dout_mivo_para.txt"), testing::Not(HasSubstr("CONTROL_BLOCK")));

  // The stream holds pointers, so clearing the target changes the generator's own program, which
  // the next dump reads.
  const auto jump = std::ranges::find_if(program.stream, &InstructionBase::IsJump);
  (*jump)->SetTarget(nullptr);
  EXPECT_EQ(InstToStr(m_generator), kJumpTargetNotFound);
  EXPECT_THAT(m_workspace.Errors(), HasSubstr("goto dest is not found."));
  EXPECT_THAT(ReadFile("instruction.txt"), testing::Not(HasSubstr("CONTROL_BLOCK_TASK_BEGIN")));
}

}  // namespace
}  // namespace tarlen
