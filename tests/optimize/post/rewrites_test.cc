/*
 * Runs the post-optimiser on networks written as text and checks the rewritten segments: order and
 * names of the nodes, links, shapes, memory sizes, bond types and error codes. A test either calls
 * Run, or calls Import, changes fields of the imported nodes and then calls Optimize. Segments,
 * Order and Node read the result of the last Optimize, so they must not be used between an Import
 * and its Optimize. Many expected names hold counters, such as nop_0_4, so one more inserted node
 * changes the names behind it.
 */
#include "post_fixture.h"

namespace tarlen {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;

// A layer is written as type, name, bottoms, tops behind an arrow, and parameters. Apart from
// Input, a layer without bottoms reads the one before it, and a layer without tops gives one top
// of its own name.
const std::string kData = "Input d 1x4x8x8;";
// The second top of the pooling is the mask, which only the Upsample reads. The rewrite gives the
// mask nodes of its own.
const std::string kSegNet =
    "Pooling p -> v p_mask pool: MAX kernel_size: 2 stride: 2; Upsample u v p_mask";
// The LSTM has three tops. The expected order below holds three reshape_lstm nodes, each with a
// report, and then e with a fourth.
const std::string kLstmWithStates =
    "Input d 5x2x16; Input h0 1x2x8; Input c0 1x2x8;"
    "LSTM l d h0 c0 -> y h c num_output: 8 expose_hidden: true; Exp e h";

TEST_F(PostOptimizeTest, PutsTheRightNodesInTheRightPlaces) {
  // The two numbers behind a new name are the segment and a count that runs on through the
  // segment, so a report of b after one of a ends in 0_1. A top whose name ends in _report is
  // reported even if another layer reads the data, as in the first row.
  const std::pair<std::string, std::string> cases[] = {
      {kData + "Exp a -> a_report; Slice s a -> x y",
       "d a a_report_0_0 s s_report_0_1 s_report_0_2"},
      {kData + "Exp a; ReLU r inplace; Log b", "d a aaf_0_0 b b_report_0_0"},
      {kData + "Exp a; Eltwise e a d; ReLU r inplace", "d a e e_report_0_0"},
      {kData + "Exp a; Log b d; Concat c a b; Concat e d c a", "d a b e e_report_0_0"},
      {kData + "Exp a; Concat c a d; Concat e c c", "d a c nop_0_0 nop_0_1 e e_report_0_0"},
      {kData + "Exp a; Concat c a d -> c_report; Concat e d c",
       "d a c nop_0_0 c_report_0_0 e e_report_0_1"},
      {kData + "Exp a; Concat c a d axis: 3; ReLU r inplace; Concat e d c axis: 3",
       "d a c e e_report_0_0"},
      {kData + "Slice s -> x y; Concat c y x", "d s nop_0_0 nop_0_1 c c_report_0_0"},
      {kData + "Exp a; Concat c a d; Split s -> x y; Exp e x; InnerProduct f y num_output: 2",
       "d a c s nop_0_0 e e_report_0_0 f f_report_0_1"},
      {kData + "InnerProduct f num_output: 8; Split s -> x y; Exp a x; Log b y",
       "d f nop_0_0 s a a_report_0_0 b b_report_0_1"},
      {kData + "Exp a;" + kSegNet,
       "d a p a_permute_mask_0_0 pooling_mask_0_0 u_permute_0_0 u u_report_0_0"},
      {"Input d 1x17x2x2; Exp a; Concat c a d a axis: 3",
       "d a concat_slice_0_2_0 nop_0_0 nop_0_1 concat_slice_0_2_1 nop_0_2 nop_0_3 "
       "concat_slice_0_2_2 nop_0_4 nop_0_5 concat_split_0_2_0 "
       "concat_split_0_2_1 c c_report_0_0"},
      {"Input d 1x16x2x2; Concat c d d axis: 3", "d c c_report_0_0"},
      {kLstmWithStates,
       "d h0 c0 l reshape_lstm_0_0 reshape_lstm_0_0_report_0_0 reshape_lstm_0_1 "
       "reshape_lstm_0_1_report_0_1 reshape_lstm_0_2 reshape_lstm_0_2_report_0_2 e e_report_0_3"},
      // The InnerProduct is not next in the list, and the layer between them is rewritten too.
      {"Input d 10x1x8; LSTM l num_output: 8; RNN m d num_output: 4;"
       "InnerProduct f l num_output: 2 axis: 2",
       "d l m reshape_lstm_0_1 reshape_lstm_0_1_report_0_0 f reshape_lstm_0_0 "
       "reshape_lstm_0_0_report_0_1"},
      // A name that two layers write is read from the later one.
      {kData + "Split s -> x y; Exp a y -> x; Concat c x y", "d s nop_0_0 a c c_report_0_0"},
  };
  for (const auto& [text, order] : cases) {
    SCOPED_TRACE(text);
    // The image count of 10 matches the recurrent rows, 5x2 and 10x1. The macro is needed because
    // a failed ASSERT inside Run leaves only Run, and the lines below would then use an incomplete
    // result.
    ASSERT_NO_FATAL_FAILURE(Run(text, 1, {.image_count = 10}));
    EXPECT_EQ(Order(), order);
    EXPECT_THAT(BrokenLinks(), IsEmpty());
    if (text.find("LSTM") != std::string::npos) continue;
    // The second pass over a case compiles it for batches and checks only the links, not the
    // order.
    ASSERT_NO_FATAL_FAILURE(Run(text, 256, {.batch_value = 256}));
    EXPECT_THAT(BrokenLinks(), IsEmpty());
  }
}

// An activation merged into a node whose block cannot apply it becomes a node of its own again,
// named after the node, the segment and a count of such nodes in the segment.
TEST_F(PostOptimizeTest, SplitsOffTheActivationsThatANodeCannotApply) {
  struct Merged {
    std::string node;
    ActivationType type;
    int32_t slope = 0;  // of a ReLU, fixed
  };
  using enum ActivationType;
  const struct {
    std::string text;
    std::vector<Merged> merged;
    std::string order;
    OpType af_type;  // of the first activation node
    BondType bond_type;
  } cases[] = {
      {"Exp a; Log b; Exp c",
       {{"a", kSigmoid}, {"b", kTanH}},
       "d a aaf_0_0 b baf_0_1 c c_report_0_0",
       OpType::kSigmoidAF,
       BondType::kBond1},
      {"Exp a; Log b",
       {{"a", kAbs}},
       "d a aaf_0_0 b b_report_0_0",
       OpType::kAbsAF,
       BondType::kBond1},
      {"Exp a; Log b",
       {{"a", kReLU}},
       "d a aaf_0_0 b b_report_0_0",
       OpType::kReLUAF,
       BondType::kBond1},
      // The result of the network is then the activation's.
      {"Exp a",
       {{"a", kTanH}},
       "d a aaf_0_0 aaf_0_0_report_0_0",
       OpType::kTanHAF,
       BondType::kBond1},
      // An Eltwise applies a plain ReLU, but no slope.
      {"Exp a; Eltwise e a d; Log b",
       {{"e", kReLU}},
       "d a e b b_report_0_0",
       OpType::kReLUAF,
       BondType::kBond1},
      {"Exp a; Eltwise e a d; Log b",
       {{"e", kReLU, 2048}},
       "d a e eaf_0_0 b b_report_0_0",
       OpType::kReLUAF,
       BondType::kBond1},
      {"Exp a; Eltwise e a d; Log b",
       {{"e", kSigmoid}},
       "d a e eaf_0_0 b b_report_0_0",
       OpType::kSigmoidAF,
       BondType::kBond1},
      // A Concat applies one along the width only.
      {"Exp a; Concat c a d; Log b",
       {{"c", kReLU}},
       "d a c caf_0_0 b b_report_0_0",
       OpType::kReLUAF,
       BondType::kBond1},
      {"Exp a; Concat c a d axis: 3; Log b",
       {{"c", kReLU}},
       "d a c b b_report_0_0",
       OpType::kReLUAF,
       BondType::kBond1},
      {"Convolution c num_output: 4 kernel_size: 1; Log b",
       {{"c", kTanH}},
       "d c b b_report_0_0",
       OpType::kTanHAF,
       BondType::kBond1},
      {"Pooling c pool: MAX kernel_size: 2 stride: 2; Log b",
       {{"c", kSigmoid}},
       "d c b b_report_0_0",
       OpType::kSigmoidAF,
       BondType::kBond1},
  };
  for (const bool vector : {false, true}) {
    for (const auto& [layers, merged, order, af_type, bond_type] : cases) {
      // With the two-dimensional input only the cases that begin with Exp and hold no Concat are
      // repeated. Their expected order is the same for maps and vectors.
      if (vector && (layers.find("Exp a;") != 0 || layers.find("Concat") != std::string::npos))
        continue;
      const std::string text = (vector ? "Input d 1x8;" : kData) + layers;
      Import(text);
      for (const auto& [name, type, slope] : merged) {
        // The activation is written straight into the node, as if its layer had been merged
        // already. The text therefore shows no activation layer.
        m_net->Node(name).m_af_type = type;
        m_net->Node(name).m_relu.prelu_c = slope;
      }
      ASSERT_EQ(Optimize(), kOk) << text;
      EXPECT_EQ(Order(), order) << text;
      const NodeList& nodes = Segments()[0].nodes;
      // Finds the first activation node in list order, which belongs to the first entry of merged.
      const auto af = std::ranges::find_if(nodes, [](const OpNode* node) {
        return node->GetName().find("af_") != std::string::npos;
      });
      // In rows such as the Convolution with TanH the node applies the activation itself. The
      // comparison of the order has then shown that nothing was split off.
      if (af == nodes.end()) continue;
      // A vector stays two-dimensional.
      const BondType expected_bond_type = vector ? BondType::kBond0 : bond_type;
      EXPECT_EQ((*af)->GetOpType(), af_type) << text;
      EXPECT_EQ((*af)->m_bond_type, expected_bond_type) << text;
      EXPECT_EQ((*af)->m_input_blobs.front().m_bond_type, expected_bond_type) << text;
      EXPECT_EQ((*af)->m_relu.prelu_c, merged.front().slope) << text;
      // The node in front must have given its activation up, or it would be applied twice.
      EXPECT_EQ((*af)->m_prev_nodes.front()->m_af_type, kNone) << text;
    }
  }
}

TEST_F(PostOptimizeTest, RefusesWhatASegmentCannotHold) {
  std::string sums = "Input i0 1x1x2x2; Exp e0;", tops = " t0";
  // Counting from 0 to 32 gives 33 inputs and 33 tops, one more than a segment may hold. Each
  // Eltwise adds one input to the sum before it, which ties all inputs into one segment.
  for (int i = 1; i < 33; ++i) {
    const std::string n = std::to_string(i);
    sums.append("Input i").append(n).append(" 1x1x2x2; Eltwise e").append(n);
    sums.append(" e").append(std::to_string(i - 1)).append(" i").append(n).append(";");
    tops += " t" + n;
  }
  const std::tuple<std::string, int, std::string> cases[] = {
      {sums, 0x90007, "Number of input node is more than 32"},
      {"Input d 1x33x2x2; Slice s ->" + tops, 0x9000D, "Number of report node more than 32."},
      {kData + "Pooling p -> v p_mask pool: MAX kernel_size: 2 stride: 2; Exp e_cpu v; Log g;"
               "Upsample u g p_mask",
       0x9000E, "upsampling node is NULL!"},
      {kData + "Pooling p -> v p_mask pool: MAX kernel_size: 3 stride: 2; Upsample u v p_mask",
       0x9000E, "the mask of a max pooling needs kernel 2x2, stride 2 and pad 0, not kernel 3x3"},
      {kData + "Pooling p -> v p_mask pool: MAX kernel_size: 2 stride: 1; Upsample u v p_mask",
       0x9000E, "stride 1x1"},
      {kData + "Pooling p -> v p_mask pool: MAX kernel_size: 2 stride: 2 pad: 1;"
               "Upsample u v p_mask",
       0x9000E, "pad 1x1"},
      {kData + kSegNet + "; Exp e p_mask", 0x90015, "node p outputShape is not link to e"},
      {"Input d 1x1x8; LSTM l num_output: 8; Exp e_cpu; Log g", 0x90011,
       "LSTM/RNN with CPU/CUSTOM/PROPOSAL node is not supported!!"},
      // The chain is taken out and e reads a twice, so the bottom names must say which top each
      // bottom reads; e's second bottom still names the top of the chain, which a does not give.
      {"Input d 1x4x4x4; Exp a; Reshape p 0x2x8x4; Reshape q 0x4x4x4; Eltwise e a q", 0x90005,
       "Cannot find the curr node[e] in the next node of previous node of next node"},
  };
  for (const auto& [text, code, message] : cases) {
    SCOPED_TRACE(text);
    // The import has to succeed, so that the refusal comes from the pass and not from the parser.
    ASSERT_NO_FATAL_FAILURE(Import(text));
    ExpectRefused(m_workspace, Status{code}, message, [&] { return Optimize(); });
  }
}

// A producer that feeds two bottoms of one node is found twice in its consumer lists, so the
// bottom names tell which top each bottom reads, whatever the wiring left there.
TEST_F(PostOptimizeTest, BottomNamesTellTheTopsOfARepeatedProducer) {
  ASSERT_NO_FATAL_FAILURE(Import("Input d 1x4x4x4; Slice s -> x y; Eltwise e y x"));
  // The Slice has only tops 0 and 1, so 2 is wrong for both bottoms. The pass has to find the
  // right index from the names: y is top 1 and x is top 0.
  for (Blob& input : m_net->Node("e").m_input_blobs) input.m_output_index = 2;
  ASSERT_EQ(Optimize(), kOk);
  const OpNode& twice = Node("e");
  EXPECT_EQ(twice.m_input_blobs[0].m_output_index, 1u);
  EXPECT_EQ(twice.m_input_blobs[1].m_output_index, 0u);
}

// A rewrite that takes a node out of the list and leaves a reader on it breaks the graph: the
// reader would take its data from memory that no one plans. The numbering of an earlier pass
// leaves the removed node an id below the reader's.
TEST_F(PostOptimizeTest, RefusesAReaderWhoseProducerIsNotInItsSegment) {
  ASSERT_NO_FATAL_FAILURE(Import(kData + "Exp a; Exp b; Log c"));
  m_net->Node("b").m_id = 0;
  NodeList& nodes = m_net->parser.GetNodeList();
  // Only the list loses b. The node still exists and c still has it as producer, which is the
  // state that the pass must refuse.
  std::erase(nodes, &m_net->Node("b"));
  ExpectRefused(m_workspace, Status{0x90013}, "prev b of curr node c is not in its segment",
                [&] { return Optimize(); });
}

// Each node's id is its place in its segment, and each input's number its place among the inputs.
TEST_F(PostOptimizeTest, NumbersEachSegmentFromZero) {
  std::string text = "Input i0 1x1x2x2; Exp e0;";
  // Inputs i0 to i31 make 32, the largest number that a segment accepts.
  for (int i = 1; i < 32; ++i) {
    const std::string n = std::to_string(i);
    text +=
        "Input i" + n + " 1x1x2x2; Eltwise e" + n + " e" + std::to_string(i - 1) + " i" + n + ";";
  }
  // The CPU layer h_cpu parts the network. The second segment has two inputs, one for the result
  // of h_cpu and one for j, and its numbering starts from 0 again.
  Run(text + "Log h_cpu; Exp f; Input j 1x1x2x2; Eltwise g f j");
  ASSERT_EQ(Segments().size(), 2u);
  for (size_t segment = 0; segment < Segments().size(); ++segment) {
    int32_t inputs = 0;
    const NodeList& nodes = Segments()[segment].nodes;
    for (size_t k = 0; k < nodes.size(); ++k) {
      EXPECT_EQ(nodes[k]->m_id, static_cast<int32_t>(k)) << nodes[k]->GetName();
      EXPECT_EQ(nodes[k]->m_net_id, static_cast<int32_t>(segment)) << nodes[k]->GetName();
      if (!nodes[k]->IsOneOf(OpType::kPreprocess)) continue;
      EXPECT_EQ(nodes[k]->m_input_index, inputs++) << nodes[k]->GetName();
    }
    EXPECT_EQ(inputs, segment == 0 ? 32 : 2) << segment;
  }
}

TEST_F(PostOptimizeTest, DeletesOnlyChainsThatChangeNothing) {
  // The two orders undo each other: the first moves the channels to the end, the second brings
  // them back to the front.
  const std::string last = "order: [0, 2, 3, 1];", first = "order: [0, 3, 1, 2];";
  // With all sides equal, a wrong pair of Permutes still gives the right shape. Only the orders
  // themselves can tell that the data has moved.
  const std::string cube = "Input d 1x4x4x4; Exp a;";
  // Applying the first order twice leaves the data moved, but three times brings it back, so p, q
  // and r vanish together and the report of r reads a. A chain stays if another layer reads its
  // end, as c reads q, or if it stands directly behind the network input.
  const std::pair<std::string, std::string> cases[] = {
      {cube + "Permute p " + last + "Permute q " + first + "Log b", "d a b b_report_0_0"},
      {cube + "Permute p " + last + "Permute q " + last + "Log b", "d a p q b b_report_0_0"},
      // A single layer is no chain, even where its shapes agree.
      {cube + "Permute p " + last + "Log b", "d a p b b_report_0_0"},
      {cube + "Reshape p 0x4x4x4; Log b", "d a p b b_report_0_0"},
      {cube + "Permute p " + last + "Permute q " + last + "Permute r " + last, "d a r_report_0_0"},
      {cube + "Reshape p 0x2x8x4; Reshape q 0x4x4x4; Log b; Log c q",
       "d a p q b b_report_0_0 c c_report_0_1"},
      {"Input d 1x4x4x4; Reshape p 0x2x8x4; Reshape q 0x4x4x4", "d p q q_report_0_0"},
  };
  for (const auto& [text, order] : cases) {
    Run(text);
    EXPECT_EQ(Order(), order) << text;
  }

  Run(cube + "Slice s -> x y; Exp e x; Reshape p y 0x1x8x4; Reshape q 0x2x4x4");
  const OpNode& report = Node("q_report_0_1");
  // The report keeps the name q, under which the network gives this result, and adds y, the top
  // that it now reads. The reader list of s must name the report in place of the deleted p.
  EXPECT_THAT(report.m_input_names, ElementsAre("q", "y"));
  EXPECT_EQ(SourceOf(report).GetName(), "y");
  EXPECT_EQ(Names(Node("s").m_next_nodes), "e q_report_0_1");
}

TEST_F(PostOptimizeTest, SlicesAWideConcatWithItsActivation) {
  Import(
      "Input d 1x20x2x3; Slice s -> x y axis: 3 slice_point: 1; Concat c y x axis: 3;"
      "ReLU r inplace; Exp e",
      {.compile_mode = kCompileMode16Bit});
  // Two marker values show where the fields of c and of its reader e end up after the rewrite.
  m_net->Node("c").m_dout_delta_a = 77;
  m_net->Node("e").m_data_delta = 5;
  ASSERT_EQ(Optimize(), kOk);
  EXPECT_THAT(BrokenLinks(), IsEmpty());
  // In 16-bit mode the 20 channels are cut at 8 and 16, into pieces of 8, 8 and 4. The first slice
  // belongs to y, the first bottom of c, which is 2 wide.
  EXPECT_THAT(Node("concat_slice_0_2_0").m_slice.points, ElementsAre(8, 16));
  EXPECT_THAT(Node("concat_slice_0_2_0").m_input_blobs[0].Shape(), ElementsAre(1, 20, 2, 2));

  const OpNode& piece = Node("concat_split_0_2_2");
  // The nops are numbered through the segment: 0 and 1 go to the Slice s, 2 to 4 to the pieces of
  // y and 5 to 7 to those of x. The third piece of each is therefore nop_0_4 and nop_0_7.
  EXPECT_THAT(piece.m_input_names, ElementsAre("nop_0_4", "nop_0_7"));
  // The last piece has the 4 channels that are left of 20, and its width is 2 + 1 = 3.
  EXPECT_EQ(OutputExtent(piece), (Extent{4, 2, 3}));
  // Each row of 3 values is padded to 16 bytes.
  EXPECT_EQ(piece.m_aligned_output_data_size, 4u * 2 * 16);
  EXPECT_EQ(piece.m_af_type, ActivationType::kReLU);
  EXPECT_EQ(piece.m_calc_type, CalcType::k16Bit);
  EXPECT_EQ(piece.m_dout_delta_a, 77);

  const OpNode& joined = Node("c");
  // The pieces were joined along the width before, so c now joins them along the channels. The
  // activation is done by then and must not run again, and the output delta is that of the reader
  // e.
  EXPECT_EQ(joined.m_concat.axis_index, 1);
  EXPECT_EQ(joined.m_af_type, ActivationType::kNone);
  EXPECT_EQ(joined.m_data_bit_mode, DataBitMode::k32Bit);
  EXPECT_EQ(joined.m_data_delta, 5);
}

// A Concat whose only reader is a Concat of the same axis, layout and width joins it, while the
// two together have no more than 32 inputs.
TEST_F(PostOptimizeTest, MergesAConcatIntoAConcatReaderOfItsKind) {
  // The count includes the first bottom, so the loop adds one d less than that.
  const auto concat = [](const std::string& name, const std::string& first, int inputs) {
    std::string line = "Concat " + name + " " + first;
    for (int i = 1; i < inputs; ++i) line += " d";
    return line + ";";
  };
  const struct {
    int up_inputs, down_inputs;
    DataBitMode down_mode;
    BondType down_bond_type;
    bool merged;
  } cases[] = {
      {20, 13, DataBitMode::k8Bit, BondType::kBond1, true},
      {20, 14, DataBitMode::k8Bit, BondType::kBond1, false},
      {3, 4, DataBitMode::k16Bit, BondType::kBond1, false},
      {3, 4, DataBitMode::k8Bit, BondType::kBond4, false},
  };
  for (const auto& [up_inputs, down_inputs, down_mode, down_bond_type, merged] : cases) {
    const std::string text =
        kData + "Exp a;" + concat("u", "a", up_inputs) + concat("w", "u", down_inputs);
    Import(text);
    // Both Concats start out alike, so that only the change to w below can keep them apart.
    for (const char* name : {"u", "w"}) {
      m_net->Node(name).m_data_bit_mode = DataBitMode::k8Bit;
      m_net->Node(name).m_bond_type = BondType::kBond1;
    }
    m_net->Node("w").m_data_bit_mode = down_mode;
    m_net->Node("w").m_bond_type = down_bond_type;
    ASSERT_EQ(Optimize(), kOk) << text;
    // The bottom that read u is replaced by all inputs of u. That gives 20 + 13 - 1 = 32 inputs,
    // which still fits, while 20 + 14 - 1 = 33 does not, and w then keeps its own 14.
    EXPECT_EQ(Node("w").m_prev_nodes.size(),
              static_cast<size_t>(merged ? up_inputs + down_inputs - 1 : down_inputs))
        << text;
  }
}

TEST_F(PostOptimizeTest, MergedConcatKeepsTheOrderOfInputsAndDeltas) {
  Import(kData + "Exp a; Log b d; Concat c a b axis: 3; Concat e d c a axis: 3");
  m_net->Node("c").m_input_deltas = {1, 2};
  // The second bottom of e is c, so its delta 4 gives way to the deltas 1 and 2 of a and b, at the
  // same place in the list. The deltas 3 and 5 stay with d and the last a.
  m_net->Node("e").m_input_deltas = {3, 4, 5};
  ASSERT_EQ(Optimize(), kOk);
  EXPECT_EQ(Names(Node("e").m_prev_nodes), "d a b a");
  EXPECT_THAT(Node("e").m_input_deltas, ElementsAre(3, 1, 2, 5));
}

TEST_F(PostOptimizeTest, MaskComesFromTheTopThatThePoolingReads) {
  Run("Input d 1x24x6x8; Slice s -> x y slice_point: 4; Exp e x;"
      "Pooling p y -> v p_mask pool: MAX kernel_size: 2 stride: 2; Upsample u v p_mask");
  EXPECT_THAT(BrokenLinks(), IsEmpty());
  const OpNode& permute = Node("s_permute_mask_0_0");
  // The mask path must start from y with its 20 channels. Taking the first top of s would give x
  // with only 4.
  EXPECT_EQ(SourceOf(permute).GetName(), "y");
  EXPECT_EQ(OutputExtent(permute), (Extent{6, 8, 20}));
  // A row now holds the 20 channels of one position. It takes 32 bytes here at one byte a value,
  // and 80 bytes in the mask at four bytes a value, both multiples of 16.
  EXPECT_EQ(permute.m_aligned_output_data_size, 6u * 8 * 32);
  EXPECT_THAT(permute.m_permute.order, ElementsAre(0, 2, 3, 1));
  EXPECT_EQ(Node("pooling_mask_0_0").m_aligned_output_data_size, 6u * 8 * 80);
  // The mask is in channel-last order, so the other bottom of the Upsample needs a Permute too.
  // The order of the bottoms matters: data first, then mask.
  EXPECT_EQ(Names(Node("u").m_prev_nodes), "u_permute_0_0 pooling_mask_0_0");
  EXPECT_EQ(InputExtent(Node("u")), (Extent{3, 4, 20}));
}

TEST_F(PostOptimizeTest, RecurrentRowsBecomeChannels) {
  // The image count of 10 is the product of 5 and 2, the first two dimensions of d.
  Run(kLstmWithStates, 10, {.batch_value = 256, .image_count = 10});
  EXPECT_EQ(Segments()[0].net_type, QarnNetType::kRecurrent);
  EXPECT_THAT(Node("d").m_output_blobs[0].Shape(), ElementsAre(1, 16));
  // The third dimension is the number of rows taken at a time, 16 in this batch run and 1 in the
  // run further down. The last one is the 8 of num_output.
  EXPECT_THAT(Node("l").m_output_blobs[1].Shape(), ElementsAre(1, 1, 16, 8));
  // Swaps the roles of the dimensions without changing the number of values: 1x1x16x8 becomes 16
  // channels with 8 rows of one value.
  EXPECT_THAT(Node("reshape_lstm_0_0").m_reshape.dims, ElementsAre(1, 16, 8, 1));
  EXPECT_THAT(Node("e").m_output_blobs[0].Shape(), ElementsAre(1, 16, 8));

  const OpNode& sequence = *Segments()[0].report_nodes.front();
  EXPECT_EQ(sequence.m_format, ReportFormat::kTransposedTensor);
  EXPECT_EQ(sequence.m_batch_mode, kBatchModeNum);
  EXPECT_FALSE(sequence.m_recurrent_output_flag);
  const OpNode& state = *Segments()[0].report_nodes.back();
  EXPECT_EQ(state.m_format, ReportFormat::kTensor);
  EXPECT_TRUE(state.m_recurrent_output_flag);

  // One sequence at a time outside a batch.
  Run(kLstmWithStates, 1, {.image_count = 10});
  EXPECT_THAT(Node("l").m_output_blobs[1].Shape(), ElementsAre(1, 1, 1, 8));
  EXPECT_THAT(Node("reshape_lstm_0_0").m_reshape.dims, ElementsAre(1, 1, 8, 1));
  EXPECT_EQ(Node("e").m_output_channel, 1);
}

// Each input of a recurrent layer holds one row of the sequence: its values become channels of one
// value each, in plain rows of 32-bit values coming in and rows of the layer's own width going out.
TEST_F(PostOptimizeTest, RecurrentInputsBecomeChannelsOfOneValue) {
  ASSERT_NO_FATAL_FAILURE(Import(kLstmWithStates, {.batch_value = 256, .image_count = 10}));
  // With 16 bits in the layer and 32 bits coming in, the two sizes of an input differ, so a mix-up
  // of the widths shows.
  m_net->Node("l").m_data_bit_mode = DataBitMode::k16Bit;
  ASSERT_EQ(Optimize(10), kOk) << m_workspace.Errors();
  struct Case {
    const char* name;
    int32_t width;  // the last dimension of the recurrent layer's input
  };
  const Case cases[] = {{"d", 16}, {"h0", 8}, {"c0", 8}};
  const OpNode& recurrent = Node("l");
  for (size_t bottom = 0; bottom < std::size(cases); ++bottom) {
    const auto [name, width] = cases[bottom];
    SCOPED_TRACE(name);
    const OpNode& input = Node(name);
    EXPECT_THAT(recurrent.m_input_blobs[bottom].Shape(), ElementsAre(1, width));
    EXPECT_EQ(InputExtent(input), (Extent{width, 1, 1}));
    EXPECT_EQ(OutputExtent(input), (Extent{width, 1, 1}));
    EXPECT_THAT(input.m_input_blobs[0].Shape(), ElementsAre(1, width));
    EXPECT_THAT(input.m_output_blobs[0].Shape(), ElementsAre(1, width));
    // Rounded up to the internal stride of 16 bytes: four bytes a value in, two out.
    EXPECT_EQ(input.m_aligned_input_data_size, (4u * width + 15) / 16 * 16);
    EXPECT_EQ(input.m_aligned_output_data_size, (2u * width + 15) / 16 * 16);
    EXPECT_EQ(input.m_bond_type, BondType::kBond0);
  }
  EXPECT_EQ(InputExtent(recurrent), (Extent{16, 1, 1}));
  // The 16 channels at two bytes each make 32, the same as the output size of d, because both ends
  // of a link describe the same memory.
  EXPECT_EQ(recurrent.m_aligned_input_data_size, 32u);
  EXPECT_EQ(recurrent.m_bond_type, BondType::kBond0);
}

// A report reads plain rows of 32-bit values, so the readers of a reported map take them so too.
TEST_F(PostOptimizeTest, AReportedMapUnpacksItsReaders) {
  Import(kData + "Exp a -> a_report; Convolution b a num_output: 4 kernel_size: 1");
  // Bond 4 is set by hand to show that the pass takes it back once the map is also reported.
  m_net->Node("b").m_bond_type = BondType::kBond4;
  ASSERT_EQ(Optimize(), kOk);
  EXPECT_EQ(Node("b").m_bond_type, BondType::kBond1);
  // A row of 8 values at four bytes is 32 bytes, for 4 channels of 8 rows. The producer and the
  // reader must give the same size.
  EXPECT_EQ(Node("a").m_aligned_output_data_size, 4u * 8 * 32);
  EXPECT_EQ(Node("b").m_aligned_input_data_size, 4u * 8 * 32);
  EXPECT_EQ(Node("a_report_0_0").m_bond_type, BondType::kBond1);

  Import("Input d 1x8x16; Exp a -> a_report; Log b a");
  m_net->Node("b").m_bond_type = BondType::kBond4;
  ASSERT_EQ(Optimize(), kOk);
  EXPECT_EQ(Node("b").m_bond_type, BondType::kBond1);

  Import("Input d 1x64; Exp a -> a_report; InnerProduct b a num_output: 4");
  // A two-dimensional vector is the exception: its reader keeps bond 4 although the data is
  // reported, and the report itself has bond 0.
  m_net->Node("b").m_bond_type = BondType::kBond4;
  ASSERT_EQ(Optimize(), kOk);
  EXPECT_EQ(Node("b").m_bond_type, BondType::kBond4);
  EXPECT_EQ(Node("a_report_0_0").m_bond_type, BondType::kBond0);
}

TEST_F(PostOptimizeTest, VectorsAreSlicedAsRowsAndReportedAsVectors) {
  Run(kData + "InnerProduct f -> f_report num_output: 10; Slice s f -> x y slice_point: 3");
  EXPECT_EQ(Node("f_report_0_0").m_format, ReportFormat::kVector);
  // Without a recurrent layer a report takes one item at a time.
  EXPECT_EQ(Node("f_report_0_0").m_batch_mode, 1);
  EXPECT_FALSE(Node("f_report_0_0").m_recurrent_input);
  EXPECT_EQ(Node("s").m_slice.axis, 3);
  // The vector counts as one row, 1 channel by 1 by 10, so the slice runs along the width and
  // gives 3 and 7 values.
  EXPECT_EQ(InputExtent(Node("s")), (Extent{1, 1, 10}));
  EXPECT_EQ(OutputExtent(Node("s")), (Extent{1, 1, 3}));
  EXPECT_THAT(Node("s").m_input_blobs[0].Shape(), ElementsAre(1, 1, 1, 10));
  EXPECT_THAT(Node("s").m_output_blobs[1].Shape(), ElementsAre(1, 1, 1, 7));
  EXPECT_EQ(InputExtent(Node("s_report_0_2")), (Extent{1, 1, 7}));
  // Seven values at four bytes are 28, rounded up to 32.
  EXPECT_EQ(Node("s_report_0_2").m_aligned_output_data_size, 32u);
  // Reports are numbered through the segment: f has 0 and the two tops of s have 1 and 2.
  EXPECT_EQ(Node("s_report_0_2").m_input_index, 2);

  // An activation split out of a vector's producer gives a vector too, which is how its memory is
  // planned.
  Run("Input d 1x28; BNLL a; ReLU r inplace");
  EXPECT_THAT(Node("aaf_0_0").m_output_blobs[0].Shape(), ElementsAre(1, 28));
  EXPECT_EQ(Node("aaf_0_0_report_0_0").m_bond_type, BondType::kBond0);
  EXPECT_EQ(Node("aaf_0_0_report_0_0").m_format, ReportFormat::kVector);
}

TEST_F(PostOptimizeTest, FoldsASmallChannelSoftmax) {
  // The values fit this rule: a step halves the height and doubles the width. The limits are 16384
  // for 2 channels, 8192 up to 6, 5440 up to 11 and 4096 up to 14. Folding starts only if twice
  // the width is below the limit, and goes on while the width is below it and the height is even.
  // So 16x4500 goes through 8x9000 to 4x18000, while 16x8192 stays, since twice its width equals
  // the limit.
  const std::pair<std::string, Extent> cases[] = {{"4x10x10", {4, 1, 100}},
                                                  {"2x512x200", {2, 4, 25600}},
                                                  {"2x300x300", {2, 75, 1200}},
                                                  {"2x301x300", {2, 301, 300}},
                                                  {"15x300x300", {15, 300, 300}},
                                                  // Each limit of the width, from both sides.
                                                  {"2x16x4500", {2, 4, 18000}},
                                                  {"3x16x4500", {3, 16, 4500}},
                                                  {"6x32x3000", {6, 8, 12000}},
                                                  {"7x32x3000", {7, 32, 3000}},
                                                  {"11x64x2100", {11, 16, 8400}},
                                                  {"12x64x2100", {12, 64, 2100}},
                                                  {"14x64x1500", {14, 16, 6000}},
                                                  {"15x64x1500", {15, 64, 1500}},
                                                  // Twice the width against the limit.
                                                  {"2x16x8191", {2, 4, 32764}},
                                                  {"2x16x8192", {2, 16, 8192}},
                                                  {"3x32x4096", {3, 32, 4096}},
                                                  {"7x32x2720", {7, 32, 2720}},
                                                  {"12x64x2048", {12, 64, 2048}},
                                                  // The folding stops at the limit.
                                                  {"2x64x4096", {2, 16, 16384}},
                                                  {"6x64x2048", {6, 16, 8192}},
                                                  {"11x64x1360", {11, 16, 5440}},
                                                  {"14x256x512", {14, 32, 4096}},
                                                  // The folding stops at an odd height.
                                                  {"2x12x6000", {2, 3, 24000}},
                                                  // A map of up to 65536 values is one row.
                                                  {"15x256x256", {15, 1, 65536}},
                                                  {"15x258x256", {15, 258, 256}},
                                                  {"2x1x70000", {2, 1, 70000}}};
  for (const auto& [shape, folded] : cases) {
    Import("Input d 1x" + shape + "; Softmax s");
    // The flag is set by hand on the imported node, before the pass looks at it.
    m_net->Node("s").m_softmax.dim_trans = true;
    ASSERT_EQ(Optimize(), kOk);
    EXPECT_EQ(OutputExtent(Node("s")), folded) << shape;
    // The folding must not show outside: the report still sees the shape of the network input.
    EXPECT_EQ(InputExtent(*Segments()[0].report_nodes[0]), OutputExtent(Node("d"))) << shape;
    // A Reshape on each side of a folded Softmax, and none beside one that stays as it is.
    EXPECT_EQ(Segments()[0].nodes.size(), folded == OutputExtent(Node("d")) ? 3u : 5u) << shape;
    EXPECT_THAT(GraphViolations(Segments()[0].nodes), IsEmpty());
  }
}

TEST_F(PostOptimizeTest, FoldingReusesOnlyAReshapeThatNothingElseReads) {
  // In the first case only s reads r, so r itself is changed to give the folded shape, and one new
  // Reshape serves both bottoms of e. In the second case e needs the shape of r, so s gets a
  // Reshape of its own in front. There t is the only reader of s and needs none before it.
  const std::pair<std::string, std::string> cases[] = {
      {"Softmax s; Eltwise e s s", "d r s e_reshape_0_0 e e_report_0_0"},
      {"Softmax s; Reshape t 0x1x1x256; Exp e r",
       "d r s_reshape_0_0 s t t_report_0_0 e e_report_0_1"}};
  for (const auto& [text, order] : cases) {
    std::string description = kData + "Reshape r 0x2x16x8;";
    Import(description += text);
    m_net->Node("s").m_softmax.dim_trans = true;
    ASSERT_EQ(Optimize(), kOk);
    EXPECT_EQ(Order(), order);
    EXPECT_THAT(GraphViolations(Segments()[0].nodes), IsEmpty());
  }
}

TEST_F(PostOptimizeTest, TransposesTheLayersThatWorkAlongRows) {
  Run("Input d 1x16x4x6; Softmax s axis: 2");
  EXPECT_EQ(Order(), "d s s_permute_0_0 s_permute_0_0_report_0_0");
  // A Softmax over the height needs the height as the row, so 16x4x6 is worked on as 6x16x4. The
  // Permute behind it restores the order for the report, and none is needed in front, directly
  // behind the input.
  EXPECT_EQ(OutputExtent(Node("s")), (Extent{6, 16, 4}));
  EXPECT_EQ(OutputExtent(Node("s_permute_0_0")), (Extent{16, 4, 6}));
  EXPECT_THAT(Node("s_permute_0_0").m_permute.order, ElementsAre(0, 2, 3, 1));

  Run("Input d 1x16x4x6; Softmax s");
  EXPECT_EQ(Order(), "d s_permute_0_0 s s_report_0_0");
  // Over the channels, the Permute comes first and makes the 16 channels the row, which turns the
  // axis into 3. No Permute follows before the report.
  EXPECT_EQ(InputExtent(Node("s")), (Extent{4, 6, 16}));
  EXPECT_EQ(Node("s").m_softmax.axis, 3);
  EXPECT_THAT(Node("s_permute_0_0").m_permute.order, ElementsAre(0, 2, 3, 1));

  // Over channels of one value alone, a Softmax reads no rows.
  Run("Input d 1x16x1x1; Softmax s");
  // The two cases below show that either a height or a width above one is enough to need the
  // Permute.
  EXPECT_EQ(Order(), "d s s_report_0_0");
  Run("Input d 1x16x1x6; Softmax s");
  EXPECT_EQ(Order(), "d s_permute_0_0 s s_report_0_0");
  Run("Input d 1x16x6x1; Softmax s");
  EXPECT_EQ(Order(), "d s_permute_0_0 s s_report_0_0");

  Run("Input d 1x256x2x256; Normalize n across_spatial: false");
  // Up to 256 channels no Permute node is needed, although the output has the channels last. With
  // 257, one more, the Permute has to stand in front as a node of its own.
  EXPECT_EQ(Order(), "d n n_report_0_0");
  EXPECT_EQ(OutputExtent(Node("n")), (Extent{2, 256, 256}));
  Run("Input d 1x257x2x256; Normalize n across_spatial: false");
  EXPECT_EQ(Order(), "d n_permute_0_0 n n_report_0_0");
}

}  // namespace
}  // namespace tarlen
